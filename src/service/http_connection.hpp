#pragma once
// One client's connection: each request read within its bounds (head, body) and its deadline, the
// requests taken one after the other in the order they came (pipelined ones too) and each answered
// before the next is read, so that a connection never holds more than one request and its answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "service/http_message.hpp"

namespace okavin::service {

struct HttpLimits {
  std::size_t line = 2048;         // the request line (414 past it)
  std::size_t head = 8192;         // the request line and the header fields (431 past it)
  std::size_t fields = 64;         // header fields (431 past them)
  std::size_t body = 4096;         // a request's body (413 past it)
  std::chrono::milliseconds idle{5000};     // for a request's first byte, between two requests too
  std::chrono::milliseconds request{4000};  // for a whole request from its first byte (408 past it)
  std::chrono::milliseconds write{10000};   // for each piece of an answer to be taken in
  std::size_t max_clients = 64;    // connections served at once; the rest wait to be accepted
  std::size_t per_address = 16;    // connections from one client address (503 past them)
  // Whether this machine's own addresses are held to `per_address` too. The service does not hold
  // them: a program here can take any of 127.0.0.0/8 as its address, so the cap would stop nobody,
  // and a reverse proxy or a script's parallel requests come from there. The tests do, to see the cap.
  bool per_loopback_address = false;
  int backlog = 1024;              // connections waiting to be accepted
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// The answer to a request refused before it reached the routes (a bad head, a body too large, a
// time-out): `status` and why.
using HttpFaultAnswer = std::function<HttpResponse(int status, const std::string& why)>;

struct HttpPeer {
  std::string address;
  int port = 0;
};

// What a connection needs of its server.
struct HttpConnectionContext {
  const HttpLimits& limits;
  const HttpHandler& handler;
  const HttpFaultAnswer& fault;
  int stop_fd;                              // readable once the server stops
  const std::atomic<bool>& stopping;
  std::function<bool()> crowded;            // no keep-alive while others wait for a connection
};

// Serves the connection `fd` (non-blocking) until it ends, and closes it.
void serve_connection(int fd, const HttpPeer& peer, const HttpConnectionContext& context);
// Answers 503 to a connection that is not served (`why`), and closes it.
void refuse_connection(int fd, const std::string& why, const HttpConnectionContext& context);

}  // namespace okavin::service
