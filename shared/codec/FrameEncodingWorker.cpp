/*
 * Ties a worker to its owner's queue and gives it a queue of its own for the jobs.
 */
#include "shared/codec/FrameEncodingWorker.h"

namespace olvani {

FrameEncodingWorker::FrameEncodingWorker(std::shared_ptr<platform::DispatchQueue> owner)
    : owner_(std::move(owner)), worker_(platform::DispatchQueue::create("olvani.encode")) {}

std::shared_ptr<FrameEncodingWorker> FrameEncodingWorker::create(std::shared_ptr<platform::DispatchQueue> owner) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<FrameEncodingWorker>(new FrameEncodingWorker(std::move(owner)));
}

}  // namespace olvani
