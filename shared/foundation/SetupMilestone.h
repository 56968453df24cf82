// Setup milestones: each step of the first setup is recorded once per user account and
// reported once to the maker's web service; a step whose report was not answered with 204 is
// reported again the next time it is reached, and stays reached meanwhile. Reports go out, and
// steps are recorded, only from an application bundle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/https/HttpsClient.h"

namespace olvani {

class SetupMilestone {
 public:
  // Records the step and starts its report in the background; returns at once.
  static void reach(const std::string& step);
  // Whether the step was ever reached (from a bundle), acknowledged or not.
  static bool reached(const std::string& step);

  // The web service's base address: a build setting, empty unless one is named (nothing is sent
  // then); only https addresses are used.
  static std::string api();
  static void setApi(std::string address);

  // The JSON body of a step's report.
  static std::string body(const std::string& step);

  // For tests: act as if packaged (or not), trust other certificates, and wait for the
  // reports under way.
  static void setPackagedForTesting(std::optional<bool> packaged);
  static void setClientOptionsForTesting(platform::HttpsClient::Options options);
  static void waitForReportsForTesting();
};

// The Host side's setup failures, named as steps.
struct SetupFailure {
  static const std::vector<std::string>& causes;
  // "host-failed-" and the cause when it is one of `causes`, else "host-failed-other".
  static std::string step(const std::string& cause);
};

}  // namespace olvani
