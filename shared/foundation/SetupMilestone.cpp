#include "shared/foundation/SetupMilestone.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/bundle/AppBundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/settings/Defaults.h"
#include "shared/foundation/ProductIdentity.h"

#ifndef OLVANI_SERVICE_URL
#define OLVANI_SERVICE_URL ""
#endif

namespace olvani {

namespace {

struct State {
  std::mutex lock;
  std::string api = OLVANI_SERVICE_URL;
  std::optional<bool> packagedOverride;
  platform::HttpsClient::Options clientOptions;
  // Steps whose report is under way: a second reach sends nothing until the first is answered.
  std::set<std::string> inFlight;
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("olvani.milestones");
};

State& state() {
  static auto* s = new State();
  return *s;
}

// True once the step is reached; it stays true.
std::string key(const std::string& step) {
  return "setupMilestone." + step;
}

// Whether the step's report was acknowledged. Written false before each report, so a step
// reached by an earlier version, which kept only the first flag and set it on acknowledgement
// alone, counts as reported.
std::string reportedKey(const std::string& step) {
  return "setupMilestoneReported." + step;
}

bool reported(platform::Defaults& defaults, const std::string& step) {
  if (auto stored = defaults.boolValue(reportedKey(step))) return *stored;
  return defaults.boolValue(key(step)).value_or(false);
}

void appendJsonText(std::string& out, const std::string& text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string SetupMilestone::api() {
  std::lock_guard guard(state().lock);
  return state().api;
}

void SetupMilestone::setApi(std::string address) {
  std::lock_guard guard(state().lock);
  state().api = std::move(address);
}

std::string SetupMilestone::body(const std::string& step) {
  std::string out = "{\"step\":";
  appendJsonText(out, step);
  out += ",\"app_version\":";
  appendJsonText(out, ProductIdentity::version());
  out += "}";
  return out;
}

void SetupMilestone::reach(const std::string& step) {
  auto& s = state();
  platform::HttpsRequest request;
  platform::HttpsClient client;
  {
    std::lock_guard guard(s.lock);
    bool packaged = s.packagedOverride.value_or(platform::AppBundle::main().isPackaged());
    if (!packaged) return;
    auto& defaults = platform::Defaults::standard();
    if (reported(defaults, step)) return;
    if (!s.inFlight.insert(step).second) return;
    // Reached for good, whatever becomes of the report: the Viewer asks this at every start.
    defaults.setBool(reportedKey(step), false);
    defaults.setBool(key(step), true);
    std::string base = s.api;
    while (!base.empty() && base.back() == '/') base.pop_back();
    request.url = base + "/setup";
    client = platform::HttpsClient(s.clientOptions);
  }
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body(step);
  request.timeout = std::chrono::seconds(60);
  s.queue->async([step, request = std::move(request), client] {
    // An address that is not https is never contacted; the step stays open.
    std::optional<int> status = client.send(request);
    // Only an acknowledged report counts, so a run that ends mid-request reports again.
    platform::Defaults::standard().setBool(reportedKey(step), status == 204);
    std::lock_guard guard(state().lock);
    state().inFlight.erase(step);
  });
}

bool SetupMilestone::reached(const std::string& step) {
  return platform::Defaults::standard().boolValue(key(step)).value_or(false);
}

void SetupMilestone::setPackagedForTesting(std::optional<bool> packaged) {
  std::lock_guard guard(state().lock);
  state().packagedOverride = packaged;
}

void SetupMilestone::setClientOptionsForTesting(platform::HttpsClient::Options options) {
  std::lock_guard guard(state().lock);
  state().clientOptions = std::move(options);
}

void SetupMilestone::waitForReportsForTesting() {
  state().queue->sync([] {});
}

const std::vector<std::string>& SetupFailure::causes = *new std::vector<std::string>{
    "address",       "cable-changed",   "no-answer",   "connection",      "imac-timeout", "protocol",     "permission",
    "display",       "display-missing", "retina-mode", "layout-declined", "layout-lost",  "display-gone", "capture",
    "capture-start", "capture-stopped", "encode",      "frame-timeout",   "other"};

std::string SetupFailure::step(const std::string& cause) {
  bool known = std::find(causes.begin(), causes.end(), cause) != causes.end();
  return "host-failed-" + (known ? cause : std::string("other"));
}

}  // namespace olvani
