// The Viewer's network side: listening endpoints on the cable links, the one Host session, its
// frames and acknowledgements, and its side channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/Uptime.h"
#include "shared/channels/CursorPosition.h"
#include "shared/codec/DesktopDecoder.h"
#include "shared/codec/TileUpdate.h"
#include "shared/foundation/Bytes.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/CableConnection.h"
#include "shared/link/CableDiscoveryPacket.h"
#include "shared/link/Message.h"
#include "shared/link/Peer.h"
#include "shared/link/WiredAddress.h"
#include "viewer/engine/AckSequencer.h"
#include "viewer/engine/SessionID.h"

namespace olvani {

class AudioPlayback;
class CableDiscoverySocket;
class CableListener;

// The renderer's report on one frame: nothing when the frame was drawn and the GPU is done with
// its storage, or the failure (its message is the session's close reason).
using RenderResult = std::optional<CorvelError>;

// The completion handed out with each frame: `completion(std::nullopt)` once the frame is drawn,
// `completion(CorvelError("…"))` when it cannot be. Copies share one state: the first call
// counts, later calls do nothing. May be called on any thread; it only notes the time and hops
// to the engine's queue.
class RenderCompletion {
 public:
  explicit RenderCompletion(std::function<void(RenderResult)> body);
  void operator()(RenderResult result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One engine per run, made by the view model at start-up.
//
// Threads. The engine does all of its work on its own serial queue "olvani.viewer": the entry
// points below return at once and queue their work there, and every callback except `cursor` is
// called there. Objects of the link layer (listeners, discovery sockets, the session's `Peer`)
// are made with that queue and call back on it. The handlers the engine installs on them hold
// it weakly and act only while the object that calls is still the one the engine holds, so
// a late call of a replaced endpoint or an ended session does nothing.
//
// Endpoints. For every link-local cable link given to `configure` (at most 16) the engine keeps
// a TCP listener on port 51985 and a discovery socket on UDP port 51986. While no session runs,
// each endpoint is renewed about every two seconds (see EndpointPlan), so its sockets never go
// stale. Discovery probes are answered at most once per 100 ms per endpoint and only while no
// session is heard from (see DiscoveryGate).
//
// Sessions. At most one Host session at a time (see Admission): a connection from the link's
// own address, another address family or a routable address is dropped; a second Host is
// refused while the session was heard within the last 5 s and replaces it after that.
//
// Frames. At most two frames lie between arrival and acknowledgement: a third ends the session
// as it arrives. Each frame is decoded on a serial queue of the engine's own ("olvani.viewer.
// decode"), one at a time and in arrival order, and handed to `render` with a completion from
// the engine's queue; that queue never waits on a decode, so acknowledgements, control
// messages, discovery and status go on while a frame decodes. Frames are acknowledged strictly
// in frame-id order with their decode and render times, whatever order their drawings finish in.
class ViewerEngine : public std::enable_shared_from_this<ViewerEngine> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;

  // The endpoints' ports: the session listener and the discovery socket.
  static constexpr std::uint16_t sessionPort = Peer::port;
  static constexpr std::uint16_t discoveryPort = CableDiscoveryPacket::port;
  // The maintenance tick that renews endpoints, and its leeway.
  static constexpr std::chrono::milliseconds maintenanceInterval{2000};
  static constexpr std::chrono::milliseconds maintenanceLeeway{100};
  // The usage report's period and leeway.
  static constexpr std::chrono::milliseconds usageInterval{2000};
  static constexpr std::chrono::milliseconds usageLeeway{200};
  // The pointer-image payload sizes taken from the Host.
  static constexpr std::size_t cursorImageMinimum = 17;
  static constexpr std::size_t cursorImageMaximum = 65'552;
  // The channel-setup payload: the receiver's UDP port (0: none) and the channel's key.
  static constexpr std::size_t channelSetupSize = 34;

  // What the engine tells its owner. Fixed at construction (every field may be empty: an empty
  // callback is not called). All are called on the engine's queue except `cursor`; a handler
  // that needs the main thread hops there itself, and must never block on the main thread.
  struct Callbacks {
    // The status line for the user: texts such as "Connecting automatically…", "Cable
    // connected. Open Olvani on your Mac; it connects by itself." and "<close reason> Waiting for
    // a laptop to reconnect.", or a socket failure's own text.
    std::function<void(const std::string&)> status;
    // Whether at least one endpoint exists, after every refresh, failure and stop.
    std::function<void(bool)> listeningChanged;
    // A session became ready (the hello exchange is complete); called before its side channels
    // open and before its first frame.
    std::function<void(const SessionID&)> onStart;
    // That session ended, for whatever reason; called once per session that was accepted,
    // ready or not. Nothing of the session is called after it, except a `cursor` call already
    // under way on the pointer queue.
    std::function<void(const SessionID&)> onStop;
    // One decoded frame. The update's storage is the decoder's own buffer and is rewritten two
    // frames later, which the engine allows only after this frame's completion: draw from it
    // in place, then call the completion exactly once (success once the GPU has finished with
    // the storage, or the failure). A frame of an ended session may still be completed; the
    // engine ignores it.
    std::function<void(const SessionID&, TileUpdate, RenderCompletion)> render;
    // The Host's pointer position, on the pointer receiver's own queue (never the engine's).
    // Read once when a session becomes ready and kept by that session's receiver.
    std::function<void(const SessionID&, const CursorPosition&)> cursor;
    // The Host's pointer image payload (17 to 65,552 bytes), unchanged.
    std::function<void(const SessionID&, const Bytes&)> cursorShape;
    // The Host's display brightness, 0 to 1.
    std::function<void(const SessionID&, double)> brightness;
  };

  struct Options {
    // The uptime source of the endpoint, discovery and silence rules (tests move time by hand).
    // Decode and render times are always measured on the system's uptime.
    platform::UptimeSource clock = platform::systemUptime();
    // Makes each session's sound playback: on the sound server by default (which needs the
    // application's Qt objects); tests give one with outputs of their own.
    std::function<std::shared_ptr<AudioPlayback>()> makePlayback;
    // The serial queue frames are decoded on: one of the engine's own by default; tests give one
    // they can hold up, standing for a long decode.
    Queue decodes;
  };

  static std::shared_ptr<ViewerEngine> create(Callbacks callbacks);
  static std::shared_ptr<ViewerEngine> create(Callbacks callbacks, Options options);
  // Cancels the timers. Sockets close as their owners let go of them.
  ~ViewerEngine();
  ViewerEngine(const ViewerEngine&) = delete;
  ViewerEngine& operator=(const ViewerEngine&) = delete;

  // Entry points: any thread; each returns at once and runs on the engine's queue, holding the
  // engine until it has run.

  // The cable links to serve and whether to listen. Links that are not link-local are ignored,
  // and only the first 16 are served. With enabled false, everything stops as in `stop`, and
  // the status becomes "Disconnected. Click Connect to listen again.".
  void configure(std::vector<WiredAddress> links, bool enabled);
  // Stops listening and ends the session; `completion` then runs on the main queue.
  void stop(std::function<void()> completion = {});
  // Ends the session with `reason` if `session` is still the current one.
  void disconnect(const SessionID& session, std::string reason);
  // Sends this computer's display brightness (0 to 1) to the Host if `session` is current.
  void reportBrightness(double level, const SessionID& session);

  const Queue& queue() const noexcept { return queue_; }

  struct Private {};
  ViewerEngine(Private, Callbacks callbacks, Options options);

 private:
  struct Endpoint;
  struct Channels;
  struct Decoding;

  // Endpoints and sessions.
  void configureInternal(std::vector<WiredAddress> links, bool enabled);
  void refreshEndpoints();
  void makeEndpoint(const WiredAddress& link);
  void removeEndpoint(const std::string& id);
  bool isCurrent(const std::shared_ptr<Endpoint>& endpoint) const;
  void listenerState(const std::shared_ptr<Endpoint>& endpoint, const CableState& state);
  void admit(const std::shared_ptr<Endpoint>& endpoint, std::shared_ptr<CableConnection> connection);
  void answerDiscovery(const std::shared_ptr<Endpoint>& endpoint, const Bytes& payload, const std::string& sender,
                       std::uint16_t port);
  void accept(std::shared_ptr<CableConnection> connection, const WiredAddress& link);
  void dropSession(const std::string& reason);
  void stopInternal();
  std::optional<double> sessionSilence() const;

  // The ready session.
  // The session identifier is a copy: a send that fails here ends the session, which lets go of
  // the callback that held it.
  void sessionReady(const std::shared_ptr<Peer>& peer, SessionID session);
  // False when the session ended while its channels were announced.
  bool openChannels(const std::shared_ptr<Peer>& peer, SessionID session, const WiredAddress& link);
  void startUsageReports(const std::shared_ptr<Peer>& peer);
  void message(const std::shared_ptr<Peer>& peer, const SessionID& session, Message kind, const FrameBuffer& payload);
  void frame(const std::shared_ptr<Peer>& peer, const SessionID& session, FrameBuffer payload);
  void decoded(const std::shared_ptr<Peer>& peer, const SessionID& session, TileUpdate update,
               std::uint64_t decodeNanoseconds);
  void frameDrawn(const std::shared_ptr<Peer>& peer, std::uint64_t id, std::uint64_t decodeNanoseconds,
                  std::uint64_t renderNanoseconds, const RenderResult& result);
  void brightnessInternal(double level, const SessionID& session);

  // Releases an object later on the queue: the link layer's objects may be the caller of the
  // handler that lets go of them.
  void release(std::shared_ptr<void> object);
  void report(const std::string& text) const;
  void listening() const;

  const Queue queue_;
  const Callbacks callbacks_;
  const platform::UptimeSource clock_;
  const std::function<std::shared_ptr<AudioPlayback>()> makePlayback_;

  std::unique_ptr<Channels> channels_;
  std::shared_ptr<platform::DispatchTimer> usageTimer_;
  std::map<std::string, std::shared_ptr<Endpoint>> endpoints_;
  std::set<std::string> retiringEndpoints_;
  std::vector<WiredAddress> configuredLinks_;
  std::shared_ptr<platform::DispatchTimer> maintenanceTimer_;
  bool enabled_ = false;
  std::shared_ptr<Peer> peer_;
  std::optional<SessionID> sessionID_;
  std::optional<std::string> activeLinkID_;
  // The session's decoder, shared with the decode jobs in flight.
  std::shared_ptr<Decoding> decoding_;
  const Queue decodes_;
  AckSequencer acks_;
};

}  // namespace olvani
