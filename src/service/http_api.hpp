#pragma once
// The HTTP API under /api/v1, /metrics and the event stream, on cpp-httplib. Reads come from the
// state the bus master keeps; writes become jobs on the bounded queue and answer with the verdict
// once the operation has run. Every POST needs the bearer token, and off loopback every request.
// Bad requests get a JSON {"error":...} with 400, 401, 404, 405 or 413, and nothing goes on the line.
#include <atomic>
#include <memory>
#include <string>

#include "service/bus_state.hpp"
#include "service/event_stream.hpp"
#include "service/job_queue.hpp"
#include "service/metrics.hpp"
#include "service/store.hpp"

namespace httplib {
class Server;
}

namespace okavin::service {

class ClientPool;

struct ApiSettings {
  std::string token;
  bool tokens_for_reads = false;  // off loopback: every request needs the token
  std::size_t body_limit = 4096;
  std::size_t max_clients = 64;   // connections served at once
  int read_timeout_s = 5;         // for a request's headers and body
  int idle_timeout_s = 5;         // between two requests on one connection
  int retry_after_s = 5;          // told with a 503
};

class HttpApi {
 public:
  HttpApi(ApiSettings settings, BusState& state, JobQueue& queue, EventStream& events, Metrics& metrics,
          Store* store);
  ~HttpApi();
  // Binds `host`:`port` (0 picks a free port). False, with `error`, when it cannot.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  // Serves until stop(); on the calling thread.
  void serve();
  // Whether serve() has begun to listen: a stop() before that would not be heard.
  bool listening() const;
  void stop();

 private:
  void routes();
  std::unique_ptr<httplib::Server> server_;
  // Owned by the server, which makes it on its listening thread once it listens; stop() asks for it
  // from another thread.
  std::atomic<ClientPool*> pool_{nullptr};
  ApiSettings settings_;
  BusState& state_;
  JobQueue& queue_;
  EventStream& events_;
  Metrics& metrics_;
  Store* store_;
  int port_ = 0;
};

}  // namespace okavin::service
