/*
 * Listens on the configured cable links, lets one connection at a time become the session, and
 * passes its frames through the decoder to the renderer and the acknowledgements back. The
 * engine's state belongs to one queue: public calls and render completions post to it, sockets and
 * timers are created on it, and decoding alone runs on a second queue. Work that returns from
 * decoding or drawing is checked against the current peer, so results of an ended session are
 * dropped. An endpoint that goes away blocks its link until its listener has closed.
 */
#include "viewer/engine/ViewerEngine.h"

#include <atomic>
#include <exception>
#include <utility>

#include "shared/channels/AudioReceiver.h"
#include "shared/channels/CursorReceiver.h"
#include "shared/foundation/TextLookup.h"
#include "shared/foundation/Trace.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/CableDiscoverySocket.h"
#include "shared/link/CableListener.h"
#include "shared/link/SecureChannel.h"
#include "shared/link/SystemUsageSampler.h"
#include "viewer/audio/AudioPlayback.h"
#include "viewer/engine/Admission.h"
#include "viewer/engine/DiscoveryGate.h"
#include "viewer/engine/EndpointPlan.h"
#include "viewer/engine/ViewerPanel.h"

namespace olvani {

namespace {

const char* const unexpectedMessage = "Unexpected frame or message.";
const char* const cableChanged = "Cable connection changed.";

// When the value cannot be formatted, the bare pattern is returned, so the caller still has a text
// to note.
std::string formatted(std::string_view pattern, double value) {
  return formatChecked(pattern, {value}).value_or(std::string(pattern));
}

// A CorvelError brings its own description; any other exception is described by what(). The text
// ends up in the status or as the reason a session closes.
std::string describe(const std::exception& error) {
  if (auto* corvel = dynamic_cast<const CorvelError*>(&error)) return corvel->errorDescription();
  return error.what();
}

// The channel-setup payload: the receiver's port (0: none) and the channel's key.
Bytes channelSetup(std::uint16_t port, const Bytes& key) {
  ByteWriter writer(ViewerEngine::channelSetupSize);
  writer.u16(port).bytes(key);
  return writer.take();
}

}  // namespace

// RenderCompletion --------------------------------------------------------------------------------

struct RenderCompletion::State {
  // Lies in the state that copies of a completion share, so a call through one copy spends the
  // others as well.
  std::atomic<bool> called{false};
  std::function<void(RenderResult)> body;
};

RenderCompletion::RenderCompletion(std::function<void(RenderResult)> body) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
}

void RenderCompletion::operator()(RenderResult result) const {
  // The exchange is atomic: of two calls racing on different threads, one sees false and goes on.
  // The others return before they touch the body, so moving it out below needs no lock.
  if (state_->called.exchange(true)) return;
  // Taken out of the shared state, so that whatever the body captured is freed when this call
  // ends, even if copies of the completion live on.
  auto body = std::move(state_->body);
  state_->body = nullptr;
  if (body) body(std::move(result));
}

// The engine ------------------------------------------------------------------------------------

// One session's decoder and whether the session still wants its frames decoded. The decode
// queue holds it while a frame decodes, so a session that ends meanwhile frees the decoder
// after that frame, never under it.
struct ViewerEngine::Decoding {
  // Used only by jobs on the decode queue; the engine's queue replaces the whole object for a new
  // session instead of resetting the decoder.
  DesktopDecoder decoder;
  // Set on the engine's queue when the session ends, and on the decode queue when a frame fails
  // to decode: frames queued behind are dropped instead of decoded.
  std::atomic<bool> stopped{false};
};

struct ViewerEngine::Endpoint {
  WiredAddress link;
  std::shared_ptr<CableListener> listener;
  std::shared_ptr<CableDiscoverySocket> discovery;
  // Read from the engine's clock, the same one refreshEndpoints hands to the plan, so the two can
  // be subtracted.
  std::uint64_t createdAt = 0;
  // Kept per endpoint: a renewed endpoint starts with an empty table, and its first answer to a
  // sender does not wait for a pause.
  DiscoveryGate::Replies replies;
};

// The side channels of the ready session; each is absent when it could not be opened. The
// playback exists only together with its receiver.
struct ViewerEngine::Channels {
  std::shared_ptr<CursorReceiver> cursorReceiver;
  std::shared_ptr<AudioReceiver> audioReceiver;
  std::shared_ptr<AudioPlayback> audioPlayback;

  // The receivers stop first, so nothing reaches a playback that is stopping.
  void stop() {
    if (cursorReceiver) cursorReceiver->stop();
    cursorReceiver.reset();
    if (audioReceiver) audioReceiver->stop();
    audioReceiver.reset();
    if (audioPlayback) audioPlayback->stop();
    audioPlayback.reset();
  }
};

std::shared_ptr<ViewerEngine> ViewerEngine::create(Callbacks callbacks) {
  return create(std::move(callbacks), Options{});
}

std::shared_ptr<ViewerEngine> ViewerEngine::create(Callbacks callbacks, Options options) {
  // The engine has to be owned by a shared_ptr, because its entry points call shared_from_this,
  // which throws without such an owner.
  return std::make_shared<ViewerEngine>(Private{}, std::move(callbacks), std::move(options));
}

// Options left empty get the real clock, playback and decode queue; a caller that fills them in
// can steer time, sound and decoding from outside.
ViewerEngine::ViewerEngine(Private, Callbacks callbacks, Options options)
    : queue_(platform::DispatchQueue::create("olvani.viewer")),
      callbacks_(std::move(callbacks)),
      clock_(options.clock ? std::move(options.clock) : platform::systemUptime()),
      makePlayback_(options.makePlayback ? std::move(options.makePlayback) : [] { return AudioPlayback::create(); }),
      decodes_(options.decodes ? std::move(options.decodes) : platform::DispatchQueue::create("olvani.viewer.decode")) {
}

ViewerEngine::~ViewerEngine() {
  // The timers' handlers hold the engine weakly, so a running timer does not keep it alive; they
  // are cancelled here because no further tick has anything to do.
  if (maintenanceTimer_) maintenanceTimer_->cancel();
  if (usageTimer_) usageTimer_->cancel();
}

// Entry points ----------------------------------------------------------------------------------

void ViewerEngine::configure(std::vector<WiredAddress> links, bool enabled) {
  queue_->async([self = shared_from_this(), links = std::move(links), enabled]() mutable {
    self->configureInternal(std::move(links), enabled);
  });
}

void ViewerEngine::stop(std::function<void()> completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    // Cleared before stopInternal: dropSession then leaves out the promise to wait for a
    // reconnect, and the listeners that finish closing later do not make their endpoints again.
    // The report below comes last, so it is the status that remains.
    self->enabled_ = false;
    self->stopInternal();
    self->report(L("Disconnected. Click Connect to listen again."));
    if (completion) platform::DispatchQueue::main()->async(std::move(completion));
  });
}

void ViewerEngine::disconnect(const SessionID& session, std::string reason) {
  queue_->async([self = shared_from_this(), session, reason = std::move(reason)] {
    // The caller's wish may arrive after its session has ended and another has begun; the
    // comparison keeps it from ending the new one.
    if (self->sessionID_ == session) self->dropSession(reason);
  });
}

void ViewerEngine::reportBrightness(double level, const SessionID& session) {
  queue_->async([self = shared_from_this(), level, session] { self->brightnessInternal(level, session); });
}

// Endpoints -------------------------------------------------------------------------------------

void ViewerEngine::configureInternal(std::vector<WiredAddress> links, bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    stopInternal();
    report(L("Disconnected. Click Connect to listen again."));
    return;
  }
  configuredLinks_ = EndpointPlan::wantedLinks(links);
  // Without links there is nothing to renew, so the timer goes. The refresh at the end still runs
  // once, to retire the endpoints of the previous configuration.
  if (configuredLinks_.empty()) {
    if (maintenanceTimer_) maintenanceTimer_->cancel();
    maintenanceTimer_.reset();
  } else if (!maintenanceTimer_) {
    // A timer that already runs is left alone, so repeated calls do not put off its next tick. The
    // handler holds the engine weakly because the engine owns the timer, and a strong reference
    // would keep both alive forever.
    std::weak_ptr<ViewerEngine> weak = weak_from_this();
    maintenanceTimer_ = platform::DispatchTimer::create(queue_, [weak] {
      auto self = weak.lock();
      if (self && self->enabled_) self->refreshEndpoints();
    });
    maintenanceTimer_->schedule(maintenanceInterval, maintenanceInterval, maintenanceLeeway);
  }
  refreshEndpoints();
}

// Takes a snapshot of the endpoints, lets EndpointPlan decide, and carries the plan out:
// retirements first, then the end of a session whose link is gone, then new endpoints. It runs
// after each enabled configure, on the timer's ticks and whenever a retired listener has finished
// closing.
void ViewerEngine::refreshEndpoints() {
  std::vector<EndpointPlan::Existing> existing;
  for (const auto& [id, endpoint] : endpoints_) {
    existing.push_back({id, endpoint->createdAt, endpoint->discovery->isClosed()});
  }
  const EndpointPlan plan = EndpointPlan::make(existing, configuredLinks_, retiringEndpoints_, activeLinkID_, clock_());
  for (const auto& id : plan.retire) removeEndpoint(id);
  // Retiring the session's own endpoint has already dropped the session and cleared activeLinkID_;
  // the second condition keeps it from being dropped and reported twice.
  if (plan.sessionLinkGone && activeLinkID_) dropSession(cableChanged);
  for (const auto& link : plan.create) {
    // Looks at the tables again because the retirements above changed them after the plan was
    // made.
    if (!endpoints_.contains(link.id()) && !retiringEndpoints_.contains(link.id())) makeEndpoint(link);
  }
  if (configuredLinks_.empty()) {
    report(L("Waiting for the cable from your Mac: USB-C on your Mac, USB-A or USB-C (Thunderbolt) on this iMac."));
  }
  listening();
}

void ViewerEngine::makeEndpoint(const WiredAddress& link) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->link = link;
  try {
    endpoint->listener = CableListener::create(link, sessionPort);
    endpoint->discovery = CableDiscoverySocket::create(link, true, queue_, CableDiscoveryPacket::port);
  } catch (const std::exception& error) {
    // The listener exists here if it was the discovery socket that failed. It is cancelled because
    // the endpoint never enters the table, where removeEndpoint could find it; a later refresh
    // tries the link again.
    if (endpoint->listener) endpoint->listener->cancel();
    report(describe(error));
    return;
  }
  endpoint->createdAt = clock_();
  // Entered before the listener starts, since listenerState and admit turn away an endpoint that
  // is not in the table.
  endpoints_[link.id()] = endpoint;

  std::weak_ptr<ViewerEngine> weakSelf = weak_from_this();
  // The endpoint owns its listener and socket, and these own the handlers. A strong reference in a
  // handler would close the circle and the endpoint would never be freed.
  std::weak_ptr<Endpoint> weakEndpoint = endpoint;
  endpoint->listener->setStateUpdateHandler([weakSelf, weakEndpoint](CableState state) {
    auto self = weakSelf.lock();
    auto endpoint = weakEndpoint.lock();
    if (self && endpoint) self->listenerState(endpoint, state);
  });
  endpoint->listener->setNewConnectionHandler([weakSelf, weakEndpoint](std::shared_ptr<CableConnection> connection) {
    auto self = weakSelf.lock();
    auto endpoint = weakEndpoint.lock();
    if (!self || !endpoint) return connection->cancel();
    self->admit(endpoint, std::move(connection));
  });
  endpoint->discovery->setOnDatagram([weakSelf, weakEndpoint](Bytes payload, std::string sender, std::uint16_t port) {
    auto self = weakSelf.lock();
    auto endpoint = weakEndpoint.lock();
    if (self && endpoint) self->answerDiscovery(endpoint, payload, sender, port);
  });
  endpoint->discovery->setOnError([weakSelf, weakEndpoint](std::string text) {
    auto self = weakSelf.lock();
    auto endpoint = weakEndpoint.lock();
    if (self && endpoint && self->isCurrent(endpoint)) self->report(text);
  });
  endpoint->listener->start(queue_);
}

void ViewerEngine::removeEndpoint(const std::string& id) {
  auto found = endpoints_.find(id);
  if (found == endpoints_.end()) return;
  auto endpoint = std::move(found->second);
  endpoints_.erase(found);
  // While the link's identifier stands here, no refresh makes an endpoint for it, because the
  // closing listener may still hold the port. The listener's cancel completion below takes it out
  // again.
  retiringEndpoints_.insert(id);
  endpoint->listener->setStateUpdateHandler({});
  endpoint->listener->setNewConnectionHandler({});
  std::weak_ptr<ViewerEngine> weak = weak_from_this();
  // The link is made again once its port is free, not at the next tick.
  endpoint->listener->cancel([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    self->retiringEndpoints_.erase(id);
    if (self->enabled_) self->refreshEndpoints();
  });
  endpoint->discovery->cancel();
  // This method can run inside a handler of this very listener, by way of listenerState, so the
  // endpoint is kept until a later job on the queue.
  release(std::move(endpoint));
  // A session does not outlive the endpoint of its link, whatever the reason for the removal: a
  // failed listener, a changed configuration or a stop.
  if (activeLinkID_ == id) dropSession(cableChanged);
}

bool ViewerEngine::isCurrent(const std::shared_ptr<Endpoint>& endpoint) const {
  auto found = endpoints_.find(endpoint->link.id());
  // Compares the object and not just the link, because a renewed endpoint has the same identifier.
  // A late event of the old one must not act on its successor.
  return found != endpoints_.end() && found->second == endpoint;
}

void ViewerEngine::listenerState(const std::shared_ptr<Endpoint>& endpoint, const CableState& state) {
  if (!isCurrent(endpoint)) return;
  // A listener that reports any state but ready is given up at once, and the link is made anew
  // after it has closed. The status text is empty when the state carries no error.
  if (!state.isReady()) {
    removeEndpoint(endpoint->link.id());
    report(state.error() ? state.error()->errorDescription() : std::string());
    listening();
    return;
  }
  // Said only without a session, whose own status would otherwise be overwritten when another
  // link's listener becomes ready.
  if (!peer_) report(L("Cable connected. Open Olvani on your Mac; it connects by itself."));
}

void ViewerEngine::admit(const std::shared_ptr<Endpoint>& endpoint, std::shared_ptr<CableConnection> connection) {
  if (!enabled_ || !isCurrent(endpoint)) return connection->cancel();
  const std::optional<double> silence = sessionSilence();
  switch (Admission::decide(connection->remoteAddress(), endpoint->link.address, silence)) {
    case Admission::Decision::cancel:
      connection->cancel();
      return;
    case Admission::Decision::refuse:
      // Refuse and replace are decided only when there is a session, so the silence holds a value
      // in both cases and can be read without a check.
      Trace::shared().note(formatted("refused a new connection: the current one was heard %.1f s ago", *silence));
      connection->cancel();
      return;
    case Admission::Decision::replace:
      Trace::shared().note(formatted("replacing a connection silent for %.1f s with a new one", *silence));
      // The old session has to end before accept, which overwrites the peer and the session's
      // identifier without closing or reporting anything.
      dropSession(Peer::silentReason());
      accept(std::move(connection), endpoint->link);
      return;
    case Admission::Decision::accept:
      accept(std::move(connection), endpoint->link);
      return;
  }
}

void ViewerEngine::answerDiscovery(const std::shared_ptr<Endpoint>& endpoint, const Bytes& payload,
                                   const std::string& sender, std::uint16_t port) {
  if (!enabled_ || !isCurrent(endpoint)) return;
  const std::optional<double> silence = sessionSilence();
  if (!Admission::sessionGivesWay(silence)) {
    // No probe is answered while a session is heard from: the socket rests, so a flood costs the
    // session's queue one read per pause instead of its thread. Otherwise probes are read here a
    // turn at a time, the session's jobs in between, rather than on a queue of their own: each
    // answer weighs this queue's state (the session's silence, the endpoint, the senders
    // answered lately), which another queue would have to ask for once per probe, bringing the
    // flood back here.
    endpoint->discovery->rest();
    return;
  }
  const std::uint64_t now = clock_();
  // The same clock reading serves the decision and the record below, so the pause is measured from
  // one answer to the next.
  auto answer =
      DiscoveryGate::answer(payload, sender, endpoint->link.address, silence, endpoint->replies.last(sender), now);
  if (!answer) return;
  endpoint->replies.answered(sender, now);
  try {
    endpoint->discovery->send(*answer, sender, port);
  } catch (const std::exception& error) {
    // The next refresh replaces the endpoint, whose socket then reports closed.
    endpoint->discovery->cancel();
    report(describe(error));
  }
}

// Sessions --------------------------------------------------------------------------------------

std::optional<double> ViewerEngine::sessionSilence() const {
  // Nothing means that no session runs, which is not the same as a silence of 0: the first lets a
  // connection in, the second has it refused.
  if (!peer_) return std::nullopt;
  return peer_->silentSeconds();
}

void ViewerEngine::accept(std::shared_ptr<CableConnection> connection, const WiredAddress& link) {
  auto peer = Peer::create(std::move(connection), std::nullopt, false, link, queue_, clock_);
  peer->panel = ViewerPanel::current();
  peer->lossless = true;
  peer->pieces = true;
  peer->mixes = true;

  const SessionID session = QUuid::createUuid();
  peer_ = peer;
  sessionID_ = session;
  activeLinkID_ = link.id();
  // Each session gets a new decoder, because frames build on the pictures before them. Frames
  // still queued for an earlier decoder see the flag and are skipped.
  if (decoding_) decoding_->stopped = true;
  decoding_ = std::make_shared<Decoding>();
  acks_.reset();
  Trace::shared().note("a Mac is connecting on " + link.interface);

  std::weak_ptr<ViewerEngine> weakSelf = weak_from_this();
  // The peer stores the handlers set below, so they refer to it weakly; a strong reference would
  // make it own itself.
  std::weak_ptr<Peer> weakPeer = peer;
  peer->onReady = [weakSelf, weakPeer, session] {
    auto self = weakSelf.lock();
    auto peer = weakPeer.lock();
    if (self && peer) self->sessionReady(peer, session);
  };
  peer->onMessage = [weakSelf, weakPeer, session](Message kind, const FrameBuffer& payload) {
    auto self = weakSelf.lock();
    auto peer = weakPeer.lock();
    if (self && peer) self->message(peer, session, kind, payload);
  };
  peer->onClose = [weakSelf, weakPeer](const std::string& reason) {
    auto self = weakSelf.lock();
    auto peer = weakPeer.lock();
    if (self && peer && self->peer_ == peer) self->dropSession(reason);
  };
  report(L("Connecting automatically…"));
  // Started last, when the handlers are in place and the members already describe this session, so
  // that whatever the peer reports is matched to it.
  peer->start();
}

void ViewerEngine::dropSession(const std::string& reason) {
  // The members are emptied before anything else is called, so code reached from here finds no
  // session. Without a session the call is harmless: it notes no ending and calls no onStop, but
  // still reports the reason.
  auto peer = std::move(peer_);
  const auto session = sessionID_;
  peer_.reset();
  sessionID_.reset();
  activeLinkID_.reset();
  if (peer) {
    // Cleared first, so that the peer's closing does not come back here.
    peer->onClose = nullptr;
    peer->close(reason);
    // The call may have come from the peer's own onClose or onMessage, so the peer has to live
    // until that handler has returned.
    release(std::move(peer));
  }
  if (decoding_) decoding_->stopped = true;
  decoding_.reset();
  acks_.reset();
  if (channels_) channels_->stop();
  channels_.reset();
  if (usageTimer_) usageTimer_->cancel();
  usageTimer_.reset();
  if (session) {
    Trace::shared().note("connection ended: " + reason);
    // Called for a session from the moment it was accepted, so a receiver can get onStop for a
    // connection that never became ready and had no onStart.
    if (callbacks_.onStop) callbacks_.onStop(*session);
  }
  report(enabled_ ? reason + " " + L("Waiting for a laptop to reconnect.") : reason);
}

void ViewerEngine::stopInternal() {
  if (maintenanceTimer_) maintenanceTimer_->cancel();
  maintenanceTimer_.reset();
  configuredLinks_.clear();
  // The identifiers are copied first, because removeEndpoint erases from the table and would
  // invalidate the loop's iterator.
  std::vector<std::string> ids;
  for (const auto& [id, endpoint] : endpoints_) ids.push_back(id);
  for (const auto& id : ids) removeEndpoint(id);
  dropSession("Display session ended.");
  if (callbacks_.listeningChanged) callbacks_.listeningChanged(false);
}

// The ready session -----------------------------------------------------------------------------

void ViewerEngine::sessionReady(const std::shared_ptr<Peer>& peer, SessionID session) {
  if (peer_ != peer) return;
  Trace::shared().note("connected to the Mac; waiting for its first picture");
  report(L("Connected. Waiting for the laptop’s first frame…"));
  // Comes before the channels are opened, so the receiver knows the session before a pointer
  // position can arrive under its identifier.
  if (callbacks_.onStart) callbacks_.onStart(session);
  // A channel setup that cannot be sent ends the session at once, and with it its channels.
  if (!openChannels(peer, session, peer->link())) return;
  startUsageReports(peer);
}

bool ViewerEngine::openChannels(const std::shared_ptr<Peer>& peer, SessionID session, const WiredAddress& link) {
  channels_ = std::make_unique<Channels>();
  // Datagrams count only from the Host's own address; without it no receiver can be opened.
  const std::optional<std::string> host = peer->connection()->remoteAddress();

  // Sound: the playback first, then the receiver that feeds it.
  const Bytes soundKey = SecureChannel::randomKey();
  // Stays 0 unless the receiver opens. The setup message is sent in either case, so the Host is
  // told about a missing channel too.
  std::uint16_t soundPort = 0;
  auto playback = makePlayback_();
  if (host && playback) {
    try {
      channels_->audioReceiver = AudioReceiver::create(
          link, *host, soundKey, [playback](const AudioPacket& packet) { playback->receive(packet); });
      channels_->audioPlayback = playback;
      soundPort = channels_->audioReceiver->port();
    } catch (const std::exception&) {
      // The session goes on without sound; the Host learns it from port 0.
      channels_->audioReceiver.reset();
    }
  }
  // A playback that got no receiver, because the Host's address was unknown or the receiver failed
  // to open, is not in Channels, so Channels::stop would not reach it. It is stopped here instead.
  if (playback && !channels_->audioPlayback) playback->stop();
  peer->send(Message::audioSetup, channelSetup(soundPort, soundKey));
  // The send can close the peer, and dropSession then resets channels_, which the pointer part
  // below would go on to use.
  if (peer_ != peer) return false;

  const Bytes pointerKey = SecureChannel::randomKey();
  std::uint16_t pointerPort = 0;
  if (host) {
    try {
      // The handler holds its own copies of the callback and the session's identifier and touches
      // no engine state, so positions reach the callback without a turn on the engine's queue.
      channels_->cursorReceiver = CursorReceiver::create(
          link, *host, pointerKey, [cursor = callbacks_.cursor, session](const CursorPosition& position) {
            if (cursor) cursor(session, position);
          });
      pointerPort = channels_->cursorReceiver->port();
    } catch (const std::exception&) {
      // The session goes on without the pointer; the Host learns it from port 0.
      channels_->cursorReceiver.reset();
    }
  }
  peer->send(Message::cursorSetup, channelSetup(pointerPort, pointerKey));
  return peer_ == peer;
}

void ViewerEngine::startUsageReports(const std::shared_ptr<Peer>& peer) {
  if (usageTimer_) usageTimer_->cancel();
  // One sampler is shared by the ticks of this session, so it can carry what it measured from one
  // tick to the next.
  auto sampler = std::make_shared<SystemUsageSampler>();
  std::weak_ptr<ViewerEngine> weakSelf = weak_from_this();
  std::weak_ptr<Peer> weakPeer = peer;
  usageTimer_ = platform::DispatchTimer::create(queue_, [weakSelf, weakPeer, sampler] {
    auto self = weakSelf.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer || self->peer_ != peer) return;
    if (auto usage = sampler->sample()) peer->send(Message::usage, usage->data());
    // A snapshot the playback keeps: asking never waits for the playback's own queue, so a slow
    // sound server cannot hold up frames and acknowledgements.
    const auto& channels = self->channels_;
    // Looked at only after the usage report is sent: if that send ended the session, channels_ is
    // empty by now.
    if (channels && channels->audioPlayback) {
      if (auto status = channels->audioPlayback->status()) peer->send(Message::audioStatus, status->data());
    }
  });
  usageTimer_->schedule(usageInterval, usageInterval, usageLeeway);
}

void ViewerEngine::message(const std::shared_ptr<Peer>& peer, const SessionID& session, Message kind,
                           const FrameBuffer& payload) {
  // A message of a peer that has been replaced or dropped is ignored, so it can neither reach the
  // callbacks nor close the current session.
  if (peer_ != peer) return;
  switch (kind) {
    case Message::frame:
      frame(peer, session, payload);
      return;
    case Message::brightness: {
      const auto level = BrightnessMessage::level(payload);
      if (!level) return peer->close("Invalid brightness setting.");
      if (callbacks_.brightness) callbacks_.brightness(session, *level);
      return;
    }
    case Message::cursorShape:
      // Both limits are allowed sizes. They are checked before the bytes are copied for the
      // callback, so an oversized image costs no copy.
      if (payload.size() < cursorImageMinimum || payload.size() > cursorImageMaximum) {
        return peer->close("Invalid cursor image.");
      }
      if (callbacks_.cursorShape) callbacks_.cursorShape(session, Bytes(payload.begin(), payload.end()));
      return;
    default:
      // A kind without a case above ends the session instead of being skipped.
      peer->close(unexpectedMessage);
      return;
  }
}

void ViewerEngine::frame(const std::shared_ptr<Peer>& peer, const SessionID& session, FrameBuffer payload) {
  // A third frame would overwrite the buffer of a frame the renderer may still be reading. The
  // rule counts frames as they arrive, so a frame is decoded only while at most one other lies
  // between arrival and acknowledgement: the decoder's slot it writes was let go by the renderer
  // two frames before.
  if (acks_.rendering() >= AckSequencer::maximumOutstanding) return peer->close(unexpectedMessage);
  if (!decoding_) return peer->close("Tile decoder is not ready.");
  if (!callbacks_.render) return peer->close("Renderer is not available.");
  // Cannot fail, since the room was checked above on the same queue. The place is given back when
  // the frame is acknowledged, or by the reset when the session ends.
  acks_.begin();
  std::weak_ptr<ViewerEngine> weakSelf = weak_from_this();
  std::weak_ptr<Peer> weakPeer = peer;
  // The job owns the decoding state but holds the engine and the peer only weakly, so waiting
  // frames do not keep an ended engine or connection alive.
  decodes_->async([weakSelf, weakPeer, session, decoding = decoding_, payload = std::move(payload)]() mutable {
    if (decoding->stopped) return;
    const std::uint64_t decodeStart = platform::uptimeNanoseconds();
    std::optional<TileUpdate> update;
    std::optional<std::string> failure;
    try {
      update.emplace(decoding->decoder.decode(payload));
    } catch (const std::exception& error) {
      // Frames behind this one would decode against a picture that lacks it.
      decoding->stopped = true;
      failure = describe(error);
    }
    const std::uint64_t decodeNanoseconds = platform::uptimeNanoseconds() - decodeStart;
    // The packet's buffer goes back to the connection's pool now, not once the engine gets to it.
    payload = {};
    // Locked only after decoding, as the engine may have gone in the meantime. Failure and picture
    // both travel back to the engine's queue, where the peer can be closed and compared.
    auto self = weakSelf.lock();
    if (!self) return;
    self->queue_->async([self, weakPeer, session, update = std::move(update), failure = std::move(failure),
                         decodeNanoseconds]() mutable {
      auto peer = weakPeer.lock();
      if (!peer || self->peer_ != peer) return;  // a frame of an ended session
      if (failure) return peer->close(*failure);
      self->decoded(peer, session, std::move(*update), decodeNanoseconds);
    });
  });
}

void ViewerEngine::decoded(const std::shared_ptr<Peer>& peer, const SessionID& session, TileUpdate update,
                           std::uint64_t decodeNanoseconds) {
  // Read now because the update is moved into the render callback at the end.
  const std::uint64_t id = update.id();
  if (id == 1) Trace::shared().note("first picture arrived from the Mac");
  const std::uint64_t renderStart = platform::uptimeNanoseconds();
  std::weak_ptr<ViewerEngine> weakSelf = weak_from_this();
  std::weak_ptr<Peer> weakPeer = peer;
  RenderCompletion completion([weakSelf, weakPeer, id, decodeNanoseconds, renderStart](RenderResult result) {
    auto self = weakSelf.lock();
    if (!self) return;
    // Taken before the hop to the engine's queue, so the time covers the renderer's work and
    // waiting but not the delay of this queue. The completion may be called on any thread, hence
    // the hop.
    const std::uint64_t renderNanoseconds = platform::uptimeNanoseconds() - renderStart;
    self->queue_->async([self, weakPeer, id, decodeNanoseconds, renderNanoseconds, result = std::move(result)] {
      auto peer = weakPeer.lock();
      if (peer) self->frameDrawn(peer, id, decodeNanoseconds, renderNanoseconds, result);
    });
  });
  callbacks_.render(session, std::move(update), std::move(completion));
}

void ViewerEngine::frameDrawn(const std::shared_ptr<Peer>& peer, std::uint64_t id, std::uint64_t decodeNanoseconds,
                              std::uint64_t renderNanoseconds, const RenderResult& result) {
  if (peer_ != peer) return;  // a frame of an ended session
  // A result that holds an error means the frame was not drawn. The session closes without
  // acknowledging it, since the frames after it could never be released in order.
  if (result) {
    Trace::shared().note("could not draw frame " + std::to_string(id) + ": " + result->errorDescription());
    return peer->close(result->errorDescription());
  }
  const auto release = acks_.complete(FrameAcknowledgement(id, decodeNanoseconds, renderNanoseconds));
  // One drawn frame can release none, one or two acknowledgements, as at most two frames are
  // outstanding.
  for (const auto& acknowledgement : release.acknowledgements) {
    // Frame 1 can only be released by its own completion, so the render time at hand is its own:
    // 250'000'000 ns is noted as 0.25 s. The time counts from the handover to the renderer.
    if (acknowledgement.id == 1) {
      Trace::shared().note(formatted("first picture drawn and confirmed to the Mac after %.2f s",
                                     static_cast<double>(renderNanoseconds) / 1e9));
    }
    peer->send(Message::acknowledgement, acknowledgement.data());
  }
  // Comes after the loop, so that the acknowledgement of the last possible frame is still sent
  // before the session closes.
  if (release.exhausted) peer->close("Frame sequence exhausted; reconnect.");
}

void ViewerEngine::brightnessInternal(double level, const SessionID& session) {
  if (sessionID_ == session && peer_) peer_->send(Message::brightness, BrightnessMessage::data(level));
}

// Helpers ---------------------------------------------------------------------------------------

void ViewerEngine::release(std::shared_ptr<void> object) {
  // The empty job does nothing but own the object. The object therefore lives at least until the
  // queue reaches this job, after the call that is now using it has finished.
  queue_->async([object = std::move(object)] {});
}

void ViewerEngine::report(const std::string& text) const {
  if (callbacks_.status) callbacks_.status(text);
}

void ViewerEngine::listening() const {
  // One endpoint is enough to count as listening; links whose listeners are still closing are not
  // in the table and do not count.
  if (callbacks_.listeningChanged) callbacks_.listeningChanged(!endpoints_.empty());
}

}  // namespace olvani
