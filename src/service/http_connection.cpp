#include "service/http_connection.hpp"

#include <ctime>
#include <exception>
#include <variant>

#include "service/http_head.hpp"
#include "service/http_wire.hpp"

namespace okavin::service {
namespace {

// "Sat, 02 Jan 2027 10:04:05 GMT", whatever the locale.
std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string hex(std::size_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Writes `res` as the answer to a request of `method` (HEAD: the head alone); `keep` says whether
// the connection goes on after it, and is cleared where the answer's end can only be told by closing.
// False when the client could not be written to, or a piece of the body could not be made.
bool write_answer(HttpWire& wire, const std::string& method, int minor_version, HttpResponse& res, bool& keep,
                  const HttpConnectionContext& c) {
  const bool head_only = method == "HEAD";  // the head that GET would have, and no body
  const bool chunked = res.pull && minor_version == 1;
  if (res.pull && !chunked && !head_only) keep = false;  // an HTTP/1.0 client reads to the end
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (!res.pull) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  if (!res.pull) {
    if (!head_only) out += res.body;
    return wire.write_all(out, c.limits.write);
  }
  if (!wire.write_all(out, c.limits.write)) return false;
  if (head_only) return true;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    try {
      more = res.pull(piece);
    } catch (const std::exception&) {
      return false;  // cut short without its last chunk: the client sees the answer is not whole
    }
    if (!piece.empty()) {
      if (chunked) piece = hex(piece.size()) + "\r\n" + piece + "\r\n";
      if (!wire.write_all(piece, c.limits.write)) return false;
    }
    // The server stops: an answer that goes on is cut short; one that has ended (an event stream
    // ends when the service stops) is ended whole, so the client can tell the two apart.
    if (more && c.stopping) return false;
  }
  return !chunked || wire.write_all("0\r\n\r\n", c.limits.write);
}

void answer_fault(HttpWire& wire, int status, const std::string& why, const HttpConnectionContext& c) {
  HttpResponse res = c.fault(status, why);
  bool keep = false;
  if (write_answer(wire, "GET", 1, res, keep, c)) wire.finish();
}

// The outcome of reading one request.
enum class Read { request, fault, gone };

struct Reader {
  HttpWire& wire;
  const HttpLimits& limits;
  std::string buffer;  // what has come and is not yet taken: never more than a head and a body
  int fault_status = 0;
  std::string fault_why;

  Read fail(int status, std::string why) {
    fault_status = status;
    fault_why = std::move(why);
    return Read::fault;
  }

  // Blank lines between requests are passed over, and the next request's first byte awaited.
  bool await_request() {
    for (;;) {
      const auto blank = buffer.find_first_not_of("\r\n");
      buffer.erase(0, blank == std::string::npos ? buffer.size() : blank);
      if (!buffer.empty()) return true;
      if (wire.read_some(buffer, limits.head, Steady::now() + limits.idle) != HttpWire::Got::bytes) return false;
    }
  }

  // Reads until `buffer` holds `size` bytes, or the deadline passes.
  Read fill(std::size_t size, Steady::time_point deadline, std::size_t at_most) {
    while (buffer.size() < size) {
      const auto got = wire.read_some(buffer, at_most - buffer.size(), deadline);
      if (got == HttpWire::Got::timeout) return fail(408, "the request did not come whole in time");
      if (got != HttpWire::Got::bytes) return Read::gone;
    }
    return Read::request;
  }

  Read next(Head& head, const HttpConnectionContext& c) {
    if (!await_request()) return Read::gone;
    const auto deadline = Steady::now() + limits.request;
    std::size_t end;
    while ((end = head_end(buffer)) == std::string::npos) {
      if (buffer.size() > limits.line && buffer.find('\n') == std::string::npos)
        return fail(414, "the request line is over " + std::to_string(limits.line) + " bytes");
      if (buffer.size() >= limits.head)
        return fail(431, "the request's head is over " + std::to_string(limits.head) + " bytes");
      if (const Read r = fill(buffer.size() + 1, deadline, limits.head); r != Read::request) return r;
    }
    auto parsed = parse_head(std::string_view(buffer).substr(0, end), limits.line, limits.fields);
    if (auto* f = std::get_if<HeadFault>(&parsed)) return fail(f->status, f->why);
    head = std::move(std::get<Head>(parsed));
    if (head.content_length > limits.body)
      return fail(413, "the request body is over " + std::to_string(limits.body) + " bytes");
    const std::size_t whole = end + head.content_length;
    if (head.expect_continue && buffer.size() < whole &&
        !wire.write_all("HTTP/1.1 100 Continue\r\n\r\n", c.limits.write))
      return Read::gone;
    if (const Read r = fill(whole, deadline, whole); r != Read::request) return r;
    head.request.body = buffer.substr(end, head.content_length);
    buffer.erase(0, whole);
    return Read::request;
  }
};

}  // namespace

void serve_connection(int fd, const HttpPeer& peer, const HttpConnectionContext& c) {
  HttpWire wire(fd, c.stop_fd);
  Reader reader{wire, c.limits, {}, 0, {}};
  for (;;) {
    Head head;
    const Read r = reader.next(head, c);
    if (r == Read::gone) return;
    if (r == Read::fault) return answer_fault(wire, reader.fault_status, reader.fault_why, c);
    HttpRequest& req = head.request;
    req.peer = peer.address;
    req.peer_port = peer.port;
    HttpResponse res;
    try {
      res = c.handler(req);
    } catch (const std::exception&) {
      res = c.fault(500, "internal error");
    }
    bool keep = !head.close && !res.close && !c.stopping && !c.crowded();
    const bool written = write_answer(wire, req.method, req.minor_version, res, keep, c);
    if (!written) return;
    if (!keep) return wire.finish();
  }
}

void refuse_connection(int fd, const std::string& why, const HttpConnectionContext& c) {
  HttpWire wire(fd, c.stop_fd);
  answer_fault(wire, 503, why, c);
}

}  // namespace okavin::service
