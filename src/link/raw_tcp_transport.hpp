#pragma once
// A serial device server's raw TCP port (tcp:HOST:PORT): the stream core of tcp_transport with line
// bytes as they are on the socket, and a watch on the stream's first bytes for a telnet server, which
// is told to use rfc2217: instead.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

// `where` is "HOST:PORT" (the part after "tcp:"). Connects before it returns (up to
// kConnectTimeout); on failure returns null and sets `error`.
std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error);

}  // namespace okavin
