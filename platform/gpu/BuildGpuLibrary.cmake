# Run with cmake -P (see GpuLibrary.cmake): compiles, links, strips and checks one GPU library.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown}\n${out}${err}")
  endif()
endfunction()

set(include_flags)
foreach(folder IN LISTS INCLUDES)
  list(APPEND include_flags -I${folder})
endforeach()

set(modules)
foreach(source IN LISTS SOURCES)
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(extension ${source} LAST_EXT)
  string(SUBSTRING ${extension} 1 -1 stage)
  if(NOT stage MATCHES "^(comp|vert|frag)$")
    message(FATAL_ERROR "${source}: a GPU function file ends in .comp, .vert or .frag")
  endif()
  # The entry point takes the file's name; glslang renames it only with both options.
  run(${GLSLANG} -V --target-env vulkan1.2 -S ${stage} -e ${name} --source-entrypoint main ${include_flags}
      ${source} -o ${WORK}/${name}.spv)
  list(APPEND modules ${WORK}/${name}.spv)
endforeach()

run(${SPIRV_LINK} --target-env vulkan1.2 ${modules} -o ${WORK}/linked.spv)

# Every compiled compute module carries a WorkgroupSize built-in; once linked, the one that
# remains applies to the whole module and overrides each function's own workgroup size. The
# sizes stay declared per entry point, so the decoration goes.
execute_process(COMMAND ${SPIRV_DIS} --raw-id ${WORK}/linked.spv OUTPUT_VARIABLE text RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "spirv-dis failed on ${WORK}/linked.spv")
endif()
string(REGEX REPLACE "[^\n]*OpDecorate[^\n]*BuiltIn WorkgroupSize[^\n]*\n" "" text "${text}")
file(WRITE ${WORK}/stripped.spvasm "${text}")
run(${SPIRV_AS} --target-env vulkan1.2 ${WORK}/stripped.spvasm -o ${WORK}/stripped.spv)
run(${SPIRV_VAL} --target-env vulkan1.2 ${WORK}/stripped.spv)

execute_process(COMMAND ${SPIRV_DIS} ${WORK}/stripped.spv OUTPUT_VARIABLE check)
string(FIND "${check}" "BuiltIn WorkgroupSize" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "The GPU library still decorates a WorkgroupSize built-in")
endif()
file(COPY_FILE ${WORK}/stripped.spv ${OUTPUT})
