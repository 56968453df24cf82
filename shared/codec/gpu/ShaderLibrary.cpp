#include "shared/codec/gpu/ShaderLibrary.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

namespace gpu = platform::gpu;
namespace fs = std::filesystem;

namespace {

std::mutex& lock() {
  static auto* value = new std::mutex();
  return *value;
}

// Keyed by the device's identity. A library keeps its device alive, so an address is never
// reused while its entry exists; entries stay until the process exits, when they let their
// devices close before the driver is unloaded.
std::map<const gpu::Device*, std::shared_ptr<gpu::Library>>& cache() {
  static auto* value = [] {
    auto* map = new std::map<const gpu::Device*, std::shared_ptr<gpu::Library>>();
    std::atexit([] {
      std::map<const gpu::Device*, std::shared_ptr<gpu::Library>> last;
      std::lock_guard guard(lock());
      last.swap(cache());
    });
    return map;
  }();
  return *value;
}

}  // namespace

std::shared_ptr<gpu::Library> ShaderLibrary::make(const std::shared_ptr<gpu::Device>& device) {
  const char* value = std::getenv(environmentVariable);
  return make(device, platform::AppBundle::main(), value ? std::optional<std::string>(value) : std::nullopt);
}

std::shared_ptr<gpu::Library> ShaderLibrary::make(const std::shared_ptr<gpu::Device>& device,
                                                  const platform::AppBundle& bundle,
                                                  const std::optional<std::string>& environment) {
  std::lock_guard guard(lock());
  // A lost device is never used again: its library lets it go.
  std::erase_if(cache(), [](const auto& entry) { return entry.first->isLost(); });
  auto found = cache().find(device.get());
  if (found != cache().end()) return found->second;
  auto library = load(*device, bundle, environment);
  cache()[device.get()] = library;
  return library;
}

std::shared_ptr<gpu::Library> ShaderLibrary::load(gpu::Device& device, const platform::AppBundle& bundle,
                                                  const std::optional<std::string>& environment) {
  if (!bundle.isPackaged() && environment && !environment->empty()) {
    return device.makeLibrary(fs::path(*environment));
  }

  // The bundle's default library: its resource of that name.
  const auto resource = bundle.resource(fileName);
  std::string firstError = "No default GPU library was found in the application bundle.";
  if (resource) {
    try {
      return device.makeLibrary(*resource);
    } catch (const gpu::GpuError& error) {
      firstError = error.what();
    }
  }

  if (!bundle.executableFolder().empty()) {
    const fs::path beside = bundle.executableFolder() / fileName;
    std::error_code error;
    if (fs::exists(beside, error)) return device.makeLibrary(beside);
  }

  if (!resource) throw CorvelError("The app's GPU library (default.metallib) is missing from its Resources.");
  throw CorvelError(L("This Mac could not load the app's GPU library (default.metallib): %@", firstError));
}

}  // namespace olvani
