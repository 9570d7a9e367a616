#pragma once
// A byte stream to a serial device server: the core under tcp:HOST:PORT and rfc2217:HOST:PORT. It
// resolves and connects (IPv6 literals in brackets), moves bytes through a StreamProtocol and waits
// for the server's answers; a connection that is lost is made again by opening again, the same way
// for both. On a raw port (tcp:) the server's own setting rules the baud rate; a server that opens
// with telnet negotiation is refused there, before any of it can be taken as line data.
#include <memory>
#include <string>

#include "link/clock.hpp"
#include "link/stream_protocol.hpp"
#include "link/transport.hpp"

namespace okavin {

// For the connect and for everything the server must say before the line is in use.
inline constexpr Micros kConnectTimeout = 3'000'000;

// A connected stream to `scheme`:`where` ("tcp", "HOST:PORT"). The connected socket, or -1 with
// `error` set to a line for the operator. `took` is how long the connect took.
int connect_stream(const std::string& scheme, const std::string& where, Micros deadline, Clock& clock,
                   Micros& took, std::string& error);

class StreamTransport final : public Transport {
 public:
  StreamTransport(int fd, Clock& clock, std::unique_ptr<StreamProtocol> protocol);
  ~StreamTransport() override;

  // Sets the format through the protocol and waits up to the connect time-out for the server to
  // confirm it; a server that refuses, or keeps quiet, has the connection given up (the line goes
  // dead and is opened again).
  void set_format(const LineFormat& format) override;
  // Hands the format to the protocol without waiting for the server (settle waits).
  void request_format(const LineFormat& format) { protocol_->set_format(format); }
  void set_rate(int baud) override;
  IoResult write_byte(std::uint8_t byte, Micros deadline) override;
  IoResult read_ready(std::vector<RxByte>& out) override;
  bool wait_readable(Micros deadline) override;
  std::uint8_t modem_status() override { return 0; }

  // Moves bytes both ways until the server owes nothing more or `deadline` passes; line data that
  // comes meanwhile is kept for read_ready.
  void settle(Micros deadline);
  // Why the stream cannot serve: the protocol's trouble, a lost connection, or what the server still
  // owes once settle has given up waiting. Empty when all is well.
  std::string problem() const;
  const StreamProtocol& protocol() const { return *protocol_; }

 private:
  // A server that gave its answer late is taken at its word after all.
  bool usable() const {
    return !lost_ && protocol_->trouble().empty() && !(gave_up_ && !protocol_->awaited().empty());
  }
  bool flush(Micros deadline);  // false when the connection is lost
  bool pull();                  // reads what is there; false when the connection is lost

  int fd_;
  Clock& clock_;
  std::unique_ptr<StreamProtocol> protocol_;
  std::vector<RxByte> held_;  // line data read while waiting for the server's answers
  bool lost_ = false;
  bool gave_up_ = false;      // settle's deadline passed with an answer still owed
};

// `where` is "HOST:PORT" (the part after "tcp:"). On failure returns null and sets `error`.
std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error);

}  // namespace okavin
