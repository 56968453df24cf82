// A GPU library: one SPIR-V module whose entry points are the functions, found by name.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvani::platform::gpu {

class Device;

enum class FunctionStage { compute, vertex, fragment };

// What a function binds. Buffer index i is binding i, texture index i binding 8 + i,
// and "bytes" are the push constants.
struct FunctionBinding {
  std::uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // Storage images declared as 32-bit unsigned words take a texture's word view.
  bool wordImage = false;
};

struct FunctionInfo {
  FunctionStage stage = FunctionStage::compute;
  std::array<std::uint32_t, 3> localSize{1, 1, 1};
  std::vector<FunctionBinding> bindings;
  bool pushConstants = false;
};

class Function;

class Library : public std::enable_shared_from_this<Library> {
 public:
  // Index of the first texture binding.
  static constexpr std::uint32_t textureBinding = 8;

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The function of that entry-point name; absent when the library has none.
  std::optional<Function> makeFunction(const std::string& name);
  std::vector<std::string> functionNames() const;

  const std::shared_ptr<Device>& device() const { return device_; }
  VkShaderModule module() const { return module_; }

  // Reads the entry points and their bindings from SPIR-V words; throws GpuError when the
  // words are not a well-formed module.
  static std::map<std::string, FunctionInfo> reflect(const std::vector<std::uint32_t>& words);

 private:
  friend class Device;
  Library(std::shared_ptr<Device> device, VkShaderModule module, std::map<std::string, FunctionInfo> functions)
      : device_(std::move(device)), module_(module), functions_(std::move(functions)) {}

  std::shared_ptr<Device> device_;
  VkShaderModule module_ = VK_NULL_HANDLE;
  std::map<std::string, FunctionInfo> functions_;
};

class Function {
 public:
  Function(std::shared_ptr<Library> library, std::string name, FunctionInfo info)
      : library_(std::move(library)), name_(std::move(name)), info_(std::move(info)) {}

  const std::string& name() const { return name_; }
  const FunctionInfo& info() const { return info_; }
  const std::shared_ptr<Library>& library() const { return library_; }

 private:
  std::shared_ptr<Library> library_;
  std::string name_;
  FunctionInfo info_;
};

}  // namespace olvani::platform::gpu
