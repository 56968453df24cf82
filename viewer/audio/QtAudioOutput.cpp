#include "viewer/audio/QtAudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <vector>

#include "viewer/audio/PulseAudioDevice.h"

namespace olvani {

namespace {

// Hands the sink what the jitter buffer reads, interleaved. Runs on the output thread, the
// real-time side of the buffer: the scratch blocks are made here, never in readData.
class BufferPull : public QIODevice {
 public:
  BufferPull(std::shared_ptr<AudioJitterBuffer> buffer, QAudioFormat::SampleFormat format, QObject* parent)
      : QIODevice(parent), buffer_(std::move(buffer)), format_(format), left_(block), right_(block) {}

  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 frameBytes = 2 * (format_ == QAudioFormat::Float ? 4 : 2);
    const qint64 frames = maxSize / frameBytes;
    for (qint64 done = 0; done < frames;) {
      const int count = static_cast<int>(std::min<qint64>(frames - done, block));
      buffer_->read(left_.data(), right_.data(), count);
      char* out = data + done * frameBytes;
      if (format_ == QAudioFormat::Float) {
        auto* samples = reinterpret_cast<float*>(out);
        for (int i = 0; i < count; ++i) {
          samples[2 * i] = left_[i];
          samples[2 * i + 1] = right_[i];
        }
      } else {
        auto* samples = reinterpret_cast<qint16*>(out);
        for (int i = 0; i < count; ++i) {
          samples[2 * i] = toInt16(left_[i]);
          samples[2 * i + 1] = toInt16(right_[i]);
        }
      }
      done += count;
    }
    return frames * frameBytes;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  static constexpr int block = 4096;
  static qint16 toInt16(float value) {
    return static_cast<qint16>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
  }

  std::shared_ptr<AudioJitterBuffer> buffer_;
  QAudioFormat::SampleFormat format_;
  std::vector<float> left_;
  std::vector<float> right_;
};

}  // namespace

// The output thread. Jobs run on it one at a time, and the caller waits for each, but only so
// long: Qt's sound server backend can block for good (a sink whose server goes away while it is
// being opened waits for it forever, and a failed write keeps the server connection's lock).
// A job that does not finish in time leaves the thread wedged: no later job is given to it, and
// it is left running when the application ends.
class QtAudioOutput::Thread {
 public:
  Thread() : thread_(new QThread) {
    thread_->setObjectName("olvani.audio.output");
    thread_->start();
    executor_ = new QObject;
    executor_->moveToThread(thread_);
  }
  ~Thread() { finish(); }

  // Runs job on the thread and waits for it; false when it did not run in time, or the thread
  // has finished or is wedged.
  bool run(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (!executor_ || wedged_) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    QMetaObject::invokeMethod(
        executor_,
        [job = std::move(job), done] {
          job();
          done->set_value();
        },
        Qt::QueuedConnection);
    if (finished.wait_for(QtAudioOutput::jobTimeout) == std::future_status::ready) return true;
    wedged_ = true;
    return false;
  }

  void finish() {
    std::lock_guard guard(lock_);
    if (!executor_) return;
    executor_->deleteLater();  // deleted as the thread finishes
    executor_ = nullptr;
    if (wedged_) return;  // it would never finish: the thread and its objects are left as they are
    thread_->quit();
    thread_->wait();
    delete thread_;
  }

 private:
  std::mutex lock_;
  QThread* thread_;
  QObject* executor_ = nullptr;
  bool wedged_ = false;
};

namespace {

std::mutex sharedLock;
std::shared_ptr<QtAudioOutput::Thread> sharedThread;

// Stops the output thread while the application object still exists.
void finishSharedThread() {
  std::shared_ptr<QtAudioOutput::Thread> thread;
  {
    std::lock_guard guard(sharedLock);
    thread = std::move(sharedThread);
  }
  if (thread) thread->finish();
}

std::shared_ptr<QtAudioOutput::Thread> outputThread() {
  std::lock_guard guard(sharedLock);
  if (!sharedThread && QCoreApplication::instance()) {
    sharedThread = std::make_shared<QtAudioOutput::Thread>();
    qAddPostRoutine(finishSharedThread);
  }
  return sharedThread;
}

// What the output thread makes for one stream. Shared with the jobs, which may outlive a wait
// that gave up on them.
struct StreamParts {
  QObject* context = nullptr;  // owns the sink, the pull device and the device watcher
  std::optional<std::uint32_t> bufferFrames;
  bool started = false;

  // On the output thread.
  void open(int rate, std::shared_ptr<AudioJitterBuffer> buffer, std::function<void()> onChange) {
    context = new QObject;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return;
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(2);
    format.setChannelConfig(QAudioFormat::ChannelConfigStereo);
    format.setSampleFormat(QAudioFormat::Float);
    if (!device.isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) return;

    auto* pull = new BufferPull(std::move(buffer), format.sampleFormat(), context);
    pull->open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // no read-ahead: it would add delay
    auto* sink = new QAudioSink(device, format, context);
    sink->setBufferSize(format.bytesForDuration(QtAudioOutput::bufferMilliseconds * 1000));

    auto notified = std::make_shared<std::atomic<bool>>(false);
    auto notify = [notified, onChange = std::move(onChange)] {
      if (!notified->exchange(true) && onChange) onChange();
    };
    QObject::connect(sink, &QAudioSink::stateChanged, context, [sink, notify](QAudio::State state) {
      if (state == QAudio::StoppedState && sink->error() != QAudio::NoError) notify();
    });
    auto* devices = new QMediaDevices(context);
    QObject::connect(devices, &QMediaDevices::audioOutputsChanged, context, [id = device.id(), notify] {
      if (QMediaDevices::defaultAudioOutput().id() != id) notify();
    });

    sink->start(pull);
    if (sink->state() == QAudio::StoppedState || sink->error() != QAudio::NoError) return;
    const int frameBytes = format.bytesPerFrame();
    if (frameBytes > 0 && sink->bufferSize() > 0) {
      bufferFrames = static_cast<std::uint32_t>(sink->bufferSize() / frameBytes);
    }
    started = true;
  }

  // On the output thread.
  void close() {
    if (!context) return;
    // Stopped before anything is deleted: the sink must not pull from a device that is gone.
    if (auto* sink = context->findChild<QAudioSink*>()) sink->stop();
    delete context;
    context = nullptr;
  }
};

class QtStream : public AudioOutput::Stream {
 public:
  QtStream(std::shared_ptr<QtAudioOutput::Thread> thread, std::shared_ptr<StreamParts> parts)
      : thread_(std::move(thread)), parts_(std::move(parts)) {}
  ~QtStream() override {
    thread_->run([parts = parts_] { parts->close(); });
  }

  std::optional<std::uint32_t> bufferFrames() const override { return parts_->bufferFrames; }

 private:
  std::shared_ptr<QtAudioOutput::Thread> thread_;
  std::shared_ptr<StreamParts> parts_;
};

}  // namespace

QtAudioOutput::QtAudioOutput(std::shared_ptr<AudioDevice> devices) : devices_(std::move(devices)) {}

std::shared_ptr<QtAudioOutput> QtAudioOutput::shared() {
  static auto* instance =
      new std::shared_ptr<QtAudioOutput>(std::make_shared<QtAudioOutput>(PulseAudioDevice::shared()));
  return *instance;
}

std::unique_ptr<AudioOutput::Stream> QtAudioOutput::start(int rate, std::shared_ptr<AudioJitterBuffer> buffer,
                                                          std::function<void()> onChange) {
  if (rate <= 0) return nullptr;
  // No sink is opened while the sound server has no output to offer: opening one against a
  // server that is gone is where Qt's backend can block.
  if (devices_ && !devices_->defaultOutput()) return nullptr;
  auto thread = outputThread();
  if (!thread) return nullptr;
  auto parts = std::make_shared<StreamParts>();
  const bool ran = thread->run([parts, rate, buffer = std::move(buffer), onChange = std::move(onChange)]() mutable {
    parts->open(rate, std::move(buffer), std::move(onChange));
  });
  if (!ran) return nullptr;
  auto stream = std::make_unique<QtStream>(thread, parts);
  if (!parts->started) return nullptr;  // the stream closes what was made
  return stream;
}

}  // namespace olvani
