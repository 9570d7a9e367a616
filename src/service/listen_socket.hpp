#pragma once
// The service's listening socket, made by us rather than a library: bound without SO_REUSEPORT, so
// that a second service on a port in use fails to start (naming the process that holds the port)
// instead of sharing the port's connections with the first, and with a backlog that holds a burst
// of connections while every one served is busy.
#include <string>

namespace okavin::service {

// A non-blocking listening socket on `host` (an address, or a name of this machine) and `port` (0:
// the system picks one), the port it has in `bound_port`; -1 with `why` when it cannot be made, such
// as "127.0.0.1:8470 is in use (process 1234, okavin serve --demo)".
int open_listener(const std::string& host, int port, int backlog, int& bound_port, std::string& why);

// "127.0.0.1:8470", "[::1]:8470".
std::string host_port(const std::string& host, int port);

}  // namespace okavin::service
