/*
 * Streams pictures to a Viewer as numbered frames and reacts to what the Viewer sends back. A
 * pacing timer calls offer, which has the worker render and encode a picture; encoded then sends
 * the packet, and an acknowledgement in received makes room for the next. The map of
 * unacknowledged frames limits how far the Host runs ahead, and a tick that finds no room is
 * remembered in owed_ and made up later. The Viewer's setup messages open the pointer and sound
 * channels beside the frames. Everything is wired in start, begins with sessionReady and ends in
 * closed.
 */
#include "tools/host/HostStreamer.h"

#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <chrono>
#include <cmath>

#include "platform/dispatch/Uptime.h"
#include "shared/channels/CursorShape.h"
#include "shared/link/CableConnection.h"
#include "shared/link/SecureChannel.h"

namespace olvani::host {
namespace {

constexpr int toneRate = 48'000;
constexpr int toneFrames = 256;
constexpr int toneDelayMilliseconds = 40;

}  // namespace

std::shared_ptr<HostStreamer> HostStreamer::create(Queue queue, std::shared_ptr<PictureSource> source,
                                                   std::shared_ptr<FrameEncoder> encoder, StreamOptions options,
                                                   StreamEvents events) {
  // weak_from_this, on which the callbacks rely, works only for an object owned by a shared_ptr,
  // so the streamer is built through make_shared.
  return std::make_shared<HostStreamer>(Private{}, std::move(queue), std::move(source), std::move(encoder),
                                        std::move(options), std::move(events));
}

HostStreamer::HostStreamer(Private, Queue queue, std::shared_ptr<PictureSource> source,
                           std::shared_ptr<FrameEncoder> encoder, StreamOptions options, StreamEvents events)
    : queue_(std::move(queue)),
      source_(std::move(source)),
      encoder_(std::move(encoder)),
      options_(std::move(options)),
      events_(std::move(events)),
      worker_(FrameEncodingWorker::create(queue_)),
      canvas_(std::make_shared<std::vector<std::uint32_t>>(std::size_t(source_->width()) * source_->height())) {}

// Both timers and both channels exist only once their part of the session has begun, hence the
// checks. Timer callbacks hold weak pointers, so one that still fires finds no streamer and does
// nothing.
HostStreamer::~HostStreamer() {
  if (pacer_) pacer_->cancel();
  if (toneTimer_) toneTimer_->cancel();
  if (pointer_) pointer_->stop();
  if (sound_) sound_->stop();
}

// Four bytes of length, the channel's overhead, one byte of kind, then the payload: 1000 bytes of
// payload take 1005 plus the overhead.
std::size_t HostStreamer::wireBytes(std::size_t payload) {
  return 4 + SecureChannel::overhead + 1 + payload;
}

void HostStreamer::start(const std::string& viewer, const WiredAddress& link) {
  OLV_REQUIRE_QUEUE(*queue_);
  // Kept beyond this call because openPointer and openSound need the same address and link when
  // the Viewer's setups arrive.
  viewer_ = viewer;
  link_ = link;
  peer_ = Peer::create(CableConnection::create(viewer, Peer::port, link), std::nullopt, true, link, queue_);
  // The streamer owns the peer and the peer holds these callbacks, so a strong pointer here would
  // form a cycle that keeps both alive. The callbacks are set before the peer starts, so its first
  // event already finds them.
  std::weak_ptr<HostStreamer> weak = weak_from_this();
  peer_->onReady = [weak] {
    if (auto self = weak.lock()) self->sessionReady();
  };
  peer_->onMessage = [weak](Message kind, const FrameBuffer& payload) {
    if (auto self = weak.lock()) self->received(kind, Bytes(payload.begin(), payload.end()));
  };
  peer_->onClose = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->closed(reason);
  };
  peer_->start();
}

// Only closes the peer; timers and channels are shut down in closed, which the peer's onClose
// calls. Before start there is no peer and this does nothing.
void HostStreamer::stop(const std::string& reason) {
  OLV_REQUIRE_QUEUE(*queue_);
  if (peer_) peer_->close(reason);
}

void HostStreamer::sessionReady() {
  ready_ = true;
  if (events_.ready) events_.ready(*peer_);
  // Brightness and the pointer's image are sent before the pacer exists, so they precede the first
  // frame.
  if (options_.brightness) peer_->send(Message::brightness, BrightnessMessage::data(*options_.brightness));
  sendPointerImage();
  std::weak_ptr<HostStreamer> weak = weak_from_this();
  pacer_ = platform::DispatchTimer::create(queue_, [weak] {
    if (auto self = weak.lock()) self->offer();
  });
  // The fraction is dropped: 60 pictures per second give 16,666,666 ns.
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / options_.rate));
  pacer_->schedule(std::chrono::nanoseconds(0), interval);
}

// Called by the pacer, and by encoded and received when a tick is owed.
void HostStreamer::offer() {
  if (!ready_ || peer_->isClosed()) return;
  // Ids start at 1 and advance only when a frame is sent. With 3 frames requested, offers end once
  // nextID_ is 4; pictures without a change do not count.
  if (options_.frames && nextID_ > *options_.frames) return;
  // However many ticks pass while the pipeline is full, they leave one flag and so lead to one
  // picture, not to a backlog.
  if (worker_->isBusy() || unacknowledged_.size() >= maximumUnacknowledged) {
    owed_ = true;
    return;
  }
  const bool coalesced = owed_;
  owed_ = false;
  // The id is only borrowed here: encoded advances nextID_ if a packet goes out. The picture index
  // advances in any case, so the source moves on even when nothing changed.
  const std::uint64_t id = nextID_;
  const std::uint64_t index = picture_++;
  if (pointer_ && options_.pointer) {
    pointer_->update(options_.pointer(index));
  } else if (pointer_) {
    // Once round a circle every 240 pictures.
    const double angle = static_cast<double>(index % 240) * (2 * M_PI / 240);
    // The circle stays between 0.2 and 0.8 on both axes. Index 60 is a quarter turn, which puts
    // the pointer at (0.5, 0.8).
    pointer_->update(CursorPosition(0.5 + 0.3 * std::cos(angle), 0.5 + 0.3 * std::sin(angle), true));
  }
  std::weak_ptr<HostStreamer> weak = weak_from_this();
  // The job shares ownership of source, encoder and canvas, so they outlive the streamer if it
  // goes away during encoding. One canvas is enough because offer submits nothing while the worker
  // is busy.
  worker_->submit(
      [source = source_, encoder = encoder_, canvas = canvas_, index, id, coalesced] {
        EncodedPicture picture;
        const std::uint64_t begun = platform::uptimeNanoseconds();
        source->render(index, canvas->data());
        // Taken after rendering, so the drawing time appears in captureMilliseconds and not in the
        // span from capturedAt to encodedAt.
        picture.times.capturedAt = platform::uptimeNanoseconds();
        picture.times.captureMilliseconds = static_cast<double>(picture.times.capturedAt - begun) / 1e6;
        picture.times.coalesced = coalesced;
        picture.packet = encoder->encode(canvas->data(), source->width(), source->height(), id);
        picture.times.encodedAt = platform::uptimeNanoseconds();
        return picture;
      },
      [weak, id](JobResult<EncodedPicture>& result) {
        auto self = weak.lock();
        if (!self) return;
        // An exception from rendering or encoding arrives here as a failed result and ends the
        // session with its text as the reason.
        if (!result.succeeded()) {
          try {
            std::rethrow_exception(result.error());
          } catch (const std::exception& error) {
            self->stop(std::string("Encoding failed: ") + error.what());
          }
          return;
        }
        self->encoded(std::move(result.value()), id);
      });
}

void HostStreamer::encoded(EncodedPicture picture, std::uint64_t id) {
  // The session may have closed while this picture was being encoded; its result is then dropped
  // unreported.
  if (!ready_ || peer_->isClosed()) return;
  if (events_.encoded) events_.encoded(id, picture.times, picture.packet);
  const std::optional<Bytes>& packet = picture.packet;
  if (packet) {
    // Read before sending, so the measured latency includes the send itself.
    const std::uint64_t now = platform::uptimeNanoseconds();
    peer_->send(Message::frame, *packet);
    unacknowledged_[id] = now;
    nextID_ = id + 1;
    if (events_.sent) events_.sent(id, wireBytes(packet->size()), now);
  }
  // Makes up for a missed tick at once instead of waiting for the next one. If two frames are
  // still unacknowledged, offer sets the flag again and an acknowledgement retries.
  if (owed_) offer();
}

void HostStreamer::received(Message kind, Bytes payload) {
  const std::uint64_t now = platform::uptimeNanoseconds();
  switch (kind) {
    case Message::acknowledgement: {
      const auto ack = FrameAcknowledgement::fromData(payload);
      // The Viewer acknowledges strictly in frame order.
      if (!ack || unacknowledged_.empty() || ack->id != unacknowledged_.begin()->first) {
        return stop("Acknowledgement out of order.");
      }
      const std::uint64_t sentAt = unacknowledged_.begin()->second;
      unacknowledged_.erase(unacknowledged_.begin());
      acknowledged_ = ack->id;
      if (events_.acknowledged) events_.acknowledged(*ack, sentAt, now);
      // Reaching the requested count is only reported; the session stays open until stop is called
      // or the peer closes.
      if (options_.frames && acknowledged_ >= *options_.frames) {
        if (events_.finished) events_.finished();
        return;
      }
      if (owed_) offer();
      return;
    }
    case Message::usage:
      if (auto usage = SystemUsage::fromData(payload); usage && events_.usage) events_.usage(*usage);
      return;
    default:
      // The channel is opened before the event goes out, so a listener sees the setup after it has
      // been acted on.
      if (kind == Message::cursorSetup) openPointer(payload);
      if (kind == Message::audioSetup) openSound(payload);
      if (events_.message) events_.message(kind, payload);
      return;
  }
}

void HostStreamer::openPointer(const Bytes& setup) {
  // A setup is a two-byte big-endian port followed by 32 bytes that go to the sender. Other sizes,
  // and a second setup while a pointer exists, are ignored.
  if (setup.size() != 34 || pointer_) return;
  const std::uint16_t port = loadBE16(setup.data());
  if (port == 0) return;  // the Viewer could not open its receiver
  try {
    pointer_ = CursorSender::create(link_, viewer_, port, ByteView(setup).subspan(2));
  } catch (const std::exception&) {
    pointer_.reset();  // the session goes on without a pointer
  }
}

void HostStreamer::openSound(const Bytes& setup) {
  // Same layout as the pointer's setup; a tone of 0 hertz leaves the channel closed.
  if (setup.size() != 34 || sound_ || options_.tone <= 0) return;
  const std::uint16_t port = loadBE16(setup.data());
  if (port == 0) return;  // the Viewer could not open its receiver
  try {
    sound_ = AudioSender::create(link_, viewer_, port, ByteView(setup).subspan(2));
  } catch (const std::exception&) {
    sound_.reset();  // the session goes on without sound
    // Without this return the timer would start and sendTone would use a null sender.
    return;
  }
  std::weak_ptr<HostStreamer> weak = weak_from_this();
  toneTimer_ = platform::DispatchTimer::create(queue_, [weak] {
    if (auto self = weak.lock()) self->sendTone();
  });
  // One packet lasts 5,333,333 ns. The LL suffix makes the product 64 bits wide, as 256 billion
  // does not fit in an int.
  toneTimer_->schedule(std::chrono::nanoseconds(0), std::chrono::nanoseconds(toneFrames * 1'000'000'000LL / toneRate));
}

// One packet of the tone: 256 stereo frames at 48 kHz, the same on both sides.
void HostStreamer::sendTone() {
  std::vector<std::int16_t> samples(2 * toneFrames);
  for (int i = 0; i < toneFrames; ++i) {
    // Time counts from the first packet, not from this one, so the sine runs on without a jump at
    // packet borders.
    const double t = static_cast<double>(toneFrame_ + static_cast<std::uint64_t>(i)) / toneRate;
    const auto value = static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * options_.tone * t)));
    samples[2 * i] = samples[2 * i + 1] = value;
  }
  // The volume travels beside the samples and does not scale them. Packets carry start positions
  // 0, 256, 512 and so on.
  sound_->send(AudioPacket(false, options_.volume, toneRate, toneDelayMilliseconds, toneFrame_, std::move(samples)));
  toneFrame_ += toneFrames;
}

// An arrow of 16 x 16 points with its hot spot at the tip.
void HostStreamer::sendPointerImage() {
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is read below.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 2));
    painter.setBrush(Qt::black);
    painter.drawPolygon(QPolygonF({{2, 2}, {2, 26}, {9, 19}, {14, 30}, {18, 28}, {13, 18}, {22, 18}}));
  }
  // Two pixels make one point, so the tip drawn at pixel (2, 2) is the hot spot (1, 1).
  if (auto shape = CursorShape::fromImage(image, QSizeF(16, 16), QPointF(1, 1))) {
    peer_->send(Message::cursorShape, shape->data());
  }
}

void HostStreamer::closed(const std::string& reason) {
  // Saved before ready_ is cleared, so the listener can tell a session that ended from one that
  // never began.
  const bool wasReady = ready_;
  ready_ = false;
  if (pacer_) pacer_->cancel();
  if (toneTimer_) toneTimer_->cancel();
  if (pointer_) pointer_->stop();
  if (sound_) sound_->stop();
  if (events_.closed) events_.closed(reason, wasReady);
}

}  // namespace olvani::host
