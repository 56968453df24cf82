// The test Host's session: pairs with a Viewer and streams pictures to it, at most two frames
// unacknowledged, reporting every event to whoever measures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "shared/channels/AudioSender.h"
#include "shared/channels/CursorSender.h"
#include "shared/codec/FrameEncodingWorker.h"
#include "shared/foundation/Bytes.h"
#include "shared/link/Message.h"
#include "shared/link/Peer.h"
#include "shared/link/SystemUsage.h"
#include "shared/link/WiredAddress.h"
#include "tools/host/FrameEncoder.h"
#include "tools/host/PictureSource.h"

namespace olvani::host {

struct StreamOptions {
  // Pictures offered per second; fewer go out while two frames wait for their acknowledgement.
  double rate = 60;
  // Stop once this many frames are acknowledged; nothing: run until stopped.
  std::optional<std::uint64_t> frames;
  // A display brightness (0 to 1) to send once the session is ready.
  std::optional<double> brightness;
  // A sine tone (hertz; 0: silence) sent over the sound channel once the Viewer opens it, at this
  // volume (0 to 1), which the Viewer mirrors onto its own output.
  double tone = 440;
  double volume = 0.25;
  // Where the pointer is while picture `index` (from 0) is offered; nothing: once round a circle
  // every 240 pictures. Called on the Host's queue.
  std::function<CursorPosition(std::uint64_t index)> pointer;
};

// One picture on its way to a frame, for measurements.
struct PictureTimes {
  std::uint64_t capturedAt = 0;    // the source delivered the picture, as a capture callback does
  std::uint64_t encodedAt = 0;     // its packet (or the finding that nothing changed) was ready
  double captureMilliseconds = 0;  // the source's making of the picture
  bool coalesced = false;          // pacing ticks that found the pipeline full were folded into it
};

// What happened, for the live figures and any other measurement (all on the Host's queue,
// times in nanoseconds of the monotonic uptime).
struct StreamEvents {
  std::function<void(const Peer& peer)> ready;
  // A picture was captured and encoded: `packet` is frame `id`, or nothing when no tile changed.
  std::function<void(std::uint64_t id, const PictureTimes& times, const std::optional<Bytes>& packet)> encoded;
  std::function<void(std::uint64_t id, std::size_t wireBytes, std::uint64_t sentAt)> sent;
  std::function<void(const FrameAcknowledgement& ack, std::uint64_t sentAt, std::uint64_t receivedAt)> acknowledged;
  std::function<void(const SystemUsage& usage)> usage;
  // Any other message from the Viewer: channel setups, sound status, its brightness. The channel
  // setups are also acted on: the pointer then circles while pictures are offered, and the tone
  // plays.
  std::function<void(Message kind, const Bytes& payload)> message;
  // Every requested frame is acknowledged.
  std::function<void()> finished;
  // The session ended (also after `stop`), with its reason; whether it had become ready.
  std::function<void(const std::string& reason, bool wasReady)> closed;
};

class HostStreamer : public std::enable_shared_from_this<HostStreamer> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;

  static constexpr std::size_t maximumUnacknowledged = 2;

  static std::shared_ptr<HostStreamer> create(Queue queue, std::shared_ptr<PictureSource> source,
                                              std::shared_ptr<FrameEncoder> encoder, StreamOptions options,
                                              StreamEvents events);
  ~HostStreamer();

  // On the queue: connects to the Viewer at `viewer` over `link` and streams once ready.
  void start(const std::string& viewer, const WiredAddress& link);
  // On the queue: ends the session with `reason`.
  void stop(const std::string& reason);

  // Bytes a frame message of this payload takes on the wire: length, sealed kind and payload.
  static std::size_t wireBytes(std::size_t payload);

  struct Private {};
  HostStreamer(Private, Queue queue, std::shared_ptr<PictureSource> source, std::shared_ptr<FrameEncoder> encoder,
               StreamOptions options, StreamEvents events);

 private:
  void sessionReady();
  void received(Message kind, Bytes payload);
  void offer();
  struct EncodedPicture {
    std::optional<Bytes> packet;
    PictureTimes times;
  };
  void encoded(EncodedPicture picture, std::uint64_t id);
  void closed(const std::string& reason);
  void openPointer(const Bytes& setup);
  void openSound(const Bytes& setup);
  void sendTone();
  void sendPointerImage();

  Queue queue_;
  std::shared_ptr<PictureSource> source_;
  std::shared_ptr<FrameEncoder> encoder_;
  StreamOptions options_;
  StreamEvents events_;
  std::shared_ptr<Peer> peer_;
  std::string viewer_;
  WiredAddress link_;
  std::shared_ptr<CursorSender> pointer_;
  std::shared_ptr<AudioSender> sound_;
  std::shared_ptr<platform::DispatchTimer> toneTimer_;
  std::uint64_t toneFrame_ = 0;
  std::shared_ptr<FrameEncodingWorker> worker_;
  std::shared_ptr<platform::DispatchTimer> pacer_;
  std::shared_ptr<std::vector<std::uint32_t>> canvas_;
  bool ready_ = false;
  bool owed_ = false;  // a pacing tick passed while the pipeline was full
  std::uint64_t picture_ = 0;
  std::uint64_t nextID_ = 1;
  std::uint64_t acknowledged_ = 0;
  std::map<std::uint64_t, std::uint64_t> unacknowledged_;  // frame id to the time it was sent
};

}  // namespace olvani::host
