# Building GPU library files: every GLSL function source of a folder becomes one entry point
# (named after the file, its stage taken from the extension: .comp, .vert, .frag), and all of
# them are linked into one checked SPIR-V module.

find_program(OLVANI_GLSLANG glslangValidator REQUIRED)
find_program(OLVANI_SPIRV_LINK spirv-link REQUIRED)
find_program(OLVANI_SPIRV_DIS spirv-dis REQUIRED)
find_program(OLVANI_SPIRV_AS spirv-as REQUIRED)
find_program(OLVANI_SPIRV_VAL spirv-val REQUIRED)
set(OLVANI_GPU_LIBRARY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BuildGpuLibrary.cmake CACHE INTERNAL "")

# olvani_add_gpu_library(TARGET name OUTPUT file SOURCES glsl files...)
# A target that builds the library file OUTPUT from the sources. Files ending in .glsl in the
# sources' folders may be included by them.
function(olvani_add_gpu_library)
  cmake_parse_arguments(G "" "TARGET;OUTPUT" "SOURCES" ${ARGN})
  set(depends)
  set(folders)
  foreach(source IN LISTS G_SOURCES)
    get_filename_component(folder ${source} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    file(GLOB includes CONFIGURE_DEPENDS ${folder}/*.glsl)
    list(APPEND depends ${includes})
  endforeach()
  string(REPLACE ";" "|" sources "${G_SOURCES}")
  string(REPLACE ";" "|" include_folders "${folders}")
  add_custom_command(
    OUTPUT ${G_OUTPUT}
    COMMAND ${CMAKE_COMMAND} "-DSOURCES=${sources}" "-DINCLUDES=${include_folders}" -DOUTPUT=${G_OUTPUT}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${G_TARGET}.work -DGLSLANG=${OLVANI_GLSLANG}
            -DSPIRV_LINK=${OLVANI_SPIRV_LINK} -DSPIRV_DIS=${OLVANI_SPIRV_DIS} -DSPIRV_AS=${OLVANI_SPIRV_AS}
            -DSPIRV_VAL=${OLVANI_SPIRV_VAL} -P ${OLVANI_GPU_LIBRARY_SCRIPT}
    DEPENDS ${G_SOURCES} ${depends} ${OLVANI_GPU_LIBRARY_SCRIPT}
    COMMENT "GPU library ${G_OUTPUT}"
    VERBATIM)
  add_custom_target(${G_TARGET} ALL DEPENDS ${G_OUTPUT})
endfunction()

# The system's GPU library, built from shaders/, as the programs find it.
set(OLVANI_GPU_LIBRARY_FILE ${CMAKE_BINARY_DIR}/shaders/default.metallib CACHE INTERNAL "")

# olvani_place_gpu_library(target)
# Puts a copy of the system's GPU library beside the target's executable after each build.
function(olvani_place_gpu_library target)
  add_dependencies(${target} olvani_shaders)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OLVANI_GPU_LIBRARY_FILE} $<TARGET_FILE_DIR:${target}>/default.metallib
    VERBATIM)
endfunction()
