#include "shared/foundation/ProductIdentity.h"

#include "platform/bundle/AppBundle.h"

namespace olvani {

const std::string ProductIdentity::name = "Olvani";
const std::string ProductIdentity::tagline = "Your iMac. Your next monitor.";

const std::string& ProductIdentity::version() {
  static const std::string value = platform::AppBundle::main().infoString("CFBundleShortVersionString").value_or("dev");
  return value;
}

}  // namespace olvani
