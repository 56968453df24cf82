// The real diagnostics behind the controls' views of them: the support report and its
// redaction, and the video-decode test.
#pragma once

#include <memory>

#include "shared/diagnostics/SupportDiagnostics.h"
#include "viewer/controls/HEVCCheckCard.h"
#include "viewer/controls/SupportReport.h"

namespace olvani {

// The shared support report, as the controls window reads and drives it.
class SupportDiagnosticsReport final : public SupportReport {
 public:
  explicit SupportDiagnosticsReport(std::shared_ptr<SupportDiagnostics> report = SupportDiagnostics::make())
      : report_(std::move(report)) {}

  Observable<bool>& busy() override { return report_->busy; }
  Observable<std::string>& message() override { return report_->message; }
  Observable<std::string>& reportText() override { return report_->reportText; }
  Observable<std::optional<std::filesystem::path>>& savedURL() override { return report_->savedURL; }

  void create(const std::string& role, const std::string& details) override { report_->create(role, details); }
  void saveCopy(const std::filesystem::path& destination) override { report_->saveCopy(destination); }
  std::string redact(const std::string& text) const override;

 private:
  std::shared_ptr<SupportDiagnostics> report_;
};

// The video-decode test at its full sizes.
VideoDecodeTest hevcCheckTest();

}  // namespace olvani
