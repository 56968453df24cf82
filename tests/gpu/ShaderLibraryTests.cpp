/*
 * Checks where the GPU library is looked for, which error each failure gives, and how loaded
 * libraries are cached. Each search case lays out a temporary folder as a packaged app or a plain
 * executable, puts good, broken or no library files in the possible places, and then calls load
 * with an optional environment value. Good files are copies of the library next to the running
 * test program. The remaining tests go through make, which caches per device, and look up the
 * shader functions by name.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/codec/gpu/ShaderLibrary.h"
#include "shared/foundation/CorvelError.h"
#include "tests/gpu/GpuTestSupport.h"

namespace olvani {
namespace {

namespace fs = std::filesystem;
namespace gpu = platform::gpu;

// Resolves the test program's own path through /proc, so the result does not depend on the working
// directory. The library has to have been built into the same folder.
fs::path builtLibrary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / ShaderLibrary::fileName;
}

// A scratch folder that lives as long as the object and is deleted with all its contents. The
// process id separates test programs running at once, and the serial number separates folders
// within one process.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    static int serial = 0;
    path_ = fs::temp_directory_path() / ("olvani-library-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(path_);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class File { none, good, broken };
enum class Outcome { loads, platformError, missing, couldNotLoad };

// For File::none it creates nothing, not even the parent folder. A broken file exists and can be
// read, but holds plain text in place of a library.
void place(const fs::path& path, File file) {
  if (file == File::none) return;
  fs::create_directories(path.parent_path());
  if (file == File::good) {
    fs::copy_file(builtLibrary(), path, fs::copy_options::overwrite_existing);
  } else {
    std::ofstream(path, std::ios::binary) << "not a GPU library";
  }
}

struct SearchCase {
  const char* name;
  bool packaged;
  // File::none still sets the variable, to a path where no file exists, which differs from leaving
  // it unset.
  std::optional<File> environment;  // absent: the variable is not set
  bool emptyEnvironment;
  File resource;
  File beside;
  Outcome outcome;
};

class ShaderLibrary_Search : public testing::TestWithParam<SearchCase> {};

TEST_P(ShaderLibrary_Search, FindsTheLibraryOrFailsWithTheRightError) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  const SearchCase c = GetParam();
  TemporaryFolder folder;
  // The folder's name decides whether the bundle counts as packaged. The assertion below confirms
  // it before the files are placed.
  const fs::path executableFolder = c.packaged ? folder.path() / "Olvani.app" : folder.path() / "bin";
  const auto bundle = platform::AppBundle::forExecutable(executableFolder / "olvani-viewer");
  ASSERT_EQ(bundle.isPackaged(), c.packaged);
  place(executableFolder / "Resources" / ShaderLibrary::fileName, c.packaged ? c.resource : File::none);
  place(executableFolder / ShaderLibrary::fileName, c.beside);
  std::optional<std::string> environment;
  // An empty string stands for a variable that is set but blank, and the search must treat it like
  // an absent one.
  if (c.emptyEnvironment) environment = "";
  if (c.environment) {
    const fs::path file = folder.path() / "elsewhere" / "custom.metallib";
    place(file, *c.environment);
    environment = file.string();
  }

  switch (c.outcome) {
    case Outcome::loads: {
      auto library = ShaderLibrary::load(*device, bundle, environment);
      EXPECT_TRUE(library->makeFunction("wq_decode").has_value());
      break;
    }
    case Outcome::platformError:
      EXPECT_THROW(ShaderLibrary::load(*device, bundle, environment), gpu::GpuError);
      break;
    case Outcome::missing:
      try {
        ShaderLibrary::load(*device, bundle, environment);
        // Without this line a load that succeeds would pass the test unnoticed, because the
        // expectations are only in the handler.
        FAIL() << "loaded";
      } catch (const CorvelError& error) {
        EXPECT_EQ(error.message(), "The app's GPU library (default.metallib) is missing from its Resources.");
      }
      break;
    case Outcome::couldNotLoad:
      try {
        ShaderLibrary::load(*device, bundle, environment);
        FAIL() << "loaded";
      } catch (const CorvelError& error) {
        // Only the start of the text is fixed, as the underlying error follows it. The prefix does
        // not contain "Resources", so finding that word shows that the bundle's error was
        // appended.
        const std::string prefix = "This Mac could not load the app's GPU library (default.metallib): ";
        EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
        EXPECT_NE(error.message().find("Resources"), std::string::npos) << "carries the bundle's error";
      }
      break;
  }
}

// Together the cases fix the order of the search. A plain executable tries a non-empty environment
// path first and stops there even if it fails, then the file beside it. A packaged app ignores the
// environment and tries its resource, and a broken resource is reported only when there is no file
// beside the executable to fall back on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShaderLibrary_Search,
    testing::Values(
        SearchCase{"EnvironmentFileIsUsed", false, File::good, false, File::none, File::none, Outcome::loads},
        SearchCase{"BrokenEnvironmentFileIsFinal", false, File::broken, false, File::none, File::good,
                   Outcome::platformError},
        SearchCase{"MissingEnvironmentFileIsFinal", false, File::none, false, File::none, File::good,
                   Outcome::platformError},
        SearchCase{"EmptyEnvironmentIsIgnored", false, std::nullopt, true, File::none, File::good, Outcome::loads},
        SearchCase{"FileBesideTheExecutable", false, std::nullopt, false, File::none, File::good, Outcome::loads},
        SearchCase{"BrokenFileBesideTheExecutableIsFinal", false, std::nullopt, false, File::none, File::broken,
                   Outcome::platformError},
        SearchCase{"NothingAnywhere", false, std::nullopt, false, File::none, File::none, Outcome::missing},
        SearchCase{"BundleIgnoresTheEnvironment", true, File::broken, false, File::good, File::none, Outcome::loads},
        SearchCase{"BundleWithBrokenResource", true, std::nullopt, false, File::broken, File::none,
                   Outcome::couldNotLoad},
        SearchCase{"BundleWithBrokenResourceUsesFileBeside", true, std::nullopt, false, File::broken, File::good,
                   Outcome::loads},
        SearchCase{"BundleWithoutResource", true, std::nullopt, false, File::none, File::none, Outcome::missing}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST(ShaderLibrary, OneLibraryPerDeviceLoadedOnce) {
  // The system device serves only to skip the test. The caching is tested on two devices created
  // separately.
  OLVANI_GPU_DEVICE_OR_SKIP(system);
  auto first = gpu::Device::create();
  auto second = gpu::Device::create();
  ASSERT_TRUE(first && second);
  TemporaryFolder folder;
  place(folder.path() / ShaderLibrary::fileName, File::good);
  const auto bundle = platform::AppBundle::forExecutable(folder.path() / "olvani-viewer");
  auto a = ShaderLibrary::make(first, bundle, std::nullopt);
  // With the file gone, a second read would fail, so the next call can succeed only from the
  // cache. The second device has nothing cached and must throw.
  fs::remove(folder.path() / ShaderLibrary::fileName);
  EXPECT_EQ(ShaderLibrary::make(first, bundle, std::nullopt), a) << "cached, not read again";
  EXPECT_THROW(ShaderLibrary::make(second, bundle, std::nullopt), CorvelError);
  // Putting the file back lets the second device load, which shows that its earlier failure was
  // not remembered.
  place(folder.path() / ShaderLibrary::fileName, File::good);
  auto b = ShaderLibrary::make(second, bundle, std::nullopt);
  EXPECT_NE(a, b) << "a failure is not cached, and each device has its own library";
  EXPECT_EQ(a->device(), first);
  EXPECT_EQ(b->device(), second);
}

// Uses make without a bundle or environment, so the default search has to find the library for
// this program.
TEST(ShaderLibrary, EveryFunctionOfTheSystemIsInTheBuiltLibrary) {
  OLVANI_GPU_DEVICE_OR_SKIP(device);
  auto library = ShaderLibrary::make(device);
  for (const char* name : {"wq_decode", "sample_texture", "vertexMain", "fragmentMain"}) {
    EXPECT_TRUE(library->makeFunction(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace olvani
