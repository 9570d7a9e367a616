#pragma once
// Which peers a listener serves: networks written ADDR/BITS ("192.168.4.0/24", "2001:db8::/48") or
// one address alone, IPv4 and IPv6, an IPv4 peer that comes in on an IPv6 socket (::ffff:a.b.c.d)
// matched as the IPv4 address it is.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace okavin {

struct PeerNet {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  int bits = 32;                           // the prefix's length
};

// ADDR/BITS or ADDR; nothing for a text that is neither (a host name included: a list that lets a
// peer in is read once, never looked up).
std::optional<PeerNet> parse_peer_net(const std::string& text);

// Whether the peer at `address` (as accept() gives it) is served: a loopback peer always (it is this
// machine), any other only in one of `nets`.
bool peer_allowed(const sockaddr* address, const std::vector<PeerNet>& nets);

// The peer as a log line names it: "127.0.0.1:40312", "[2001:db8::7]:40312".
std::string peer_name(const sockaddr* address);

}  // namespace okavin
