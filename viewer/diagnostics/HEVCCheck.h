// The video-decode test: can this computer decode HEVC at 5K in hardware fast enough for 60
// frames a second? It encodes a short synthetic clip at a few picture sizes, decodes each clip
// with a hardware-only decoder and with a software decoder, times the decoding, and reports in
// lines that end with a verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shared/foundation/Bytes.h"

namespace olvani {

struct HEVCCheck {
  struct Size {
    int width = 0;
    int height = 0;
  };
  // The sizes tested, in order: 5K whole, 5K as one of two halves, and 4K.
  static const std::vector<Size> sizes;

  static constexpr int framesPerClip = 12;
  // Frame f is shown at f/60 s for 1/60 s.
  static constexpr int framesPerSecond = 60;
  static constexpr std::int64_t averageBitRate = 100'000'000;
  static constexpr int maxKeyFrameInterval = 1000;
  // Each clip is decoded this often; the first pass warms up and is not timed.
  static constexpr int decodePasses = 3;
  // A mean decode time per frame within this fits 60 frames a second.
  static constexpr double verdictThresholdMs = 12.0;

  // One encoded size: the frames in the order the encoder delivered them.
  struct Clip {
    std::vector<Bytes> samples;
    bool usedHardware = false;
    double seconds = 0;
    double bytesPerFrame = 0;
  };
  // One decode of a clip: milliseconds per frame over the timed passes.
  struct Decoded {
    double mean = 0;
    double max = 0;
    bool usedHardware = false;
  };

  using Progress = std::function<void(const std::string&)>;

  // Runs the whole test on the calling thread (seconds to minutes) and returns the report. It
  // never throws: every failure is a line. Progress hears "Testing W × H…" before each size.
  static std::string run(const Progress& progress);
  // The same at other sizes (smaller ones run in seconds).
  static std::string run(const Progress& progress, const std::vector<Size>& sizes);

  // The report's pieces.
  // "Hardware HEVC decode reported: yes|no": whether a video-acceleration device offers HEVC
  // Main decoding.
  static bool hardwareDecodeReported();
  // Encodes the synthetic clip; throws CorvelError.
  static Clip encode(int width, int height);
  // Decodes the clip the timed number of passes, through the hardware or the software decoder;
  // throws CorvelError.
  static Decoded decode(const Clip& clip, bool hardware);

  // One decoder as the timed passes drive it: the real one wraps the decoder and, for hardware,
  // the video-acceleration device; a test stands in for the device where there is none.
  class DecodeSteps {
   public:
    virtual ~DecodeSteps() = default;
    // Hands one sample to the decoder; its status.
    virtual int send(const Bytes& sample) = 0;
    // Takes the picture of the sample just sent: 0, -EAGAIN when it gave none, another status
    // when the decoder failed.
    virtual int receive() = 0;
    // Whether the picture taken lies in a surface of the device (else in system memory).
    virtual bool onDevice() const = 0;
    // Waits until the device has finished the picture's surface; its status.
    virtual int waitForSurface() = 0;
    // Lets the picture go.
    virtual void release() = 0;
    // The clock each decode is timed by.
    virtual std::chrono::steady_clock::time_point now() = 0;
  };
  // The timed passes over the samples. A picture on the device is decoded once the device has
  // finished its surface, so its clock stops only after that wait; the decoder used hardware only
  // when every picture came on the device. Throws CorvelError.
  static Decoded timeDecodes(const std::vector<Bytes>& samples, DecodeSteps& steps);
  // "W × H: encoded N frames (software encoder, 1.2 s, 0.21 MB/frame)".
  static std::string clipLine(Size size, const Clip& clip);
  // "  hardware decode: 3.1 ms/frame mean, 4.0 ms max (323 fps)", noting a decoder that did not
  // do what was asked.
  static std::string decodeLine(bool hardware, const Decoded& decoded);
  // The verdict from the hardware means by picture width.
  static std::string verdict(const std::map<int, double>& hardwareMeans, bool encodedAny);
  // Fails with "<step> failed (<status>)" unless status is 0.
  static void check(int status, const std::string& step);
  // This computer's model name, or "unknown computer".
  static std::string model();
  // The first report line.
  static std::string heading();
  // The synthetic picture of frame f, written into 4:2:0 planes of the given strides.
  static void drawFrame(int frame, int width, int height, std::uint8_t* luma, int lumaStride, std::uint8_t* cb,
                        std::uint8_t* cr, int chromaStride);
};

}  // namespace olvani
