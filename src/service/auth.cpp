/*
 * Gets the service's bearer token and checks requests against it. load_or_create_token reads the
 * token file and, only when there is none, makes its folder, draws a random token and writes it
 * there. default_token_path works out a path from the environment, while bearer_matches and
 * is_loopback judge a header and a host from their text alone. No state is kept between calls.
 */
#include "service/auth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace okavin::service {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0xAF gives "a", then "f", so n bytes make 2n characters.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Recurses up to the nearest folder that exists, then creates downwards: with only /a there,
// /a/b/c makes /a/b first.
bool make_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  // EEXIST passes because another process may make the folder between the stat and the mkdir.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::optional<TokenFile> load_or_create_token(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string token(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Drops the newline that creation appends, so a later start returns the same token as the
    // first.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
      token.pop_back();
    if (token.empty()) {
      error = "the token file " + path + " is empty";
      return std::nullopt;
    }
    return TokenFile{token, false};
  }
  // Only a missing file leads to creation; a file that is unreadable, or a symlink refused by
  // O_NOFOLLOW, is reported and left alone.
  if (errno != ENOENT) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && !make_dirs(path.substr(0, slash))) {
    error = "cannot make the folder of the token file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  unsigned char bytes[32];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    error = std::string("cannot get random bytes for a token: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string token = hex(bytes, sizeof bytes);
  // O_EXCL makes this fail, rather than overwrite, if another process created the file since the
  // first open.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = "cannot create the token file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ::fchmod(out, 0600);  // whatever the umask
  const std::string text = token + "\n";
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the test so that it runs even after a failed write; a partial file is
  // removed, or the next start would take it for a token.
  if (::close(out) != 0 || !written) {
    error = "cannot write the token file " + path;
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return TokenFile{token, true};
}

std::string default_token_path() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string dir = state;
    // systemd separates several state directories with colons; "/x/a:/x/b" gives "/x/a/token".
    if (const auto colon = dir.find(':'); colon != std::string::npos) dir.resize(colon);
    return dir + "/token";
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/okavin/token";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/okavin/token";
  return {};
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || authorization.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view given = authorization.substr(kScheme.size());
  // Every byte of the longer one is looked at whatever the others are.
  const std::size_t n = std::max(given.size(), token.size());
  // Unequal lengths count as a difference from the start, since the zero padding below would let
  // trailing NUL bytes match.
  unsigned diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    const unsigned b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0U;
    diff |= a ^ b;
  }
  return diff == 0;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  std::string h = host;
  // inet_pton takes no brackets, so "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace okavin::service
