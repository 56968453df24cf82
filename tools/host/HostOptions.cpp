/*
 * Turns the command line into checked settings, and those into the length of the run and the
 * picture source. The parser goes through the arguments once, taking a name and then its value,
 * and stores a number only after checking its range. At the first mistake it fills in the error
 * text and returns nothing, so a caller gets either complete options or a message. The options may
 * come in any order, and a repeated one replaces the earlier value.
 */
#include "tools/host/HostOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace olvani::host {
namespace {

// The whole text has to be a number: "12" gives 12, while "12x", " 12", "+12" and an empty text
// give nothing, and so does a value too large for T. As a double, "nan" and "inf" are read as
// numbers, so the callers have to rule them out.
template <typename T>
std::optional<T> number(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The defaults and limits in this text are written by hand and not taken from the parser, so a
// change to either has to be made in both.
std::string HostOptions::usage() {
  return "usage: olvani-host [options]\n"
         "\n"
         "Finds a Viewer on a cable link, pairs with it, reads its hello and streams pictures to it with\n"
         "at most two frames unacknowledged. Prints one line a second: the frames acknowledged per\n"
         "second, their payload in Mbit/s, the mean time from a picture's capture to its\n"
         "acknowledgement, and the latest picture's size and codec; then a summary with MB/s on the\n"
         "wire, the acknowledgement latency and the decode and render times the acknowledgements carry.\n"
         "\n"
         "  --interface NAME    look for the Viewer on this interface's link-local addresses only\n"
         "                      (default: every interface that has only link-local addresses)\n"
         "  --pictures FOLDER   stream the folder's PNG files in name order, over and over\n"
         "                      (default: a synthetic desktop with moving windows, scrolling text\n"
         "                      and a video-like region)\n"
         "  --size WxH          the synthetic desktop's size (default 1920x1080, at most 5120x2880)\n"
         "  --rate FPS          pictures offered per second (default 60)\n"
         "  --frames N          stop once N frames are acknowledged\n"
         "  --seconds S         stop after S seconds of streaming\n"
         "  --encoder KIND      cpu: exact tiles, LZ4 (default); block: palette blocks on the GPU;\n"
         "                      bc7, bc1: textures on the GPU\n"
         "  --brightness LEVEL  send this display brightness (0 to 1) once the session is ready\n"
         "  --tone HZ           the sine tone sent over the sound channel (default 440; 0: none)\n"
         "  --volume LEVEL      the tone's volume (0 to 1, default 0.25); the Viewer sets its own\n"
         "                      output to it while the session lasts\n"
         "  --record S          record the stream's performance for S seconds (at most 3600) and\n"
         "                      write the report as text and JSON into the output folder\n"
         "  --frozen S          measure the stream for S seconds (at most 60) and print the\n"
         "                      frozen-activity report\n"
         "  --output FOLDER     where --record writes its report (default: the current folder)\n"
         "  --timeout S         how long to look for a Viewer (default 10)\n"
         "  --help              this text\n"
         "\n"
         "Exit status: 0 when done, 1 when no Viewer answers or the session ends early, 2 for a bad\n"
         "command line, 130 when interrupted.\n";
}

std::optional<HostOptions> HostOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
  HostOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // The one option without a value, so it is handled before a value is asked for.
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    // The last argument has nothing after it to serve as its value. A plain word in that place is
    // reported as unknown.
    if (i + 1 >= arguments.size()) {
      error = name.starts_with("--") ? name + " needs a value." : "Unknown argument " + name + ".";
      return std::nullopt;
    }
    // The next argument is the value whatever it looks like, so "--tone -5" reaches the range
    // check and gets its message.
    const std::string& value = arguments[++i];
    // Fills in the error and returns the empty result, so that a branch can report and leave in
    // one statement.
    auto bad = [&](const std::string& why) {
      error = "Invalid " + name + " " + value + ": " + why;
      return std::nullopt;
    };
    if (name == "--interface") {
      options.interface = value;
    } else if (name == "--pictures") {
      options.pictures = value;
    } else if (name == "--size") {
      // Splits at the first x: "1920x1080" gives "1920" and "1080". In "1920x1080x2" the second
      // part is "1080x2", which is not a number and is refused, as is a text without an x.
      const auto x = value.find('x');
      const auto width = x == std::string::npos ? std::nullopt : number<int>(value.substr(0, x));
      const auto height = x == std::string::npos ? std::nullopt : number<int>(value.substr(x + 1));
      if (!width || !height || *width < 64 || *height < 64 || *width > 5120 || *height > 2880) {
        return bad("give WxH from 64x64 to 5120x2880.");
      }
      options.width = *width;
      options.height = *height;
    } else if (name == "--rate") {
      const auto rate = number<double>(value);
      // The finite check is needed for "nan": both comparisons are false for it, so it would pass
      // them.
      if (!rate || !std::isfinite(*rate) || *rate <= 0 || *rate > 1000) return bad("give 1 to 1000 per second.");
      options.stream.rate = *rate;
    } else if (name == "--frames") {
      const auto frames = number<std::uint64_t>(value);
      if (!frames || *frames == 0) return bad("give a count of 1 or more.");
      options.stream.frames = *frames;
    } else if (name == "--seconds" || name == "--timeout") {
      // Read as an int, so "1.5" is refused: the number ends at the point and text is left over.
      const auto seconds = number<int>(value);
      if (!seconds || *seconds <= 0) return bad("give whole seconds, 1 or more.");
      if (name == "--seconds") {
        options.seconds = std::chrono::seconds(*seconds);
      } else {
        options.timeout = std::chrono::seconds(*seconds);
      }
    } else if (name == "--record" || name == "--frozen") {
      // Both options take whole seconds and differ only in the limit and in the field they set.
      const int longest = name == "--record" ? 3600 : 60;
      const auto seconds = number<int>(value);
      if (!seconds || *seconds <= 0 || *seconds > longest) {
        return bad("give whole seconds from 1 to " + std::to_string(longest) + ".");
      }
      (name == "--record" ? options.record : options.frozen) = std::chrono::seconds(*seconds);
    } else if (name == "--output") {
      // The folder is not looked at here. One that cannot be written to shows only when the report
      // is saved after the stream.
      options.output = value;
    } else if (name == "--encoder") {
      const auto kind = FrameEncoder::kindNamed(value);
      if (!kind) return bad("give cpu, block, bc7 or bc1.");
      options.encoder = *kind;
    } else if (name == "--tone") {
      const auto tone = number<double>(value);
      // Written as "not within the range" so that "nan" is refused: comparisons with it are false.
      // The volume and the brightness are tested in the same way.
      if (!tone || !(*tone >= 0 && *tone <= 20'000)) return bad("give 0 to 20000 hertz.");
      options.stream.tone = *tone;
    } else if (name == "--volume") {
      const auto volume = number<double>(value);
      if (!volume || !(*volume >= 0 && *volume <= 1)) return bad("give a level from 0 to 1.");
      options.stream.volume = *volume;
    } else if (name == "--brightness") {
      const auto level = number<double>(value);
      if (!level || !(*level >= 0 && *level <= 1)) return bad("give a level from 0 to 1.");
      options.stream.brightness = *level;
    } else {
      error = "Unknown option " + name + ".";
      return std::nullopt;
    }
  }
  return options;
}

std::optional<std::chrono::seconds> HostOptions::runLength() const {
  // An explicit --seconds wins, even when it is shorter than a measurement. Otherwise the longer
  // measurement decides, so both have time to finish: --record 30 with --frozen 10 streams for 30
  // seconds.
  if (seconds) return seconds;
  if (record && frozen) return std::max(*record, *frozen);
  // At most one of the two is set here. With neither, the result is empty and the stream has no
  // time limit.
  return record ? record : frozen;
}

std::shared_ptr<PictureSource> HostOptions::makeSource() const {
  // A folder takes precedence: the width and height count only for the synthetic desktop.
  if (pictures.empty()) return std::make_shared<SyntheticDesktop>(width, height);
  return std::make_shared<PngFolder>(pictures);
}

}  // namespace olvani::host
