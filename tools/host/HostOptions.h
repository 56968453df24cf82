// The test Host's command line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/FrameEncoder.h"
#include "tools/host/HostStreamer.h"
#include "tools/host/PictureSource.h"

namespace olvani::host {

struct HostOptions {
  bool help = false;
  std::optional<std::string> interface;
  // Empty: the synthetic desktop; otherwise a folder of PNG files.
  std::string pictures;
  int width = 1920;
  int height = 1080;
  FrameEncoder::Kind encoder = FrameEncoder::Kind::cpu;
  StreamOptions stream;
  std::optional<std::chrono::seconds> seconds;
  // A performance recording of this length, written as text and JSON into `output` at its end.
  std::optional<std::chrono::seconds> record;
  // A frozen-activity measurement of this length (at most a minute), printed at its end.
  std::optional<std::chrono::seconds> frozen;
  std::string output = ".";
  std::chrono::seconds timeout{10};

  // Nothing, with the reason in `error`, for a command line that cannot be used.
  static std::optional<HostOptions> parse(const std::vector<std::string>& arguments, std::string& error);
  static std::string usage();
  // How long the stream runs: --seconds, else the longer measurement, else until it is stopped.
  std::optional<std::chrono::seconds> runLength() const;
  // The picture source the options name; throws std::exception with a readable text.
  std::shared_ptr<PictureSource> makeSource() const;
};

}  // namespace olvani::host
