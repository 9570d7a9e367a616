/*
 * Turns a written network into address bytes and a prefix length, then tests a peer's raw socket
 * address against a list of such networks. Both sides stay in network byte order, so a prefix
 * compares as whole leading bytes and then leftover bits.
 */
#include "base/peer_nets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/command_line.hpp"

namespace okavin {
namespace {

bool in_net(const std::uint8_t* address, bool v6, const PeerNet& net) {
  if (net.v6 != v6) return false;
  const int whole = net.bits / 8, rest = net.bits % 8;
  if (std::memcmp(address, net.address.data(), static_cast<std::size_t>(whole)) != 0) return false;
  // Must come before the masked compare: at /32 or /128 `whole` is 4 or 16, one past the address's
  // last byte. At /0 nothing is compared and the whole family matches.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == (net.address[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

std::optional<PeerNet> parse_peer_net(const std::string& text) {
  const auto slash = text.find('/');
  const std::string host = text.substr(0, slash);
  PeerNet net;
  if (::inet_pton(AF_INET, host.c_str(), net.address.data()) == 1) {
    net.bits = 32;
  } else if (::inet_pton(AF_INET6, host.c_str(), net.address.data()) == 1) {
    net.v6 = true;
    net.bits = 128;
  } else {
    return std::nullopt;
  }
  // Without a slash the full length set above stands, so the entry matches a single host.
  if (slash != std::string::npos) {
    const auto bits = cli::decimal(text.substr(slash + 1), 0, net.v6 ? 128 : 32);
    if (!bits) return std::nullopt;
    net.bits = static_cast<int>(*bits);
  }
  return net;
}

bool peer_allowed(const sockaddr* address, const std::vector<PeerNet>& nets) {
  const std::uint8_t* bytes = nullptr;
  bool v6 = false;
  if (address->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    bytes = a6.s6_addr;
    v6 = !IN6_IS_ADDR_V4MAPPED(&a6);
    // The IPv4 address is the last four of the sixteen bytes.
    if (!v6) bytes += 12;
    if (v6 && IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  } else {
    return false;
  }
  if (!v6 && bytes[0] == 127) return true;
  for (const PeerNet& net : nets)
    if (in_net(bytes, v6, net)) return true;
  return false;
}

std::string peer_name(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // Brackets keep the port apart from the address's own colons.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

}  // namespace okavin
