#pragma once
// A raw byte stream to a serial device server (tcp:HOST:PORT). The server's own setting rules the
// baud rate; set_rate does nothing here.
#include <memory>
#include <string>

#include "link/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

inline constexpr Micros kConnectTimeout = 3'000'000;

// `where` is "HOST:PORT" (the part after "tcp:"). On failure returns null and sets `error`.
std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error);

}  // namespace okavin
