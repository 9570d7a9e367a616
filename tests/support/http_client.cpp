/*
 * Talks HTTP over one loopback TCP socket, sending raw bytes and cutting the returned stream into
 * answers. more() appends what arrives to pending_, and answer() takes one answer off its front,
 * so bytes of a following answer wait there for the next call. closed_by_server() reads the socket
 * itself and bypasses pending_, so what it drops never reaches a later answer(). Each reading call
 * fixes its deadline once, however many reads it needs.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace okavin::test {
namespace {

using Steady = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  // The leading line break keeps a name from matching inside a longer one. Lowering keeps the
  // length, so offsets found in `h` hold in `head`.
  const std::string h = lower(head), wanted = "\r\n" + lower(name) + ":";
  const auto at = h.find(wanted);
  if (at == std::string::npos) return {};
  const auto from = head.find_first_not_of(' ', at + wanted.size());
  return head.substr(from, head.find("\r\n", from) - from);
}

RawHttpClient::RawHttpClient(int port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!source.empty()) {
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  // Still 0 at the bind above, so the kernel picked the local port; the same struct now becomes
  // the destination.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawHttpClient::shut_write() { ::shutdown(fd_, SHUT_WR); }

bool RawHttpClient::more(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // A negative time-out would make poll wait for ever, so a passed deadline is caught first.
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpAnswer> RawHttpClient::answer(std::chrono::milliseconds limit, bool to_head) {
  const auto deadline = Steady::now() + limit;
  for (;;) {  // an interim 100 Continue is passed over
    std::size_t end;
    // Running out of time here leaves pending_ intact and a later call can go on; once the head is
    // erased, it cannot.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!more(deadline)) return std::nullopt;
    HttpAnswer a;
    // Keeps the last field's line break, which header() needs to find the end of its value.
    a.head = pending_.substr(0, end + 2);
    a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
    pending_.erase(0, end + 4);
    if (a.status == 100) continue;
    if (to_head) return a;
    if (lower(a.header("Transfer-Encoding")) == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = pending_.find("\r\n")) == std::string::npos)
          if (!more(deadline)) return std::nullopt;
        // Hexadecimal, stopping at the line break: "1a" gives 26, so 2 + 2 + 26 + 2 = 32 bytes
        // must be pending.
        const std::size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
        while (pending_.size() < eol + 2 + size + 2)
          if (!more(deadline)) return std::nullopt;
        a.body += pending_.substr(eol + 2, size);
        pending_.erase(0, eol + 2 + size + 2);
        if (size == 0) return a;
      }
    }
    const std::string length = a.header("Content-Length");
    const std::size_t size = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
    // Without a length the body runs until more() returns false.
    if (length.empty() && lower(a.header("Connection")) == "close")
      while (more(deadline)) {
      }
    else
      while (pending_.size() < size)
        if (!more(deadline)) return std::nullopt;
    const std::size_t taken = length.empty() ? pending_.size() : size;
    a.body = pending_.substr(0, taken);
    pending_.erase(0, taken);
    return a;
  }
}

bool RawHttpClient::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::string request_text(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  // An empty POST still states a length of 0.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace okavin::test
