/*
 * Builds a support report in two stages and publishes how it went. `create` reads the screens and
 * graphics name on the main thread, then hands the half-filled report to a queue that runs the
 * commands, redacts the details and writes the file. The outcome returns to the main thread, where
 * the observables change and `busy` is cleared on success and failure alike. `saveCopy` later
 * works from the published text, not from the file.
 */
#include "shared/diagnostics/SupportDiagnostics.h"

#include <QStandardPaths>
#include <chrono>
#include <variant>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/gpu/Device.h"
#include "shared/diagnostics/DiagnosticCommand.h"
#include "shared/diagnostics/DiagnosticFiles.h"
#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "shared/diagnostics/Report.h"
#include "shared/diagnostics/ScreenDescription.h"
#include "shared/foundation/ProductIdentity.h"
#include "shared/foundation/TextLookup.h"

namespace olvani {

using platform::DispatchQueue;

namespace {

// The written report, or why it could not be written.
using Outcome = std::variant<std::pair<std::string, std::filesystem::path>, std::string>;

// Returns the JSON along with its path so that the published text is the very text written. `role`
// and `createdAt` must be set before the call, as they form the file name.
Outcome writeReport(const Report& report, const std::filesystem::path& folder) {
  std::string json = report.json();
  if (auto error = DiagnosticFiles::prepareFolder(folder)) return *error;
  std::filesystem::path file = folder / DiagnosticFiles::reportName(report.role, report.createdAt);
  if (auto error = DiagnosticFiles::writeAtomically(file, json, 0600)) return *error;
  return std::make_pair(std::move(json), std::move(file));
}

}  // namespace

std::vector<SupportDiagnostics::CommandLine> SupportDiagnostics::systemCommands() {
  return {{"/usr/bin/uname", {"-s", "-r", "-v", "-m", "-o"}},
          {"/usr/bin/lscpu", {}},
          {"/usr/bin/ip", {"-d", "link", "show"}},
          {"/usr/bin/ip", {"addr", "show"}}};
}

std::shared_ptr<SupportDiagnostics> SupportDiagnostics::make(std::vector<CommandLine> commands) {
  // The constructor is private, so `std::make_shared` cannot reach it. Shared ownership is
  // required because `create` calls `shared_from_this`.
  return std::shared_ptr<SupportDiagnostics>(new SupportDiagnostics(std::move(commands)));
}

std::filesystem::path SupportDiagnostics::reportFolder() {
  QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Without this, an unknown data location would turn into the relative path "Diagnostics".
  if (data.isEmpty()) return {};
  return std::filesystem::path(data.toStdString()) / "Diagnostics";
}

std::string SupportDiagnostics::graphicsName() {
  auto device = platform::gpu::Device::systemDefault();
  return device ? device->name() : "Unavailable";
}

void SupportDiagnostics::create(const std::string& role, const std::string& details) {
  OLV_REQUIRE_QUEUE(*DispatchQueue::main());
  // Testing and setting `busy` both happen on the main thread, so two calls cannot both pass.
  if (busy.get()) return;
  busy.set(true);
  message.set(L("Collecting setup and connection details…"));

  Report report;
  report.role = role;
  report.displays = ScreenDescription::current();
  report.graphics = graphicsName();
  report.version = ProductIdentity::version();
  auto queue = DispatchQueue::create("olvani.support-report");
  queue->async([self = shared_from_this(), report = std::move(report), details, folder = reportFolder()]() mutable {
    for (const auto& line : self->commands_) {
      report.commands.push_back(DiagnosticCommand::run(line.path, line.arguments));
    }
    // Stamped once the commands have finished, and before `writeReport` uses it.
    report.createdAt = internetDateTime(std::chrono::system_clock::now());
    report.application = DiagnosticPrivacy::redact(details);
    Outcome outcome = writeReport(report, folder);
    DispatchQueue::main()->async([self, outcome = std::move(outcome)]() mutable {
      // Only success replaces the text and path, so after a failure `saveCopy` can still copy the
      // previous report.
      if (auto* written = std::get_if<0>(&outcome)) {
        self->reportText.set(std::move(written->first));
        self->savedURL.set(std::move(written->second));
        self->busy.set(false);
        self->message.set(L("Report saved on this Mac. Nothing was uploaded."));
      } else {
        self->busy.set(false);
        self->message.set(L("Could not create report: %@", std::get<1>(outcome)));
      }
    });
  });
}

void SupportDiagnostics::saveCopy(const std::filesystem::path& destination) {
  OLV_REQUIRE_QUEUE(*DispatchQueue::main());
  if (reportText.get().empty()) return;
  // Passes no file mode here, whereas the report itself is written with 0600, for its owner only.
  if (auto error = DiagnosticFiles::writeAtomically(destination, reportText.get(), std::nullopt)) {
    message.set(L("Could not save report: %@", *error));
  } else {
    message.set(L("Report copied to %@.", destination.filename().string()));
  }
}

}  // namespace olvani
