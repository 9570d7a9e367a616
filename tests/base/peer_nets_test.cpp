// Which peers the Modbus gateway serves: this machine always, others only inside --modbus-allow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/peer_nets.hpp"

namespace okavin {
namespace {

sockaddr_storage peer(const char* address) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Ports are kept in network byte order; peer_name has to turn this back into 40312.
    v4->sin_port = htons(40312);
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(40312);
  }
  return s;
}

bool allowed(const char* address, const std::vector<std::string>& nets) {
  std::vector<PeerNet> parsed;
  // value() throws on a net that does not parse, so a mistyped table entry fails the test instead
  // of quietly shortening the list.
  for (const auto& n : nets) parsed.push_back(parse_peer_net(n).value());
  const sockaddr_storage s = peer(address);
  return peer_allowed(reinterpret_cast<const sockaddr*>(&s), parsed);
}

TEST(PeerNets, WhoIsServed) {
  struct Case {
    const char* peer;
    std::vector<std::string> nets;
    bool served;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {}, true},
      {"127.8.9.10", {}, true},
      {"::1", {}, true},
      {"::ffff:127.0.0.1", {}, true},
      {"192.168.4.20", {}, false},
      {"192.168.4.20", {"192.168.4.0/24"}, true},
      {"192.168.5.20", {"192.168.4.0/24"}, false},
      {"192.168.4.20", {"192.168.4.20"}, true},
      {"192.168.4.21", {"192.168.4.20"}, false},
      {"10.3.0.1", {"10.0.0.0/14"}, true},
      {"10.4.0.1", {"10.0.0.0/14"}, false},
      {"::ffff:192.168.4.20", {"192.168.4.0/24"}, true},
      {"2001:db8::7", {"2001:db8::/32"}, true},
      {"2001:db9::7", {"2001:db8::/32"}, false},
      {"2001:db8::7", {"192.168.4.0/24"}, false},
      {"8.8.8.8", {"0.0.0.0/0"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.peer, c.nets), c.served) << c.peer;
}

TEST(PeerNets, WhatAListTakes) {
  // Prefixes stop at 32 for IPv4 and 128 for IPv6.
  for (const char* bad : {"", "192.168.4.0/33", "::/129", "192.168.4.0/", "192.168.4.0/-1", "localhost",
                          "192.168.4", "10.0.0.0/8/8"})
    EXPECT_FALSE(parse_peer_net(bad)) << bad;
  EXPECT_EQ(parse_peer_net("2001:db8::/48")->bits, 48);
  // Brackets keep the address's colons apart from the port's.
  const sockaddr_storage s = peer("2001:db8::7");
  EXPECT_EQ(peer_name(reinterpret_cast<const sockaddr*>(&s)), "[2001:db8::7]:40312");
  // A mapped peer is named in its IPv4 form, without brackets.
  const sockaddr_storage m = peer("::ffff:10.1.2.3");
  EXPECT_EQ(peer_name(reinterpret_cast<const sockaddr*>(&m)), "10.1.2.3:40312");
}

}  // namespace
}  // namespace okavin
