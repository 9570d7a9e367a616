#include "service/host_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "service/auth.hpp"

namespace okavin::service {
namespace {

// An address in its usual form ("::1" for "0:0::1"); a name in lower case without a final dot.
std::string normal(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  unsigned char bytes[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6})
    if (::inet_pton(family, name.c_str(), bytes) == 1 && ::inet_ntop(family, bytes, text, sizeof text)) return text;
  return name;
}

// The name of "name", "name:8470", "[::1]:8470"; empty when it is none of these.
std::string name_of(std::string_view authority) {
  std::string_view name = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    name = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return {};
  return std::string(name);
}

// Whether `name` (in its usual form) is an IPv4 or IPv6 address rather than a name.
bool is_address(const std::string& name) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

}  // namespace

HostNames::HostNames(const std::string& listen_host, const std::vector<std::string>& allowed) {
  names_.push_back(normal(listen_host));
  for (const auto& name : allowed) names_.push_back(normal(name));
  any_address_ = names_.front() == "0.0.0.0" || names_.front() == "::";
}

bool HostNames::name_is_ours(std::string name) const {
  name = normal(std::move(name));
  if (name.empty()) return false;
  constexpr std::string_view kLocal = ".localhost";
  if (is_loopback(name) || (name.size() > kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0))
    return true;
  // Listening on every address, whatever address a client was given is one of this machine's (or of
  // a router's that forwards here). A page of another site has a name, never an address, and its
  // name is what its browser sends.
  if (any_address_ && is_address(name)) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool HostNames::host_is_ours(std::string_view host) const { return name_is_ours(name_of(host)); }

bool HostNames::origin_is_ours(std::string_view origin) const {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    const std::string_view authority = origin.substr(scheme.size());
    if (authority.find('/') != std::string_view::npos) return false;  // an origin has no path
    return host_is_ours(authority);
  }
  return false;  // "null" (a sandboxed page, a file) and every other scheme
}

}  // namespace okavin::service
