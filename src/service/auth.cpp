/*
 * Loads or creates the bearer token, reads a password file, compares authorization headers and
 * recognises loopback hosts. load_or_create_token looks at the path first: a file found there goes
 * to read_token, a missing one to create_token. Both kinds of secret are read by read_secret,
 * which judges the file with unfit before opening it and again on the open descriptor. Failures
 * come back as an empty optional with the TokenFailure filled in, its refused flag telling an
 * unfit file or setting from a system error.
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
#include <cstdio>
#include <cstring>

#include "base/printable.hpp"
#include "service/state_files.hpp"

namespace okavin::service {
namespace {

// High half first: 0x1b becomes "1b", so a token's 32 random bytes give 64 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Makes the parents first, by recursion: for "/a/b/c" with only "/a" there, it makes "/a/b" and
// then "/a/b/c". The recursion ends at a path that exists, or where no parent is left to cut off.
// An existing path that is no folder gives false.
bool make_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  // Another process may have made the folder since the stat; EEXIST then counts as done.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Shorter is too easily guessed (the token made here has 64); longer is no token but some other file.
constexpr std::size_t kShortestToken = 32;
constexpr std::size_t kLongestToken = 512;

// The mask drops the file type bits: a regular file's 0100640 is told as "0640".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What makes the file found at `path` unfit to hold the secret, from its lstat (or its fstat once
// open); empty when nothing does. With `root_may_own`, a file of root's is the service's too (as
// ssh takes one): systemd hands a credential over so.
std::string unfit(const std::string& path, const struct stat& st, bool root_may_own = false) {
  // Only the lstat can show a link; an fstat tells of the file that was opened.
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link (give the file it leads to)";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid() && !(root_may_own && st.st_uid == 0))
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + "; the service runs as uid " +
           std::to_string(::geteuid()) + ")";
  // Any group or other bit is enough: 0640 & 077 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0)
    return "users other than its owner may use it (mode " + octal_mode(st.st_mode) + "): chmod 600 " +
           printable(path);
  return {};
}

std::optional<TokenFile> refuse(const std::string& path, const std::string& why, TokenFailure& failure) {
  failure = {"refusing the token file " + printable(path) + ": " + why, true};
  return std::nullopt;
}

// Like refuse, returns an empty optional so that callers can fill in the failure and leave in one
// statement, but marks a system error.
std::optional<TokenFile> fail(const std::string& why, TokenFailure& failure) {
  failure = {why, false};
  return std::nullopt;
}

// What `path` holds, read without following a link or waiting on a FIFO, when it is fit to hold a
// secret; at most `longest` bytes (one more tells that there is more). Names the file as `what`.
std::optional<std::string> read_secret(const std::string& path, const struct stat& found, std::size_t longest,
                                       const std::string& what, TokenFailure& failure, bool root_may_own = false) {
  auto refused = [&](const std::string& why) {
    failure = {"refusing the " + what + " " + printable(path) + ": " + why, true};
    return std::nullopt;
  };
  // Judged before the open, so that a device or FIFO found here is not opened at all.
  if (const std::string why = unfit(path, found, root_may_own); !why.empty()) return refused(why);
  // Non-blocking and without following a link, should the file have been swapped since: a FIFO
  // put in its place must not hold the start up, and is refused by the second look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    failure = {"cannot read the " + what + " " + printable(path) + ": " + std::strerror(errno), false};
    return std::nullopt;
  }
  struct stat st{};
  std::string why = ::fstat(fd, &st) == 0 ? unfit(path, st, root_may_own) : std::strerror(errno);
  std::string text(longest + 1, '\0');
  std::size_t n = 0;
  // A read may return fewer bytes than asked, so it goes on until the end of the file or a full
  // buffer. A file refused by the second look is not read.
  while (why.empty() && n < text.size()) {
    const ssize_t got = ::read(fd, text.data() + n, text.size() - n);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = {"cannot read the " + what + " " + printable(path) + ": " + std::strerror(errno), false};
      ::close(fd);
      return std::nullopt;
    }
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (!why.empty()) return refused(why);
  text.resize(n);
  return text;
}

std::optional<TokenFile> read_token(const std::string& path, const struct stat& found, TokenFailure& failure) {
  // The 8 extra bytes leave room for line endings and blanks after a token of full length, which
  // are trimmed before the length is checked.
  auto text = read_secret(path, found, kLongestToken + 8, "token file", failure);
  if (!text) return std::nullopt;
  std::string token = std::move(*text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
    token.pop_back();
  if (token.empty()) return refuse(path, "it is empty", failure);
  if (token.size() < kShortestToken)
    return refuse(path,
                  "it holds " + std::to_string(token.size()) + (token.size() == 1 ? " character" : " characters") +
                      ", shorter than " +
                      std::to_string(kShortestToken) + ": too easily guessed",
                  failure);
  if (token.size() > kLongestToken)
    return refuse(path, "it is longer than " + std::to_string(kLongestToken) + " characters: no token", failure);
  // Bytes above 127 are refused whether char is signed or not: as negative values they fall under
  // the first test, as positive ones under the second. Blanks inside or before the token end here
  // too, since only the tail was trimmed.
  if (std::any_of(token.begin(), token.end(), [](char c) { return c <= ' ' || c > '~'; }))
    return refuse(path, "it holds a space or a control character, which a bearer header cannot carry", failure);
  return TokenFile{token, false};
}

std::optional<TokenFile> create_token(const std::string& path, bool make_folders, TokenFailure& failure) {
  if (make_folders) {
    if (!make_dirs(folder_of(path)))
      return fail("cannot make the folder of the token file " + printable(path) + ": " + std::strerror(errno), failure);
  } else if (std::string why; !in_existing_folder(path, why)) {
    return refuse(path, why, failure);
  }
  unsigned char bytes[32];
  // A short count is a failure too: the token must not be made from bytes that were never filled.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return fail(std::string("cannot get random bytes for a token: ") + std::strerror(errno), failure);
  const std::string token = hex(bytes, sizeof bytes);
  // O_EXCL makes this fail if a file has appeared since the lstat, so a token made meanwhile by
  // another process is not overwritten.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail("cannot create the token file " + printable(path) + ": " + std::strerror(errno), failure);
  ::fchmod(out, 0600);  // whatever the umask
  const std::string text = token + "\n";
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // A partly written file is removed, or the next start would find it and judge it as a token.
  if (::close(out) != 0 || !written) {
    ::unlink(path.c_str());
    return fail("cannot write the token file " + printable(path), failure);
  }
  return TokenFile{token, true};
}

}  // namespace

// With lstat, a link that leads nowhere still counts as found and is refused. Only ENOENT leads to
// a new token; another error, such as a folder that may not be searched, is reported instead.
std::optional<TokenFile> load_or_create_token(const std::string& path, bool make_folders, TokenFailure& failure) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return read_token(path, st, failure);
  if (errno != ENOENT) return fail("cannot reach the token file " + printable(path) + ": " + std::strerror(errno), failure);
  return create_token(path, make_folders, failure);
}

// Nothing is created here, and a file that cannot be reached is marked refused, unlike the
// token's. Blanks around the password are kept as part of it.
std::optional<std::string> read_password_file(const std::string& path, TokenFailure& failure) {
  constexpr std::size_t kLongestPassword = 1024;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    failure = {"cannot read the password file " + printable(path) + ": " + std::strerror(errno), true};
    return std::nullopt;
  }
  auto text = read_secret(path, st, kLongestPassword, "password file", failure, true);
  if (!text) return std::nullopt;
  // One line: its ending is the file's, not the password's.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  // Taken off after the newline, so "\r\n" goes as a whole; a second line ending stays and is
  // refused below.
  if (!text->empty() && text->back() == '\r') text->pop_back();
  if (text->size() > kLongestPassword || text->find_first_of("\r\n") != std::string::npos) {
    failure = {"refusing the password file " + printable(path) + ": it holds more than one line of at most 1024 bytes", true};
    return std::nullopt;
  }
  if (text->empty()) {
    failure = {"refusing the password file " + printable(path) + ": it is empty", true};
    return std::nullopt;
  }
  return text;
}

// A variable set to an empty string counts as unset, and the next one is tried.
std::string default_token_path() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string dir = state;
    // systemd separates several state directories with colons; the first is used:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a/token".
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
  // Unequal lengths must count by themselves: the shorter one is padded with zeros below, so a
  // longer one ending in zero bytes would otherwise seem equal.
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
  // An IPv6 address may come in brackets, as in a URL: "[::1]" is read as "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace okavin::service
