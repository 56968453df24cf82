// The product's name, version and tagline.
#pragma once

#include <string>

namespace olvani {

struct ProductIdentity {
  // Never destroyed, like every constant a queue thread may read: such a thread can still be
  // running while the program exits.
  static const std::string& name;
  static const std::string& tagline;
  // The bundle's short version string, or "dev" outside a bundle; computed once per run.
  static const std::string& version();
};

}  // namespace olvani
