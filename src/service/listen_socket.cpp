/*
 * Opens the listening socket in the usual steps of resolving, binding and listening, and turns a
 * failure into a sentence for the user. When the port is taken, the kernel's socket tables give
 * the inode of the listener, and from that inode the process that holds it is looked up.
 */
#include "service/listen_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "link/device_holder.hpp"

namespace okavin::service {
namespace {

// The inode of a socket listening on `port` on any address, as /proc/net/tcp and tcp6 list them
// ("0: 0100007F:2116 00000000:0000 0A ... inode"; 0A is LISTEN).
std::optional<unsigned long long> listening_inode(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long long inode = 0;
      // The inode is the tenth field. A line that does not have them all is passed over.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      // The port is in hexadecimal after the last colon: "0100007F:2116" gives 0x2116, which is
      // 8470.
      if (state == "0A" && colon != std::string::npos && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
        return inode;
    }
  }
  return std::nullopt;
}

std::string in_use(const std::string& where, int port) {
  std::string text = where + " is in use";
  // The holder is an extra: if either lookup finds nothing, the message just says that the address
  // is in use.
  if (const auto inode = listening_inode(port))
    if (const auto holder = socket_holder(*inode))
      text += " (process " + std::to_string(holder->pid) + (holder->command.empty() ? "" : ", " + holder->command) + ")";
  return text;
}

}  // namespace

std::string host_port(const std::string& host, int port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int open_listener(const std::string& host, int port, int backlog, int& bound_port, std::string& why) {
  const std::string where = host_port(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo() returns its own error codes, so the text comes from gai_strerror() and not from
  // errno.
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    why = "cannot listen on " + where + ": " + ::gai_strerror(rc);
    return -1;
  }
  // Only the first address found is tried, even when a name has several.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // SO_REUSEADDR lets a restart listen while the last run's connections linger in TIME_WAIT; on
  // Linux it never lets a second socket listen on a port that one listens on.
  const int on = 1;
  // The chain stops at the first call that fails, so errno is that call's.
  const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, backlog) == 0;
  // Saved at once, since freeing the addresses or closing the socket may change errno.
  const int error = errno;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    why = error == EADDRINUSE ? in_use(where, port) : "cannot listen on " + where + ": " + std::strerror(error);
    return -1;
  }
  // Asked of the socket itself, because with port 0 only the system knows which port it picked.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace okavin::service
