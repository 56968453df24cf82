// Stand-ins for what the controls window reads: the view model and the support report, with
// every published value settable by the test and every action recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/foundation/TextLookup.h"
#include "tests/controls/ControlTestSupport.h"
#include "viewer/controls/ControlsModel.h"
#include "viewer/controls/SupportReport.h"

namespace olvani::testing {

// The accessors hand out references to the public members, so a test that sets picture changes the
// very object the window reads through hasPicture(). The model must therefore outlive whatever
// holds on to those references.
class FakeControlsModel : public ControlsModel {
 public:
  Observable<bool> picture{false}, connectingFlag{false}, ready{false}, failed{false}, listens{false}, awake{true};
  Observable<std::string> statusText{"Checking the GPU, then listening automatically…"};
  Observable<std::string> discovery{"Checking cable interfaces…"};
  Observable<std::string> power{
      "The iMac stays awake while Olvani runs. Without a signal, the screen goes dark after one minute."};
  Observable<std::string> focus{"Focus taken from the display: 0."};
  Observable<std::string> check{"Checking this display…"};
  // Plain strings and not observables: a change notifies nobody and is seen at the next call.
  std::string details = "support details";
  std::string events = "Display events: none yet.";

  int showDisplayCalls = 0;
  int refreshCalls = 0;
  std::vector<bool> keepAwakeWrites;

  Observable<bool>& hasPicture() override { return picture; }
  Observable<bool>& connecting() override { return connectingFlag; }
  Observable<bool>& gpuReady() override { return ready; }
  Observable<bool>& gpuFailed() override { return failed; }
  Observable<bool>& listening() override { return listens; }
  Observable<bool>& keepAwake() override { return awake; }
  Observable<std::string>& status() override { return statusText; }
  Observable<std::string>& discoveryDiagnostic() override { return discovery; }
  Observable<std::string>& powerDiagnostic() override { return power; }
  Observable<std::string>& focusDiagnostic() override { return focus; }
  Observable<std::string>& gpuCheck() override { return check; }
  std::string supportDetails() override { return details; }
  std::string displayEventsReport() override { return events; }
  // Records the write before publishing the value. A test that sets awake directly leaves no
  // entry, which tells a change made through the window from its own.
  void setKeepAwake(bool on) override {
    keepAwakeWrites.push_back(on);
    awake.set(on);
  }
  void showDisplay() override { ++showDisplayCalls; }
  void refresh() override { ++refreshCalls; }
};

// A report that collects until the test finishes it. Its redaction hides one hardware address
// form and one home folder, enough to tell redacted text from the original.
class FakeSupportReport : public SupportReport {
 public:
  // The one home folder that redact() replaces, so test text must use exactly this path.
  static constexpr const char* home = "/home/person";

  Observable<bool> busyFlag{false};
  Observable<std::string> messageText;
  Observable<std::string> report;
  Observable<std::optional<std::filesystem::path>> saved;
  std::vector<std::pair<std::string, std::string>> creates;
  std::vector<std::filesystem::path> copies;
  // Mutable because redact() is const and still records its input.
  mutable std::vector<std::string> redacted;

  Observable<bool>& busy() override { return busyFlag; }
  Observable<std::string>& message() override { return messageText; }
  Observable<std::string>& reportText() override { return report; }
  Observable<std::optional<std::filesystem::path>>& savedURL() override { return saved; }

  void create(const std::string& role, const std::string& details) override {
    // A second request while one is running is dropped without a record, so two quick presses
    // leave one entry in creates. The flag stays set until finish() or fail().
    if (busyFlag.get()) return;
    creates.emplace_back(role, details);
    busyFlag.set(true);
    messageText.set(L("Collecting setup and connection details…"));
  }

  void finish(const std::string& text, const std::filesystem::path& file) {
    // Text and path are set before busy is cleared, so whoever reacts to the end of the work finds
    // the report in place.
    report.set(text);
    saved.set(file);
    busyFlag.set(false);
    messageText.set(L("Report saved on this Mac. Nothing was uploaded."));
  }

  // Leaves reportText() and savedURL() as they were, so an earlier report remains available after
  // a failure.
  void fail(const std::string& why) {
    busyFlag.set(false);
    messageText.set(L("Could not create report: %@", why));
  }

  void saveCopy(const std::filesystem::path& destination) override {
    // No file is written; the destination is recorded in full, while the message shows just its
    // last part.
    copies.push_back(destination);
    messageText.set(L("Report copied to %@.", destination.filename().string()));
  }

  std::string redact(const std::string& text) const override {
    redacted.push_back(text);
    std::string out = text;
    // Turns "/home/person/log a4:83:e7:12:34:56" into "~/log [hardware address omitted]".
    replaceAll(out, home, "~");
    replaceAll(out, "a4:83:e7:12:34:56", "[hardware address omitted]");
    return out;
  }

 private:
  static void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // isn't replaced again. The searched text must not be empty: it would match at every position
    // and the loop would never end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  }
};

}  // namespace olvani::testing
