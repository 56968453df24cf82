/*
 * Holds the product's texts: two are built during static initialization, the version on the first
 * call, which asks the bundle for it.
 */
#include "shared/foundation/ProductIdentity.h"

#include "platform/bundle/AppBundle.h"

namespace olvani {

const std::string& ProductIdentity::name = *new std::string("Olvani");
const std::string& ProductIdentity::tagline = *new std::string("Your computer. Your next monitor.");

const std::string& ProductIdentity::version() {
  static const std::string& value =
      *new std::string(platform::AppBundle::main().infoString("CFBundleShortVersionString").value_or("dev"));
  return value;
}

}  // namespace olvani
