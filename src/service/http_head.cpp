/*
 * Turns the raw bytes of one request's head into a Head, or into a HeadFault with the status to
 * answer. The connection's reader calls head_end() on its buffer until the empty line has come,
 * then parse_head() on exactly that span. The request line is taken first, then each field with
 * its name in lower case, and last framing() judges the fields together. Nothing is kept between
 * calls, and the first fault found ends the parse.
 */
#include "service/http_head.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/printable.hpp"

namespace okavin::service {
namespace {

constexpr std::size_t kMethodMax = 16;
// Ten digits make at most 9999999999, which std::stoull can hold, so framing() converts without an
// exception. The bound on the body itself is the reader's.
constexpr std::size_t kLengthDigitsMax = 10;

bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  // The empty check is needed because all_of is true of an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// A field value may hold tabs, spaces, visible characters and bytes of 0x80 and above, nothing else.
bool field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `wanted` must be in lower case, as only the list's items are lowered: "Keep-Alive, Close" is
// compared as "keep-alive", then "close".
bool has_token(std::string_view list, std::string_view wanted) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (lower(trimmed(list.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadFault fault(int status, std::string why) { return HeadFault{status, std::move(why)}; }

// "GET /api/v1/status HTTP/1.1" into `r`; a fault otherwise.
std::optional<HeadFault> request_line(std::string_view line, std::size_t max_line, HttpRequest& r) {
  // The reader answers 414 only while no line end has come; a long line that came whole with its
  // end is caught here.
  if (line.size() > max_line) return fault(414, "the request line is over " + std::to_string(max_line) + " bytes");
  const auto sp1 = line.find(' ');
  // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 6 bytes from 4. A third
  // space is refused, so no part can hold one.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fault(400, "the request line is not METHOD TARGET VERSION");
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!token(method) || method.size() > kMethodMax) return fault(400, "the method is not a word");
  if (version == "HTTP/1.1") {
    r.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    // A well-formed version of another number, such as HTTP/2.0, gets 505; anything else in its
    // place gets 400.
    r.minor_version = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
             version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]))) {
    return fault(505, "only HTTP/1.1 and HTTP/1.0 are spoken here");
  } else {
    return fault(400, "the request line does not end with the HTTP version");
  }
  if (target.empty() || target.front() != '/') return fault(400, "the target must be a path, such as /api/v1/status");
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '#') return fault(400, "the target holds a byte that no URL has");
  }
  r.method = method;
  const auto q = target.find('?');
  // Path and query are stored as they came, still percent-encoded. Without a '?', `q` is npos and
  // the path is the whole target.
  r.path = target.substr(0, q);
  r.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return std::nullopt;
}

// What the fields say about the body and the connection; a fault where they disagree.
std::optional<HeadFault> framing(Head& h) {
  std::size_t lengths = 0, hosts = 0;
  bool chunked = false;
  for (const auto& [name, value] : h.request.headers) {
    if (name == "content-length") {
      if (++lengths > 1) return fault(400, "two Content-Length headers");
      if (value.empty() || value.size() > kLengthDigitsMax ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return fault(400, "Content-Length must be a number of bytes");
      h.content_length = std::stoull(value);
    } else if (name == "transfer-encoding") {
      chunked = true;
    } else if (name == "host") {
      ++hosts;
    } else if (name == "expect") {
      if (lower(value) != "100-continue") return fault(417, "the only expectation taken is 100-continue");
      h.expect_continue = true;
    } else if (name == "connection") {
      if (has_token(value, "close")) h.close = true;
    }
  }
  // Judged after the loop so that the order of the two fields does not matter: both together give
  // 400, Transfer-Encoding alone 411.
  if (chunked && lengths > 0) return fault(400, "Content-Length with Transfer-Encoding");
  if (chunked) return fault(411, "a body needs its Content-Length (no Transfer-Encoding is taken)");
  if (hosts > 1) return fault(400, "two Host headers");
  if (hosts == 0 && h.request.minor_version == 1) return fault(400, "an HTTP/1.1 request needs its Host header");
  if (h.request.minor_version == 0) h.close = true;  // no keep-alive with HTTP/1.0
  return std::nullopt;
}

}  // namespace

// Scans from the start on each call, as the empty line may come split over two reads. For "GET /
// HTTP/1.1\r\n\r\n" the first LF is at 15, CR LF follows at 16 and 17, and the result is 18, the
// offset where the body begins.
std::size_t head_end(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::variant<Head, HeadFault> parse_head(std::string_view head, std::size_t max_line, std::size_t max_fields) {
  Head h;
  bool first = true;
  std::size_t fields = 0;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    // `nl == 0` is tested before `head[nl - 1]`, which would otherwise read before the view. An
    // empty line ending in LF alone, which head_end() lets through, is refused here.
    if (nl == std::string_view::npos || nl == 0 || head[nl - 1] != '\r') return fault(400, "a line that does not end with CR LF");
    const std::string_view line = head.substr(0, nl - 1);
    head.remove_prefix(nl + 1);
    if (first) {
      if (auto f = request_line(line, max_line, h.request)) return *f;
      first = false;
      continue;
    }
    if (line.empty()) break;  // the end of the head
    if (line.front() == ' ' || line.front() == '\t') return fault(400, "a folded header line");
    if (++fields > max_fields) return fault(431, "more than " + std::to_string(max_fields) + " header fields");
    const auto colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // A space before the colon ("Host : x") is refused too, since a space is no token character.
    if (colon == std::string_view::npos || !token(name)) return fault(400, "a header line that is not NAME: VALUE");
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!field_value(value)) return fault(400, "a control byte in the header " + printable(name, 40));
    // Lower case lets framing() and HttpRequest::header() compare names exactly. Repeated fields
    // are all kept, in the order they came.
    h.request.headers.emplace_back(lower(name), std::string(value));
  }
  if (first) return fault(400, "no request line");
  if (auto f = framing(h)) return *f;
  return h;
}

}  // namespace okavin::service
