// The product's name, version and tagline.
#pragma once

#include <string>

namespace olvani {

struct ProductIdentity {
  static const std::string name;
  static const std::string tagline;
  // The bundle's short version string, or "dev" outside a bundle; computed once per run.
  static const std::string& version();
};

}  // namespace olvani
