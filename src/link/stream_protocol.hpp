#pragma once
// What runs between the stream core (tcp_transport) and the socket of a serial device server: nothing
// but a watch for telnet on a raw port (tcp:), telnet with the com port option on an RFC 2217 one
// (rfc2217:). The core connects, reconnects, moves bytes and waits; the protocol turns line bytes into
// wire bytes and back and says when the server owes it an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/line_settings.hpp"
#include "link/transport.hpp"

namespace okavin {

class StreamProtocol {
 public:
  virtual ~StreamProtocol() = default;
  // Bytes from the server, cut anywhere; line data is appended to `out`.
  virtual void received(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) = 0;
  // One line byte for the server: its wire bytes go to the end of owed().
  virtual void send(std::uint8_t byte) = 0;
  // The line format of a parameter byte; a protocol that cannot set one ignores it.
  virtual void set_format(const LineFormat& format) = 0;
  // Wire bytes owed to the server, oldest first; the core writes them and erases what went.
  virtual std::vector<std::uint8_t>& owed() = 0;
  // What the server still owes before the line can be trusted ("the baud rate"); empty when nothing.
  virtual std::string awaited() const = 0;
  // Empty while the stream serves the console; otherwise why it cannot, and the connection is given up.
  virtual std::string trouble() const = 0;
};

}  // namespace okavin
