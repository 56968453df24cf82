#include "shared/channels/DatagramReception.h"

#include <algorithm>

#include "shared/foundation/CorvelError.h"

namespace olvani {

std::unique_ptr<DatagramReception> DatagramReception::open(const WiredAddress& link,
                                                           std::shared_ptr<platform::DispatchQueue> queue,
                                                           const std::string& openFailure,
                                                           const std::string& bindFailure) {
  auto socket = openDatagramSocket(link, openFailure);
  // The index the socket is bound to, read back from the socket itself rather than looked up
  // by name: a receiver comparing arrivals with index 0 could never read a datagram.
  const int index = wq_socket_bound_index(socket->fd);
  const int port = wq_socket_local_port(socket->fd);
  if (index <= 0 || port <= 0) throw CorvelError(bindFailure);
  return std::make_unique<DatagramReception>(Private{}, std::move(queue), std::move(socket),
                                             static_cast<unsigned>(index), static_cast<std::uint16_t>(port));
}

DatagramReception::DatagramReception(Private, std::shared_ptr<platform::DispatchQueue> queue,
                                     std::shared_ptr<DiscoveryHandle> socket, unsigned index, std::uint16_t port)
    : queue_(std::move(queue)), socket_(std::move(socket)), index_(index), port_(port) {}

DatagramReception::~DatagramReception() {
  if (source_) source_->cancel();
}

void DatagramReception::start(std::function<void()> onReadable) {
  queue_->sync([&] {
    source_ = platform::ReadSource::create(socket_->fd, queue_, std::move(onReadable),
                                           [socket = socket_] {});  // keeps the descriptor open meanwhile
  });
}

void DatagramReception::stop() {
  stopped_ = true;
  if (source_) {
    source_->cancel();
    source_.reset();
  }
}

void DatagramReception::settle(BatchEnd end) {
  switch (end) {
    case BatchEnd::failed:
      stop();
      return;
    case BatchEnd::starved:
      // Passes, as the listener's accept failures do: a session keeps its channel.
      pause_ = pause_ == std::chrono::milliseconds::zero() ? firstPause : std::min(pause_ * 2, longestPause);
      if (source_) source_->suspendFor(pause_);
      return;
    case BatchEnd::more:
    case BatchEnd::drained:
      pause_ = std::chrono::milliseconds::zero();
      return;
  }
}

}  // namespace olvani
