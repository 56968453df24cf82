/*
 * Turns a SPIR-V word stream into a table of functions and hands them out by name. reflect() walks
 * the instructions once, filling tables keyed by id, then joins them for each entry point: from
 * interface variable to pointer type, and from there to storage class, pointee and descriptor
 * type. It is static and needs no device. makeFunction() copies an entry of such a table into a
 * Function that shares ownership of the library.
 */
#include "platform/gpu/Library.h"

#include <vulkan/vulkan.h>

#include <unordered_map>

#include "platform/gpu/Device.h"
#include "platform/gpu/GpuTypes.h"

namespace olvani::platform::gpu {

namespace {

// The few SPIR-V numbers the reflection needs.
namespace op {
constexpr std::uint32_t entryPoint = 15, executionMode = 16, typeImage = 25, typeSampler = 26, typeSampledImage = 27,
                        typePointer = 32, variable = 59, decorate = 71;
}
constexpr std::uint32_t magic = 0x07230203;
constexpr std::uint32_t modeLocalSize = 17;
constexpr std::uint32_t decorationBinding = 33, decorationSet = 34;
constexpr std::uint32_t classUniformConstant = 0, classUniform = 2, classPushConstant = 9, classStorageBuffer = 12;
constexpr std::uint32_t modelVertex = 0, modelFragment = 4, modelCompute = 5;
constexpr std::uint32_t imageFormatR32ui = 33;

// What the walk learns of one entry point before its variables can be resolved; `interface` keeps
// their raw ids. `stage` has no default, so it must be set before the entry is stored.
struct EntryPoint {
  std::string name;
  FunctionStage stage;
  std::vector<std::uint32_t> interface;
  std::array<std::uint32_t, 3> localSize{1, 1, 1};
};

[[noreturn]] void malformed() {
  throw GpuError("The GPU library is not a well-formed module.");
}

}  // namespace

std::map<std::string, FunctionInfo> Library::reflect(const std::vector<std::uint32_t>& words) {
  // The header takes five words, so instructions start at index 5.
  if (words.size() < 5 || words[0] != magic) malformed();
  std::unordered_map<std::uint32_t, EntryPoint> entries;
  std::unordered_map<std::uint32_t, std::uint32_t> bindingOf, setOf;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pointers;  // class, pointee
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> images;    // sampled, format
  std::unordered_map<std::uint32_t, std::uint32_t> variables;                           // variable -> pointer type
  std::unordered_map<std::uint32_t, bool> samplers, sampledImages;

  for (std::size_t at = 5; at < words.size();) {
    // The high half of an instruction's first word is its length in words, that word included, and
    // the low half its opcode: 0x00040020 is four words of opcode 32, a pointer type.
    const std::uint32_t count = words[at] >> 16;
    const std::uint32_t code = words[at] & 0xFFFF;
    // A zero length would loop here for ever, and one past the end would let the cases below read
    // outside the vector.
    if (count == 0 || count > words.size() - at) malformed();
    const std::uint32_t* w = &words[at];
    switch (code) {
      case op::entryPoint: {
        if (count < 4) malformed();
        EntryPoint entry;
        if (w[1] == modelCompute) {
          entry.stage = FunctionStage::compute;
        } else if (w[1] == modelVertex) {
          entry.stage = FunctionStage::vertex;
        } else if (w[1] == modelFragment) {
          entry.stage = FunctionStage::fragment;
        } else {
          // Other stages are dropped: this leaves the switch before the entry is stored.
          break;
        }
        // The name starts at word 3, four characters to a word, lowest byte first, and ends at a
        // zero byte. "main" fills word 3, so its zero is in word 4 and the interface ids start at
        // word 5.
        std::uint32_t i = 3;
        for (; i < count; ++i) {
          const std::uint32_t word = w[i];
          bool end = false;
          for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((word >> (8 * b)) & 0xFF);
            if (c == 0) {
              end = true;
              break;
            }
            entry.name.push_back(c);
          }
          if (end) break;
        }
        if (i >= count) malformed();
        entry.interface.assign(w + i + 1, w + count);
        entries[w[2]] = std::move(entry);
        break;
      }
      case op::executionMode:
        if (count >= 6 && w[2] == modeLocalSize) {
          auto found = entries.find(w[1]);
          // One pass is enough because SPIR-V puts entry points before execution modes. Without
          // this mode the size stays 1 x 1 x 1.
          if (found != entries.end()) found->second.localSize = {w[3], w[4], w[5]};
        }
        break;
      case op::decorate:
        if (count >= 4 && w[2] == decorationBinding) bindingOf[w[1]] = w[3];
        if (count >= 4 && w[2] == decorationSet) setOf[w[1]] = w[3];
        break;
      case op::typePointer:
        if (count < 4) malformed();
        pointers[w[1]] = {w[2], w[3]};
        break;
      case op::typeImage:
        if (count < 9) malformed();
        images[w[1]] = {w[7], w[8]};
        break;
      case op::typeSampler:
        samplers[w[1]] = true;
        break;
      case op::typeSampledImage:
        sampledImages[w[1]] = true;
        break;
      case op::variable:
        if (count < 4) malformed();
        variables[w[2]] = w[1];
        break;
      default:
        break;
    }
    at += count;
  }

  // Joining waits for the whole walk, since entry points come before the types and variables they
  // name.
  std::map<std::string, FunctionInfo> functions;
  for (const auto& [id, entry] : entries) {
    FunctionInfo info;
    info.stage = entry.stage;
    info.localSize = entry.localSize;
    for (std::uint32_t variable : entry.interface) {
      auto type = variables.find(variable);
      if (type == variables.end()) continue;
      auto pointer = pointers.find(type->second);
      if (pointer == pointers.end()) continue;
      const auto [storageClass, pointee] = pointer->second;
      if (storageClass == classPushConstant) {
        info.pushConstants = true;
        continue;
      }
      auto binding = bindingOf.find(variable);
      if (binding == bindingOf.end()) continue;
      auto set = setOf.find(variable);
      // A variable without a set decoration counts as set 0, the one set makeLayout() provides.
      if (set != setOf.end() && set->second != 0) malformed();
      FunctionBinding result;
      result.binding = binding->second;
      if (storageClass == classStorageBuffer || storageClass == classUniform) {
        result.type =
            storageClass == classUniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      } else if (storageClass == classUniformConstant) {
        if (sampledImages.count(pointee)) {
          result.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        } else if (samplers.count(pointee)) {
          result.type = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (auto image = images.find(pointee); image != images.end()) {
          // SPIR-V marks an image used without a sampler with 2, which Vulkan binds as a storage
          // image.
          const bool storage = image->second.first == 2;
          result.type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
          result.wordImage = storage && image->second.second == imageFormatR32ui;
        } else {
          continue;
        }
      } else {
        continue;
      }
      info.bindings.push_back(result);
    }
    functions[entry.name] = std::move(info);
  }
  return functions;
}

Library::~Library() {
  if (module_ != VK_NULL_HANDLE) vkDestroyShaderModule(device_->handle(), module_, nullptr);
}

// The library must be owned by a shared_ptr, or shared_from_this() throws. The Function then keeps
// the shader module alive.
std::optional<Function> Library::makeFunction(const std::string& name) {
  auto found = functions_.find(name);
  if (found == functions_.end()) return std::nullopt;
  return Function(shared_from_this(), name, found->second);
}

std::vector<std::string> Library::functionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, info] : functions_) names.push_back(name);
  return names;
}

}  // namespace olvani::platform::gpu
