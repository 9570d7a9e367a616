#pragma once
// A serial device server in telnet mode with the Com Port Control option (rfc2217:HOST:PORT): the
// stream core of tcp_transport with a telnet session between it and the socket. The console's line
// format reaches the server's port; every byte value crosses intact; the server's line-error notices
// mark the bytes they belong to.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

// `where` is "HOST:PORT" (the part after "rfc2217:"). The connect, the telnet negotiation and the
// first line settings (1200 baud, the rate the port is paced at until the program initialises it,
// 8 data bits, no parity, 1 stop bit, no flow control, DTR and RTS on) are all done and checked within
// the connect time-out. On failure returns null and sets `error`; a server that refuses the option or
// a value is told as "... does not accept RFC 2217 ...".
std::unique_ptr<Transport> open_rfc2217(const std::string& where, Clock& clock, std::string& error);

}  // namespace okavin
