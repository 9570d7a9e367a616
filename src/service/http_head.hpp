#pragma once
// A request's head (its request line and header fields) read strictly: whatever two readers could
// take two ways (two lengths, a length beside chunked coding, a folded line, a control byte, a line
// that ends in LF alone) is refused rather than guessed at, so that no request is ever taken out of
// another one's body, here or in a proxy in front.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "service/http_message.hpp"

namespace okavin::service {

// Why a head is refused: the status to answer and the reason. The connection ends after it.
struct HeadFault {
  int status = 400;
  std::string why;
};

struct Head {
  HttpRequest request;               // all but the body and the peer
  std::size_t content_length = 0;    // the body's length, 0 when there is none
  bool expect_continue = false;      // "Expect: 100-continue": the client waits to be told to send it
  bool close = false;                // the connection ends after the answer
};

// Where the head at the start of `bytes` ends (just past its empty line), or npos while it has not
// ended. An empty line that ends in LF alone ends it too, so that parse_head() can refuse it.
std::size_t head_end(std::string_view bytes);

// The head `head` (up to its end as head_end() finds it), or why it is refused. At most
// `max_fields` header fields (431 past that), a request line of at most `max_line` bytes (414).
std::variant<Head, HeadFault> parse_head(std::string_view head, std::size_t max_line, std::size_t max_fields);

}  // namespace okavin::service
