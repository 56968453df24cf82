// One UDP discovery endpoint bound to one cable link: the Viewer's listening form and the
// Host's probing form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ReadSource.h"
#include "shared/foundation/Bytes.h"
#include "shared/foundation/CorvelError.h"
#include "shared/link/WiredAddress.h"
#include "shared/link/sockets/SocketHandle.h"

namespace olvani {

// A send the system refused because the link may not be reached (no route to the host, or a
// local firewall policy).
class LocalNetworkBlocked : public CorvelError {
 public:
  LocalNetworkBlocked();
  static const char* const description;
};

// What the discovery prober needs of an endpoint; tests give it a fake.
class DiscoveryEndpoint {
 public:
  using DatagramHandler = std::function<void(Bytes payload, std::string source, std::uint16_t port)>;
  using ErrorHandler = std::function<void(std::string)>;

  virtual ~DiscoveryEndpoint() = default;
  virtual void setOnDatagram(DatagramHandler handler) = 0;
  virtual void setOnError(ErrorHandler handler) = 0;
  virtual bool isClosed() const = 0;
  // Throws LocalNetworkBlocked or CorvelError; does nothing once closed.
  virtual void send(ByteView payload, const std::string& address, std::uint16_t port) = 0;
  virtual void cancel() = 0;
};

// Everything runs on the owner's queue: creation, send and cancel check it, and the read source
// and callbacks run there. The server form listens on the port on the whole link (IPv6 joins
// ff02::114, IPv4 takes broadcasts) and answers from a second socket bound to the link address;
// the probing form sends and receives on one socket with a temporary port.
class CableDiscoverySocket : public DiscoveryEndpoint, public std::enable_shared_from_this<CableDiscoverySocket> {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;

  // Datagrams taken in one turn of the owner's queue: the next turn waits behind the jobs queued
  // meanwhile. The largest datagram kept (anything longer is dropped).
  static constexpr int readsPerTurn = 32;
  static constexpr std::size_t datagramCapacity = 64;
  // How long `rest` stops reading.
  static constexpr std::chrono::milliseconds restPause{10};

  // Throws CorvelError "Cable discovery on <if>: <text>" or "Cable discovery reply: <text>".
  static std::shared_ptr<CableDiscoverySocket> create(const WiredAddress& link, bool server, Queue queue,
                                                      std::uint16_t port);
  ~CableDiscoverySocket() override;

  void setOnDatagram(DatagramHandler handler) override;
  void setOnError(ErrorHandler handler) override;
  bool isClosed() const override { return closed_; }
  void send(ByteView payload, const std::string& address, std::uint16_t port) override;
  void cancel() override;
  // From the datagram handler, for an owner that can answer nothing for now: ends the turn and
  // reads nothing more for `restPause`, so a flood meanwhile costs one read per pause while the
  // kernel drops what overflows the socket.
  void rest();

  // The receiving socket's port (the temporary port of a probing socket).
  std::uint16_t localPort() const;

  struct Private {};
  CableDiscoverySocket(Private, Queue queue, std::shared_ptr<DiscoveryHandle> input,
                       std::shared_ptr<DiscoveryHandle> output, unsigned index);

 private:
  void readReady();

  DatagramHandler onDatagram_;
  ErrorHandler onError_;
  bool closed_ = false;
  bool resting_ = false;
  Queue queue_;
  std::shared_ptr<DiscoveryHandle> input_;
  std::shared_ptr<DiscoveryHandle> output_;
  unsigned index_;
  std::shared_ptr<platform::ReadSource> source_;
};

}  // namespace olvani
