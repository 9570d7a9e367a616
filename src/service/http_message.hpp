#pragma once
// A request and an answer as the routes see them, whatever carries them over the socket: the routes
// are written against these alone, so that a route of any part of the service plugs in the same way.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace okavin::service {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;     // GET, HEAD, POST ... as sent
  std::string path;       // the target up to '?', as sent (the API's paths need no decoding)
  std::string query;      // after '?', as sent
  HttpFields headers;     // names in lower case, values without the white space around them
  std::string body;       // whole, never more than the body limit
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::string peer;       // the client's address, "127.0.0.1" or "::1"
  int peer_port = 0;

  // The first header of that name (lower case), if any.
  const std::string* header(std::string_view name) const;
  // The query's parameters in order, decoded ("%3A" and "+"); a key may come more than once.
  HttpFields params() const;
  // The first parameter of that name, decoded.
  std::optional<std::string> param(std::string_view name) const;
  // "127.0.0.1:41234", "[::1]:41234": who asked, for the log and the verdicts.
  std::string client() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  HttpFields headers;  // beyond Content-Type, Content-Length and Connection, which the server writes
  std::string body;
  // When set, the body is made piece by piece as it is written, in memory bounded by a piece rather
  // than by the whole answer: each call appends the next piece to `out` and returns false once there
  // is none after it. A call may wait (an event stream waits for the next event).
  std::function<bool(std::string& out)> pull;
  bool close = false;  // the connection ends after this answer

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// The reason phrase of a status: "Not Found" for 404.
const char* reason_phrase(int status);

}  // namespace okavin::service
