/*
 * Answers questions about the sound server's sinks and sets their volume and mute, turning
 * libpulse's asynchronous calls into blocking ones with a time limit. Each question or write takes
 * calls_ first and the main loop's lock second, then goes through readyLocked, which connects when
 * needed. The callbacks run on the loop's thread, leave their results in the device or in a Reply
 * on the caller's stack, and signal the loop to wake the caller. Change notices keep defaultSink_
 * fresh between calls, so questions about the default sink are answered from memory.
 */
#include "viewer/audio/PulseAudioDevice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace olvani {

namespace {

// Bounds of each wait for the server, in microseconds: a server that hangs must not hold the
// playback's queue for long.
constexpr pa_usec_t connectTimeout = 2'000'000;
// Applies to each request separately. A write to a sink other than the default on a new connection
// can take about 5 s: 2 to connect, then 1 each for the first reading, the lookup and the write.
constexpr pa_usec_t replyTimeout = 1'000'000;
// A lost or missing server is looked for again at most this often.
constexpr std::uint64_t retryNanoseconds = 1'000'000'000;

// Holds the main loop's lock for a scope, so early returns release it. pa_threaded_mainloop_wait
// gives the lock up while it sleeps, which lets the callbacks run during a wait.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

// A copy of the figures wanted from a pa_sink_info, which belongs to libpulse and is valid only
// during the callback.
struct PulseAudioDevice::Sink {
  std::string name;
  pa_cvolume volume{};
  std::uint8_t channels = 0;
  bool muted = false;
  std::optional<std::uint32_t> latencyFrames;
  std::uint32_t rate = 0;

  static Sink from(const pa_sink_info& info) {
    Sink sink;
    sink.name = info.name ? info.name : "";
    sink.volume = info.volume;
    sink.channels = info.channel_map.channels;
    sink.muted = info.mute != 0;
    sink.rate = info.sample_spec.rate;
    // The latency the sink runs at for its streams, ours among them; the measured one swings
    // with the sink's scheduling (a sink that renders ahead reports seconds).
    const pa_usec_t latency = info.configured_latency > 0 ? info.configured_latency : info.latency;
    // Microseconds become frames at the sink's own rate: 20,000 us at 48,000 Hz is 20,000 * 48,000
    // / 1,000,000 = 960 frames. Without the latency flag or a rate the value stays absent, which
    // differs from a latency of zero.
    if ((info.flags & PA_SINK_LATENCY) && sink.rate > 0) {
      sink.latencyFrames = static_cast<std::uint32_t>(latency * sink.rate / PA_USEC_PER_SEC);
    }
    return sink;
  }
};

// libpulse's callbacks. They run on the main loop's thread with its lock held.
struct PulseAudioDevice::Callbacks {
  // Lives on the waiting caller's stack, so its operation must have ended or been cancelled before
  // that caller returns. The initial values mean failure, so a time-out needs no handling of its
  // own.
  struct Reply {
    explicit Reply(PulseAudioDevice* device) : device(device) {}
    PulseAudioDevice* device;
    std::optional<Sink> sink;
    bool success = false;
  };
  struct Timer {
    explicit Timer(PulseAudioDevice* device) : device(device) {}
    PulseAudioDevice* device;
    bool expired = false;
  };

  static void signal(PulseAudioDevice* device) { pa_threaded_mainloop_signal(device->loop_, 0); }

  static void state(pa_context* context, void* data) {
    auto* device = static_cast<PulseAudioDevice*>(data);
    // Only a failed or ended connection gets here; the states on the way to ready count as good.
    // The context is just marked, because a caller may be waiting on it; the next readyLocked
    // drops it.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      device->failed_ = true;
      device->defaultSink_.reset();
    }
    signal(device);
  }

  // The server facility covers a change of the default sink. The sink's index is not compared, so
  // a change to any sink reads the default one again.
  static void event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      refresh(context, static_cast<PulseAudioDevice*>(data));
    }
  }

  // Reads the default sink's name, then its figures.
  static void refresh(pa_context* context, PulseAudioDevice* device) {
    if (pa_operation* operation = pa_context_get_server_info(context, serverInfo, device)) {
      pa_operation_unref(operation);
    }
  }

  // Counts finished refreshes, with or without a sink found; connectLocked waits for the first.
  static void refreshed(PulseAudioDevice* device) {
    ++device->refreshes_;
    signal(device);
  }

  static void serverInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* device = static_cast<PulseAudioDevice*>(data);
    pa_operation* operation = nullptr;
    if (info && info->default_sink_name) {
      operation = pa_context_get_sink_info_by_name(context, info->default_sink_name, defaultSinkInfo, device);
    }
    if (operation) {
      pa_operation_unref(operation);
    } else {
      // There is no default sink, or the second request could not be sent. The refresh ends here
      // and still has to be counted, or connectLocked would wait out its time-out.
      device->defaultSink_.reset();
      refreshed(device);
    }
  }

  // libpulse calls this with `last` at 0 for the sink, then once more with a positive value at the
  // end of the list, or a negative one on an error. Only that closing call counts the refresh, so
  // a waiter finds the figures already stored.
  static void defaultSinkInfo(pa_context*, const pa_sink_info* info, int last, void* data) {
    auto* device = static_cast<PulseAudioDevice*>(data);
    if (last < 0) device->defaultSink_.reset();  // the default names no sink
    if (last == 0 && info) device->defaultSink_ = std::make_unique<Sink>(Sink::from(*info));
    if (last != 0) refreshed(device);
  }

  static void sinkInfo(pa_context*, const pa_sink_info* info, int last, void* data) {
    auto* reply = static_cast<Reply*>(data);
    if (last == 0 && info) reply->sink = Sink::from(*info);
    signal(reply->device);
  }

  static void success(pa_context*, int ok, void* data) {
    auto* reply = static_cast<Reply*>(data);
    reply->success = ok != 0;
    signal(reply->device);
  }

  // Also wakes the waiter when an operation is cancelled by a lost connection, where no result
  // callback comes.
  static void operationState(pa_operation*, void* data) { signal(static_cast<PulseAudioDevice*>(data)); }

  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* timer = static_cast<Timer*>(data);
    timer->expired = true;
    signal(timer->device);
  }
};

std::shared_ptr<PulseAudioDevice> PulseAudioDevice::shared() {
  // Lives for the whole process: playback queues may still call it while the process exits.
  static auto* instance = new std::shared_ptr<PulseAudioDevice>(std::make_shared<PulseAudioDevice>());
  return *instance;
}

PulseAudioDevice::PulseAudioDevice() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_) {
    pa_threaded_mainloop_set_name(loop_, "olvani.audio.device");
    // Without a running loop, loop_ stays null and the public calls answer absent or false. No
    // connection is made here; the first call makes it.
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
}

PulseAudioDevice::~PulseAudioDevice() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    dropContextLocked();
  }
  // Must run without the loop's lock: stopping waits for the loop's thread, which needs that lock
  // to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Sleeps until `done` holds or the time is up. The signal is shared by all callbacks, so each
// wake-up checks the condition again. The last check decides, so a result that arrives together
// with the time-out still counts.
template <typename Predicate>
bool PulseAudioDevice::waitLocked(Predicate done, std::uint64_t microseconds) {
  Callbacks::Timer timer(this);
  pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + microseconds, Callbacks::timeout, &timer);
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
  // Freed before `timer` goes out of scope, since the event holds a pointer to it.
  if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

void PulseAudioDevice::dropContextLocked() {
  if (!context_) return;
  // The callbacks go first: disconnecting changes the state, which would otherwise call back into
  // the device in the middle of the drop.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  defaultSink_.reset();
  failed_ = false;
}

// Uses the live connection, or replaces a lost one if the pause has passed. After an attempt that
// ends at uptime 5.0 s, calls before 6.0 s fail at once when there is no connection. nextAttempt_
// starts at 0, so the first call does not wait.
bool PulseAudioDevice::readyLocked() {
  if (context_ && !failed_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  dropContextLocked();
  if (platform::uptimeNanoseconds() < nextAttempt_) return false;
  const bool ready = connectLocked();
  // Timed from the attempt's end: one that waited out its time-outs for a server that hangs
  // must not be followed by the next at once, or the caller would do nothing but wait.
  nextAttempt_ = platform::uptimeNanoseconds() + retryNanoseconds;
  return ready;
}

bool PulseAudioDevice::connectLocked() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Olvani");
  if (!context_) return false;
  refreshes_ = 0;
  pa_context_set_state_callback(context_, Callbacks::state, this);
  // Never start a server of our own: without one, there is no device.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContextLocked();
    return false;
  }
  waitLocked([&] { return failed_ || pa_context_get_state(context_) == PA_CONTEXT_READY; }, connectTimeout);
  if (failed_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    dropContextLocked();
    return false;
  }
  // Subscribed before the first reading, so a change between the two brings a notice and is not
  // missed.
  pa_context_set_subscribe_callback(context_, Callbacks::event, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* operation = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(operation);
  Callbacks::refresh(context_, this);
  waitLocked([&] { return failed_ || refreshes_ > 0; }, replyTimeout);
  // A first reading that times out is no failure: the connection is kept, and defaultSink_ stays
  // absent until a refresh completes.
  return !failed_;
}

namespace {

// Waits for one operation of the server; cancels it when the time runs out, so its callback
// never writes into a reply that is gone.
template <typename Wait>
void finish(pa_operation* operation, Wait wait) {
  // Watches the operation and not the reply, because a cancelled operation ends without filling
  // the reply.
  wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
}

}  // namespace

std::optional<PulseAudioDevice::Sink> PulseAudioDevice::sinkLocked(const std::string& name) {
  if (!readyLocked()) return std::nullopt;
  // Returned as a copy, because a later wait releases the lock and a refresh may then replace
  // defaultSink_.
  if (defaultSink_ && defaultSink_->name == name) return *defaultSink_;
  Callbacks::Reply reply(this);
  pa_operation* operation = pa_context_get_sink_info_by_name(context_, name.c_str(), Callbacks::sinkInfo, &reply);
  if (!operation) return std::nullopt;
  pa_operation_set_state_callback(operation, Callbacks::operationState, this);
  finish(operation, [&](auto done) { waitLocked(done, replyTimeout); });
  return reply.sink;
}

std::optional<std::string> PulseAudioDevice::defaultOutput() {
  if (!loop_) return std::nullopt;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  if (!readyLocked() || !defaultSink_) return std::nullopt;
  return defaultSink_->name;
}

std::optional<float> PulseAudioDevice::volume(const std::string& device) {
  if (!loop_) return std::nullopt;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  const auto sink = sinkLocked(device);
  if (!sink || !pa_cvolume_valid(&sink->volume)) return std::nullopt;
  // The loudest channel stands for the sink: channels at 65,536 and 32,768 give 65,536 / 65,536 =
  // 1.0. An amplified sink gives more than 1.
  return static_cast<float>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM;
}

std::optional<bool> PulseAudioDevice::volumeSettable(const std::string& device) {
  if (!loop_) return std::nullopt;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  // The server takes a volume for every sink: in the hardware where it can, in its own mixing
  // where it cannot.
  if (!sinkLocked(device)) return std::nullopt;
  return true;
}

bool PulseAudioDevice::setVolume(const std::string& device, float volume) {
  if (!loop_ || !std::isfinite(volume)) return false;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  const auto sink = sinkLocked(device);
  if (!sink || sink->channels == 0) return false;
  pa_cvolume levels = sink->volume;
  // With no usable levels to scale, the channels start out equal.
  if (!pa_cvolume_valid(&levels) || levels.channels != sink->channels) {
    pa_cvolume_set(&levels, sink->channels, PA_VOLUME_NORM);
  }
  // A volume of 0.5 becomes 32,768, and a negative one becomes 0. Scaling then sets the loudest
  // channel to that value, so 65,536 and 32,768 become 32,768 and 16,384.
  const double scaled =
      std::clamp(std::round(static_cast<double>(volume) * PA_VOLUME_NORM), 0.0, static_cast<double>(PA_VOLUME_MAX));
  // Scaling keeps the balance between the channels as the user set it.
  pa_cvolume_scale(&levels, static_cast<pa_volume_t>(scaled));
  Callbacks::Reply reply(this);
  pa_operation* operation =
      pa_context_set_sink_volume_by_name(context_, device.c_str(), &levels, Callbacks::success, &reply);
  if (!operation) return false;
  pa_operation_set_state_callback(operation, Callbacks::operationState, this);
  finish(operation, [&](auto done) { waitLocked(done, replyTimeout); });
  // Updates the kept figures without waiting for the change notice, so a volume read straight
  // after the write sees the new value. The name is compared again because the default may have
  // changed during the wait.
  if (reply.success && defaultSink_ && defaultSink_->name == device) defaultSink_->volume = levels;
  return reply.success;
}

std::optional<bool> PulseAudioDevice::muted(const std::string& device) {
  if (!loop_) return std::nullopt;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  const auto sink = sinkLocked(device);
  if (!sink) return std::nullopt;
  return sink->muted;
}

std::optional<bool> PulseAudioDevice::muteSettable(const std::string& device) {
  if (!loop_) return std::nullopt;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  if (!sinkLocked(device)) return std::nullopt;
  return true;
}

bool PulseAudioDevice::setMuted(const std::string& device, bool muted) {
  if (!loop_) return false;
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  // Connects if needed and makes sure the sink exists; context_ can be used after this.
  if (!sinkLocked(device)) return false;
  Callbacks::Reply reply(this);
  pa_operation* operation =
      pa_context_set_sink_mute_by_name(context_, device.c_str(), muted ? 1 : 0, Callbacks::success, &reply);
  if (!operation) return false;
  pa_operation_set_state_callback(operation, Callbacks::operationState, this);
  finish(operation, [&](auto done) { waitLocked(done, replyTimeout); });
  if (reply.success && defaultSink_ && defaultSink_->name == device) defaultSink_->muted = muted;
  return reply.success;
}

AudioDevice::Latency PulseAudioDevice::latency(const std::string& device) {
  if (!loop_) return {};
  std::lock_guard calls(calls_);
  LoopLock lock(loop_);
  const auto sink = sinkLocked(device);
  if (!sink) return {};
  Latency latency;
  // Frames count at the sink's rate, so the two belong together: 960 frames at 48,000 Hz are 0.02
  // s.
  latency.frames = sink->latencyFrames;
  if (sink->rate > 0) latency.nominalRate = sink->rate;
  return latency;
}

}  // namespace olvani
