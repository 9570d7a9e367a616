#pragma once
// One TCP stream to a serial device server, shared by every backend that speaks over TCP (the raw
// stream, and protocols on top of it). The address is resolved once, when the connection is made.
// Only connect_now() waits for a connect: the first one, at open, and a stop request cuts that
// short. After that nothing blocks a serial call: a stream that breaks is connected again in the
// background of the calls, by a non-blocking connect that each call moves along. A new attempt starts
// at once when an operation starts (retry_now) and otherwise no sooner than kDeviceRetryInterval after
// the last one failed.
//
// A backend asks socket() at each call and gives up when it is -1 (a send that cannot wait on a
// connect longer than its own character time uses wait_up with that deadline), reports a broken
// stream with broken(), and may compare connections() to greet the server on every new stream.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/device_retry.hpp"

namespace okavin {

inline constexpr Micros kConnectTimeout = 3'000'000;  // one connect attempt
// "within 3 s": how the messages of a server that gives no answer name that time.
inline std::string within_connect_timeout() {
  return "within " + std::to_string(kConnectTimeout / 1'000'000) + " s";
}

class TcpConnection {
 public:
  // `where` is HOST:PORT: a name, an IPv4 address or an [IPv6] one, and a port from 1 to 65535.
  // `name` ("tcp:HOST:PORT", the scheme followed by `where`) starts every message. Null with `error` set when it does not resolve.
  static std::unique_ptr<TcpConnection> resolve(const std::string& name, const std::string& where,
                                                Clock& clock, std::string& error);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Connects, trying each address in turn for up to kConnectTimeout in all. Empty when the stream is
  // up, otherwise "NAME: reason".
  std::string connect_now();

  // The socket while the stream is up, else -1. Never waits: takes up a connect that has completed,
  // gives up one that has tried for kConnectTimeout, and starts a new one when its time has come.
  int socket();
  // Waits until the stream is up or `deadline` passes; the socket, or -1.
  int wait_up(Micros deadline);
  // Waits for `events` (POLLIN, POLLOUT) on the stream until `deadline`, for the stream to come up
  // first while it is down. The revents, 0 when the deadline came first.
  short wait(short events, Micros deadline);
  // The stream broke (the server closed it, or an error): closes it; connecting again follows.
  void broken();
  // The next connect may start at once, and one that has tried for a while starts afresh.
  void retry_now();
  // True when the stream is up but the server has closed its end (or it failed), which is seen
  // without reading: the line data still in it may be read first.
  bool closed_by_server();

  // How many times the stream has come up, and how many connects have failed (the last one's errno).
  std::uint64_t connections() const { return connections_; }
  std::uint64_t failures() const { return failures_; }
  int last_error() const { return last_error_; }
  const std::string& name() const { return name_; }

 private:
  struct Address {
    sockaddr_storage addr;
    socklen_t len;
    int family, socktype, protocol;
  };
  TcpConnection(std::string name, std::vector<Address> addresses, Clock& clock);
  void start();
  void progress();
  void failed(int error);
  void close_socket();

  std::string name_;
  std::vector<Address> addresses_;
  Clock& clock_;
  std::size_t next_address_ = 0;
  int fd_ = -1;
  bool connecting_ = false;
  Micros started_ = 0;    // when the connect in progress began
  DeviceRetry retry_;  // when the next connect may start, while the stream is down
  int last_error_ = 0;
  std::uint64_t connections_ = 0;
  std::uint64_t failures_ = 0;
};

}  // namespace okavin
