/*
 * Hands redaction on to the shared privacy rule and wraps the HEVC check as a callable that passes
 * its progress callback straight through.
 */
#include "viewer/controls/DiagnosticsAdapters.h"

#include "shared/diagnostics/DiagnosticPrivacy.h"
#include "viewer/diagnostics/HEVCCheck.h"

namespace olvani {

std::string SupportDiagnosticsReport::redact(const std::string& text) const {
  return DiagnosticPrivacy::redact(text);
}

VideoDecodeTest hevcCheckTest() {
  return [](const std::function<void(const std::string&)>& progress) { return HEVCCheck::run(progress); };
}

}  // namespace olvani
