#pragma once
// The HTTP API under /api/v1, /metrics and the event stream, as routes on our own HTTP server. Reads
// come from the state the bus master keeps; writes become jobs on the bounded queue and answer with
// the verdict once the operation has run. Only the service's own names are answered (421 to any
// other Host, 403 to a write from another site's page); every POST needs the bearer token and a JSON
// object body, and off loopback every request needs the token before anything says whether its path
// exists. Bad requests get a JSON {"error":...} with their 4xx, and nothing goes on the line.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "service/bus_state.hpp"
#include "service/event_stream.hpp"
#include "service/host_names.hpp"
#include "service/http_server.hpp"
#include "service/job_queue.hpp"
#include "service/metrics.hpp"
#include "service/store.hpp"

namespace okavin::service {

struct ApiSettings {
  std::string token;
  bool tokens_for_reads = false;  // off loopback: every request needs the token
  HostNames names;                // whose Host and Origin are the service's own
  HttpLimits limits;
  int retry_after_s = 5;          // told with a 503
};

class HttpApi {
 public:
  HttpApi(ApiSettings settings, BusState& state, JobQueue& queue, EventStream& events, Metrics& metrics,
          Store* store);
  // Binds `host`:`port` (0 picks a free port). False, with `error`, when it cannot.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return server_.port(); }
  // Serves until stop(); on the calling thread.
  void serve();
  // Ends every event stream and the server; from any thread.
  void stop();

 private:
  // What a path is served with: "/api/v1/status", "/api/v1/nodes/{}/x" ({} standing for one
  // segment), or a regular expression whose groups are the segments.
  struct Route {
    std::string method;   // GET (which takes HEAD too) or POST
    std::string pattern;
    bool open = false;    // served without the token off loopback too (the page's own files)
    std::function<HttpResponse(const HttpRequest&, const std::vector<std::string>& segments)> run;
    std::shared_ptr<const std::regex> regex = nullptr;  // instead of the pattern
    bool matches(const std::string& path, std::vector<std::string>& segments) const;
  };
  void routes();
  HttpResponse handle(const HttpRequest& req) const;
  HttpResponse checked(const HttpRequest& req) const;
  HttpResponse run_job(const HttpRequest& req, std::string command, std::vector<std::string> operands) const;
  HttpResponse history(const HttpRequest& req) const;
  HttpResponse verdicts(const HttpRequest& req) const;
  HttpResponse event_stream() const;

  ApiSettings settings_;
  BusState& state_;
  JobQueue& queue_;
  EventStream& events_;
  Metrics& metrics_;
  Store* store_;
  std::vector<Route> routes_;
  HttpServer server_;
};

}  // namespace okavin::service
