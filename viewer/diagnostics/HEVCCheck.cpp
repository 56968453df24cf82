/*
 * Measures how fast this computer decodes HEVC and returns the result as a text report. For each
 * test size, run has encode draw and compress a synthetic clip in memory, then has decode play it
 * back, first on the VA-API device and then in software. The timing loop reaches the codec only
 * through the DecodeSteps interface, which CodecSteps implements here with libavcodec. Failures
 * travel as exceptions thrown by check or directly, and run turns those from encoding and decoding
 * into report lines, so one failing size or mode doesn't stop the rest. The hardware means
 * gathered on the way, keyed by picture width, decide the closing verdict.
 */
#include "viewer/diagnostics/HEVCCheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
}
#include <va/va.h>

#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "shared/foundation/CorvelError.h"
#include "shared/foundation/TextLookup.h"
#include "viewer/diagnostics/HEVCSurfaces.h"

namespace olvani {
namespace {

using Clock = std::chrono::steady_clock;

// The libav free functions take the address of a pointer and null it. Here that is the deleter's
// own parameter, which is enough because unique_ptr has already given the pointer up.
struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferUnref {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

std::string sizeText(HEVCCheck::Size size) {
  return std::to_string(size.width) + " × " + std::to_string(size.height);
}

// When formatChecked yields no text, the raw pattern is returned, so the caller still gets a line
// to put in the report.
std::string format(std::string_view pattern, const std::vector<FormatArgument>& arguments) {
  return formatChecked(pattern, arguments).value_or(std::string(pattern));
}

// The video-acceleration device, when the machine has one.
Buffer openHardwareDevice(int& status) {
  AVBufferRef* device = nullptr;
  // The null device name leaves the choice of device to libav. The status is handed back beside
  // the buffer so that decode can report the error code, while hardwareDecodeReported needs only
  // the null buffer.
  status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
  return Buffer(status == 0 ? device : nullptr);
}

// The display belongs to the device context, so the result is usable only while a reference to
// that device is held.
VADisplay displayOf(AVBufferRef* device) {
  return static_cast<AVVAAPIDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(device->data)->hwctx)->display;
}

// The frames the encoder has ready; a failure it reports is kept in status (a later one
// replaces an earlier one).
void takePackets(AVCodecContext* encoder, AVPacket* packet, std::vector<Bytes>& samples, int& status) {
  // Drains until the encoder wants more input (EAGAIN) or has been flushed to its end (EOF);
  // neither counts as a failure. Status is left untouched on success, so the caller must start it
  // at 0 and check it after the last call.
  for (;;) {
    int result = avcodec_receive_packet(encoder, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      status = result;
      return;
    }
    // The bytes are copied out because the unref below gives up the packet's data before the
    // packet is reused.
    samples.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
}

// A file that can't be opened gives an empty string, the same as an empty first line. Trailing
// NULs are trimmed because device tree strings end with one.
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\0' || line.back() == '\n')) line.pop_back();
  return line;
}

// The decoder and, for hardware, its device, as the timed passes drive them.
class CodecSteps final : public HEVCCheck::DecodeSteps {
 public:
  // Both pointers are borrowed: the decoder and the device must outlive this object. A null device
  // means software decoding.
  CodecSteps(AVCodecContext* decoder, AVBufferRef* device)
      : decoder_(decoder), device_(device), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
    if (!frame_ || !packet_) HEVCCheck::check(AVERROR(ENOMEM), "decode");
  }

  int send(const Bytes& sample) override {
    // The sample is copied into a packet made by av_new_packet because libav decoders need zeroed
    // padding after the data, which a plain byte vector doesn't have. The copy falls inside the
    // time measured for each frame.
    if (int status = av_new_packet(packet_.get(), static_cast<int>(sample.size())); status != 0) return status;
    std::copy(sample.begin(), sample.end(), packet_->data);
    int status = avcodec_send_packet(decoder_, packet_.get());
    av_packet_unref(packet_.get());
    return status;
  }
  int receive() override { return avcodec_receive_frame(decoder_, frame_.get()); }
  // Reads the format of the frame just received, so it has to be asked before release, which
  // resets the frame.
  bool onDevice() const override { return device_ && frame_->format == AV_PIX_FMT_VAAPI; }
  int waitForSurface() override {
    // For VA-API frames, data[3] carries the surface's id in place of a pointer to pixels. Call
    // this only when onDevice is true, since it also needs the device's display.
    const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame_->data[3]));
    return vaSyncSurface(displayOf(device_), surface);
  }
  void release() override { av_frame_unref(frame_.get()); }
  Clock::time_point now() override { return Clock::now(); }

 private:
  AVCodecContext* decoder_;
  AVBufferRef* device_;
  Frame frame_;
  Packet packet_;
};

}  // namespace

// The decoder calls this with the formats it can output, in a list ended by AV_PIX_FMT_NONE.
// Returning NONE when VA-API isn't offered makes decoding fail instead of dropping back to
// software, so software timings can't pass for hardware ones.
AVPixelFormat hardwareSurfacesOnly(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
    if (*format == AV_PIX_FMT_VAAPI) return *format;
  }
  return AV_PIX_FMT_NONE;
}

// The verdict looks up widths 5120 and 2560, the whole 5K picture and one half of it. Without
// those entries it can't answer yes; the 3840 result only shows that a hardware decoder worked.
const std::vector<HEVCCheck::Size> HEVCCheck::sizes = {{5120, 2880}, {2560, 2880}, {3840, 2160}};

// Any nonzero status throws, not just a negative one, because libav errors are negative while
// VA-API errors are positive, and both come through here.
void HEVCCheck::check(int status, const std::string& step) {
  if (status != 0) throw CorvelError(step + " failed (" + std::to_string(status) + ")");
}

std::string HEVCCheck::model() {
  // Personal computers name themselves in the firmware tables, boards in the device tree.
  for (const char* source : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"}) {
    // A source that is missing or blank yields an empty name, and the next one is tried.
    if (std::string name = firstLine(source); !name.empty()) return name;
  }
  return L("unknown Mac");
}

std::string HEVCCheck::heading() {
  std::string system =
      QSysInfo::prettyProductName().toStdString() + ", Linux " + QSysInfo::kernelVersion().toStdString();
  return L("HEVC decoder test — %@, macOS %@", model(), system);
}

// Asks the driver what it supports without decoding anything. The answer goes only into its own
// report line; the verdict rests on measured times. The device must stay open to the end of the
// function because the display comes from it.
bool HEVCCheck::hardwareDecodeReported() {
  int status = 0;
  Buffer device = openHardwareDevice(status);
  if (!device) return false;
  VADisplay display = displayOf(device.get());
  std::vector<VAProfile> profiles(static_cast<std::size_t>(std::max(vaMaxNumProfiles(display), 0)));
  int profileCount = 0;
  if (vaQueryConfigProfiles(display, profiles.data(), &profileCount) != VA_STATUS_SUCCESS) return false;
  // The array was sized to the driver's stated maximum; it is now cut to the count really written.
  // Clamping keeps a count outside that range from adding made-up entries or going negative.
  profiles.resize(static_cast<std::size_t>(std::clamp<int>(profileCount, 0, static_cast<int>(profiles.size()))));
  if (std::find(profiles.begin(), profiles.end(), VAProfileHEVCMain) == profiles.end()) return false;
  std::vector<VAEntrypoint> entrypoints(static_cast<std::size_t>(std::max(vaMaxNumEntrypoints(display), 0)));
  int entrypointCount = 0;
  if (vaQueryConfigEntrypoints(display, VAProfileHEVCMain, entrypoints.data(), &entrypointCount) != VA_STATUS_SUCCESS) {
    return false;
  }
  entrypoints.resize(
      static_cast<std::size_t>(std::clamp<int>(entrypointCount, 0, static_cast<int>(entrypoints.size()))));
  // VAEntrypointVLD is the entry point that takes the compressed bitstream itself, so the device
  // does the whole decode. A driver may list the profile for encoding only, which is why the
  // profile alone isn't enough.
  return std::find(entrypoints.begin(), entrypoints.end(), VAEntrypointVLD) != entrypoints.end();
}

void HEVCCheck::drawFrame(int f, int width, int height, std::uint8_t* luma, int lumaStride, std::uint8_t* cb,
                          std::uint8_t* cr, int chromaStride) {
  // Short dark marks in bands 22 rows high every 40 rows, moving up 24 rows a frame, over a
  // brightness ramp rising to the right that moves 16 columns left a frame.
  for (int i = 0; i < height; ++i) {
    // Worked example: in frame 0 a band starts at row 40. In frame 1 row 16 gives t = 16 + 24 =
    // 40, so the same band starts there, 24 rows higher.
    const int t = i + 24 * f;
    const bool band = t % 40 <= 21;
    std::uint8_t* row = luma + static_cast<std::ptrdiff_t>(i) * lumaStride;
    for (int j = 0; j < width; ++j) {
      // A mark is 3 cells of 3 columns, 9 wide, repeating every 48 columns. Each 5 rows of t shift
      // the pattern by 7 cells, or 21 columns, and the last 300 of every 1200 columns stay free of
      // marks.
      const bool mark = band && j % 1200 < 900 && ((j / 3) + (t / 5) * 7) % 16 < 3;
      // 2400 is 150 × 16, so one frame further on gives the value found 16 columns to the right.
      // Through frame 12 the ramp stays between 60 and 209, since 12 × 16 is the 192 added to the
      // width.
      row[j] = mark ? 30 : static_cast<std::uint8_t>(60 + (2400 * f + 150 * j) / (width + 192));
    }
  }
  if (width < 2) return;
  // The colour planes are half size in both directions. Both values stay within 96 to 159; the
  // blue pattern moves 8 of its columns left a frame, which equals the ramp's 16 brightness
  // columns, and the red one moves 4 of its rows up.
  for (int r = 0; r < height / 2; ++r) {
    std::uint8_t* blue = cb + static_cast<std::ptrdiff_t>(r) * chromaStride;
    std::uint8_t* red = cr + static_cast<std::ptrdiff_t>(r) * chromaStride;
    for (int u = 0; u < width / 2; ++u) {
      blue[u] = static_cast<std::uint8_t>((8 * f + u) % 64 + 96);
      red[u] = static_cast<std::uint8_t>((4 * f + r) % 64 + 96);
    }
  }
}

// Returns one compressed sample per drawn frame, in order, or throws. The samples are all that
// decode gets from the clip, so the stream's parameter sets have to be inside them.
HEVCCheck::Clip HEVCCheck::encode(int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) throw CorvelError("No HEVC encoder.");
  CodecContext encoder(avcodec_alloc_context3(codec));
  if (!encoder) check(AVERROR(ENOMEM), "create encoder");
  encoder->width = width;
  encoder->height = height;
  // One tick of the time base is one frame, which lets the frame number serve directly as the
  // timestamp.
  encoder->time_base = {1, framesPerSecond};
  encoder->framerate = {framesPerSecond, 1};
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->bit_rate = averageBitRate;
  encoder->gop_size = maxKeyFrameInterval;
  // No reordering: every frame is decodable as it arrives.
  encoder->max_b_frames = 0;
  av_opt_set(encoder->priv_data, "x265-params", "log-level=error", 0);
  check(avcodec_open2(encoder.get(), codec, nullptr), "create encoder");

  Clip clip;
  clip.usedHardware = false;
  Frame frame(av_frame_alloc());
  Packet packet(av_packet_alloc());
  if (!frame || !packet) throw CorvelError("Could not create a test frame.");
  int status = 0;
  const auto start = Clock::now();
  for (int f = 0; f < framesPerClip; ++f) {
    // These fields are set again for every frame because the unref at the end of the loop clears
    // them, and av_frame_get_buffer sizes the planes from them. Rows may be padded for alignment,
    // hence the separate strides passed to drawFrame.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) != 0 || av_frame_make_writable(frame.get()) != 0) {
      throw CorvelError("Could not create a test frame.");
    }
    if (!frame->data[0] || !frame->data[1] || !frame->data[2]) throw CorvelError("Test frame has no pixels.");
    drawFrame(f, width, height, frame->data[0], frame->linesize[0], frame->data[1], frame->data[2], frame->linesize[1]);
    frame->pts = f;
    check(avcodec_send_frame(encoder.get(), frame.get()), "encode");
    // Drops only this reference; the encoder keeps its own to a frame it still needs, and the next
    // round allocates a new buffer.
    av_frame_unref(frame.get());
    takePackets(encoder.get(), packet.get(), clip.samples, status);
  }
  // A null frame tells the encoder that input has ended, so the following takePackets collects the
  // frames it was still holding.
  check(avcodec_send_frame(encoder.get(), nullptr), "finish encoding");
  takePackets(encoder.get(), packet.get(), clip.samples, status);
  check(status, "encode");
  // timeDecodes expects one picture for each sample, so a clip with a different count is rejected
  // here.
  if (clip.samples.size() != framesPerClip) {
    throw CorvelError("Encoder returned " + std::to_string(clip.samples.size()) + " of " +
                      std::to_string(framesPerClip) + " frames.");
  }
  std::size_t total = 0;
  for (const auto& sample : clip.samples) total += sample.size();
  clip.bytesPerFrame = static_cast<double>(total) / framesPerClip;
  // The time covers drawing the frames as well as encoding them, but not opening the encoder.
  clip.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return clip;
}

// Builds a fresh decoder for one clip and one mode, then lets timeDecodes do the measuring. With
// hardware set, a missing device is an error, not a reason to use software.
HEVCCheck::Decoded HEVCCheck::decode(const Clip& clip, bool hardware) {
  if (clip.samples.empty()) throw CorvelError("Clip has no format.");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) throw CorvelError("No HEVC decoder.");
  CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder) check(AVERROR(ENOMEM), "create decoder");
  // Threads within a picture and no held pictures: each frame comes out of its own decode.
  decoder->thread_type = FF_THREAD_SLICE;
  // Zero lets libav choose the number of threads.
  decoder->thread_count = 0;
  decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  Buffer device;
  if (hardware) {
    int status = 0;
    device = openHardwareDevice(status);
    check(status, "create decoder");
    // The decoder gets its own reference, released with its context, while the local one serves
    // CodecSteps. The device and the format callback must be in place before the decoder is
    // opened.
    decoder->hw_device_ctx = av_buffer_ref(device.get());
    decoder->get_format = hardwareSurfacesOnly;
  }
  check(avcodec_open2(decoder.get(), codec, nullptr), "create decoder");
  CodecSteps steps(decoder.get(), device.get());
  return timeDecodes(clip.samples, steps);
}

// Decodes the whole clip decodePasses times through the same decoder. The first pass is a warm-up:
// its times are dropped, yet its failures still throw and its frames still count towards
// usedHardware. With no samples, or only one pass, there are no timings and max is 0.
HEVCCheck::Decoded HEVCCheck::timeDecodes(const std::vector<Bytes>& samples, DecodeSteps& steps) {
  Decoded result;
  result.usedHardware = !samples.empty();
  std::vector<double> timings;
  for (int pass = 0; pass < decodePasses; ++pass) {
    for (const Bytes& sample : samples) {
      const auto start = steps.now();
      check(steps.send(sample), "decode");
      const int status = steps.receive();
      // EAGAIN means the decoder wants more input before giving a picture. Each sample must
      // produce its own, or the times couldn't be matched to frames, so this gets a message of its
      // own.
      if (status == AVERROR(EAGAIN)) throw CorvelError("Decoder returned no picture.");
      check(status, "wait for decoder");
      // A picture on the device is handed out as soon as it is queued there; it is decoded once
      // the device has finished it.
      const bool onDevice = steps.onDevice();
      if (onDevice) check(steps.waitForSurface(), "wait for decoder");
      // The clock stops after the device wait and before the release, so handing the picture back
      // isn't counted.
      const auto elapsed = steps.now() - start;
      steps.release();
      // One picture off the device is enough to make the whole result count as software.
      result.usedHardware = result.usedHardware && onDevice;
      if (pass > 0) timings.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
  }
  for (double timing : timings) result.mean += timing;
  if (!timings.empty()) result.mean /= static_cast<double>(timings.size());
  result.max = timings.empty() ? 0 : *std::max_element(timings.begin(), timings.end());
  return result;
}

std::string HEVCCheck::clipLine(Size size, const Clip& clip) {
  // A megabyte here is 1,000,000 bytes, so 250,000 bytes a frame prints as 0.25 MB.
  return sizeText(size) + ": encoded " + std::to_string(clip.samples.size()) + " frames (" +
         (clip.usedHardware ? "hardware" : "software") + " encoder, " +
         format("%.1f s, %.2f MB/frame)", {clip.seconds, clip.bytesPerFrame / 1'000'000.0});
}

std::string HEVCCheck::decodeLine(bool hardware, const Decoded& decoded) {
  std::string note;
  // Adds a note only when the decoding that took place differs from the mode asked for. The rate
  // is derived from the mean: 12.5 ms a frame prints as 80 fps.
  if (decoded.usedHardware != hardware) {
    note = std::string(" — reported ") + (decoded.usedHardware ? "hardware" : "software");
  }
  return std::string(hardware ? "  hardware decode" : "  software decode") +
         format(": %.1f ms/frame mean, %.1f ms max (%.0f fps)%@",
                {decoded.mean, decoded.max, 1000.0 / decoded.mean, note});
}

// The cases run from best to worst and the first match wins. Two halves are counted as decoded one
// after the other, so a 2560-wide mean of 7 ms is compared as 14 ms. With no hardware times,
// encodedAny separates a machine without a usable decoder from a test that had no clip to decode.
std::string HEVCCheck::verdict(const std::map<int, double>& hardwareMeans, bool encodedAny) {
  if (auto whole = hardwareMeans.find(5120); whole != hardwareMeans.end() && whole->second <= verdictThresholdMs) {
    return "Verdict: YES — 5K HEVC decodes in hardware fast enough for 60 fps.";
  }
  if (auto half = hardwareMeans.find(2560); half != hardwareMeans.end() && 2 * half->second <= verdictThresholdMs) {
    return "Verdict: YES, split — 5K as two 2560 × 2880 halves fits 60 fps in hardware.";
  }
  if (!hardwareMeans.empty()) return "Verdict: NO — hardware decoder exists but is too slow for 5K at 60 fps.";
  if (encodedAny) return "Verdict: NO — no hardware HEVC decoder at these sizes.";
  return L("Verdict: INCONCLUSIVE — this iMac could not make the test clip, so decoding was not tested.");
}

std::string HEVCCheck::run(const Progress& progress) {
  return run(progress, sizes);
}

// Runs the sizes in the order given and returns lines joined by newlines, with none at the end.
// The progress callback may be empty; otherwise it is called before each size, on the calling
// thread, which is busy until the report is ready.
std::string HEVCCheck::run(const Progress& progress, const std::vector<Size>& testSizes) {
  std::vector<std::string> lines;
  lines.push_back(heading());
  lines.push_back(std::string("Hardware HEVC decode reported: ") + (hardwareDecodeReported() ? "yes" : "no"));
  std::map<int, double> hardwareMeans;
  bool encodedAny = false;
  for (const Size& size : testSizes) {
    if (progress) progress("Testing " + sizeText(size) + "…");
    Clip clip;
    try {
      clip = encode(size.width, size.height);
    } catch (const std::exception& error) {
      lines.push_back(sizeText(size) + ": could not encode test clip (" + error.what() + ")");
      // Without a clip there is nothing to decode, so both modes are skipped and encodedAny stays
      // as it was.
      continue;
    }
    lines.push_back(clipLine(size, clip));
    for (bool hardware : {true, false}) {
      try {
        Decoded decoded = decode(clip, hardware);
        lines.push_back(decodeLine(hardware, decoded));
        // Only times from frames that were all decoded on the device reach the verdict. The key is
        // the width alone, so a later size of equal width replaces the earlier mean.
        if (hardware && decoded.usedHardware) hardwareMeans[size.width] = decoded.mean;
      } catch (const std::exception& error) {
        lines.push_back(std::string(hardware ? "  hardware decode" : "  software decode") + ": unavailable (" +
                        error.what() + ")");
      }
    }
    // Set even if both decodes failed: the clip existed, so the verdict can say that no hardware
    // decoder worked instead of calling the test inconclusive.
    encodedAny = true;
  }
  lines.push_back(verdict(hardwareMeans, encodedAny));
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace olvani
