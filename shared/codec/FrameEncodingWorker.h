// Runs one encoding job at a time off its owner's queue and hands the result back on that
// queue, so that the owner stays free while a frame is being encoded.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace olvani {

// What a job produced: its value, or the error it threw.
template <class T>
class JobResult {
 public:
  static JobResult success(T value) { return JobResult(std::move(value), nullptr); }
  static JobResult failure(std::exception_ptr error) { return JobResult(std::nullopt, std::move(error)); }

  bool succeeded() const { return value_.has_value(); }
  // The value; rethrows the job's error when it failed.
  T& value() {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  const std::exception_ptr& error() const { return error_; }

 private:
  JobResult(std::optional<T> value, std::exception_ptr error) : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<T> value_;
  std::exception_ptr error_;
};

class FrameEncodingWorker : public std::enable_shared_from_this<FrameEncodingWorker> {
 public:
  // A worker whose completions run on `owner`; its own queue is "olvani.encode".
  static std::shared_ptr<FrameEncodingWorker> create(std::shared_ptr<platform::DispatchQueue> owner);

  // True from an accepted submission until just before that job's completion runs.
  bool isBusy() const { return busy_.load(); }

  // Called on the owner queue (anywhere else stops the process). Returns false, dropping the
  // job and the completion unrun, while a job is running; otherwise runs the job once on the
  // worker queue and then the completion once on the owner queue, with `isBusy` already false
  // so that the completion may submit the next job. The worker lives until then even if its
  // creator lets go of it.
  template <class Job, class Completion>
  bool submit(Job job, Completion completion) {
    using T = std::invoke_result_t<Job&>;
    owner_->require("FrameEncodingWorker.submit");
    if (busy_.load()) return false;
    busy_.store(true);
    worker_->async([self = shared_from_this(), job = std::move(job), completion = std::move(completion)]() mutable {
      std::optional<JobResult<T>> result;
      try {
        result.emplace(JobResult<T>::success(job()));
      } catch (...) {
        result.emplace(JobResult<T>::failure(std::current_exception()));
      }
      self->owner_->async([self, result = std::move(*result), completion = std::move(completion)]() mutable {
        self->busy_.store(false);
        completion(result);
      });
    });
    return true;
  }

 private:
  explicit FrameEncodingWorker(std::shared_ptr<platform::DispatchQueue> owner);

  std::shared_ptr<platform::DispatchQueue> owner_;
  std::shared_ptr<platform::DispatchQueue> worker_;
  std::atomic<bool> busy_{false};
};

}  // namespace olvani
