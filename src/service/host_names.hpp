#pragma once
// The names the service answers to. A browser sends the name it was given in Host (and, with a write,
// the page's own in Origin): a page of another site whose name has been pointed at this machine sends
// that site's name, and so is told apart from the service's own page and from scripts, which use a
// loopback name or address, the --http host, or a name given with --allow-host.
#include <string>
#include <string_view>
#include <vector>

namespace okavin::service {

class HostNames {
 public:
  // Loopback names and addresses only.
  HostNames() = default;
  // Those, `listen_host` (the --http host; when it is a wildcard, 0.0.0.0 or ::, any address, as
  // clients reach the machine by any of its own) and each of `allowed` (--allow-host).
  HostNames(const std::string& listen_host, const std::vector<std::string>& allowed);

  // Whether a Host header ("name", "name:8470", "[::1]:8470") names the service.
  bool host_is_ours(std::string_view host) const;
  // Whether an Origin header ("http://name:8470") is a page of the service's own.
  bool origin_is_ours(std::string_view origin) const;

 private:
  bool name_is_ours(std::string name) const;
  std::vector<std::string> names_;  // lower case, addresses in their usual form
  bool any_address_ = false;        // listening on every address
};

}  // namespace okavin::service
