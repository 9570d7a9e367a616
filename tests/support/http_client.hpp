#pragma once
// A plain HTTP/1.1 client over a socket of its own, for the tests and the benches: it sends whatever
// it is given (a request cut short, two lengths, a byte at a time, things a library would not send)
// and reads answers one at a time off a kept-alive connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace okavin::test {

struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and the header fields
  std::string body;  // de-chunked
  // The value of the first header of that name (any case), empty when there is none.
  std::string header(std::string_view name) const;
};

class RawHttpClient {
 public:
  // Connects to 127.0.0.1:`port`, from the loopback address `source` (such as 127.0.0.7) when given.
  explicit RawHttpClient(int port, const std::string& source = {});
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has gone.
  bool send(std::string_view bytes);
  // No more to send: the write side is shut, the read side stays open.
  void shut_write();
  // The next answer, waiting at most `limit` for it to come whole; none when the connection ended or
  // time ran out first. `to_head`: the answer to a HEAD request, which has no body.
  std::optional<HttpAnswer> answer(std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                                   bool to_head = false);
  // True when the server closes the connection (an end or a reset) within `limit`; what came
  // before is dropped.
  bool closed_by_server(std::chrono::milliseconds limit);

 private:
  // Reads more into pending_ until `deadline`; false at the end of the connection or the deadline.
  bool more(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A request as a client writes it, with Host: 127.0.0.1 and a Content-Length when there is a body.
std::string request_text(const std::string& method, const std::string& path, const std::string& body = {},
                         const std::vector<std::string>& headers = {});

}  // namespace okavin::test
