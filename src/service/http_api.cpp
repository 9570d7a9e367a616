/*
 * Serves the HTTP API: reads are answered from BusState, the store and the metrics, and writes
 * become jobs on the queue. The constructor sets up the server and its routes; then bind() must
 * succeed before serve(), which blocks until stop() is called from another thread. Each request
 * first passes the pre-routing handler, which settles path, method and token, so the handlers
 * check only parameters and bodies. An operation holds its worker until its job has a result, and
 * an event stream holds one for as long as it is open.
 */
#include "service/http_api.hpp"

#include <httplib.h>

#include <regex>

#include "service/auth.hpp"
#include "service/client_pool.hpp"
#include "service/history_query.hpp"
#include "service/requests.hpp"
#include "service/web/page.hpp"

namespace okavin::service {
namespace {

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body) + "\n", "application/json");
}

void error(httplib::Response& res, int status, const std::string& why) { reply(res, status, {{"error", why}}); }

// An answer written as it is pulled from the database, in bounded memory: `head`, the rows as a JSON
// array's items, then `tail`. A read that fails on the way breaks the answer off, so that no client
// takes what came for all there is.
void stream_rows(httplib::Response& res, std::string head, std::shared_ptr<StoredRows> rows, std::string tail) {
  // The library calls this repeatedly until it is done, and first and ended live in the lambda
  // between calls. Each call sends up to 64 rows. With exactly 64, the first call writes head and
  // all the rows, the second only tail; with none, one call writes head and tail together.
  res.set_chunked_content_provider(
      "application/json", [head = std::move(head), rows = std::move(rows), tail = std::move(tail),
                           first = true, ended = false](std::size_t, httplib::DataSink& sink) mutable {
        std::string piece = first ? head : "";
        for (int n = 0; n < 64 && !ended; ++n) {
          const auto row = rows->next();
          if (!row && rows->failed()) return false;
          if (!row) {
            ended = true;
            piece += tail;
          } else {
            piece += (first ? "" : ",") + dump(*row);
          }
          first = false;
        }
        if (!sink.write(piece.data(), piece.size())) return false;
        if (ended) sink.done();
        return true;
      });
}

std::string client_of(const httplib::Request& req) {
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

}  // namespace

// The objects passed by reference and the store are borrowed and must outlive this one; store is
// null when the service runs without --db.
HttpApi::HttpApi(ApiSettings settings, BusState& state, JobQueue& queue, EventStream& events,
                 Metrics& metrics, Store* store)
    : server_(std::make_unique<httplib::Server>()),
      settings_(std::move(settings)),
      state_(state),
      queue_(queue),
      events_(events),
      metrics_(metrics),
      store_(store) {
  const std::size_t workers = settings_.max_clients;
  // The library calls this when it starts to listen, and owns the pool; pool_ is a borrowed
  // pointer through which stop() reaches it. As many connections may wait as there are workers:
  // with max_clients 8, 8 are served and 8 wait.
  server_->new_task_queue = [this, workers] {
    auto* pool = new ClientPool(workers, workers);
    pool_ = pool;
    return pool;
  };
  server_->set_payload_max_length(settings_.body_limit);
  server_->set_read_timeout(settings_.read_timeout_s, 0);
  server_->set_write_timeout(settings_.read_timeout_s, 0);
  server_->set_keep_alive_timeout(settings_.idle_timeout_s);
  server_->set_keep_alive_max_count(1000);
  // Small answers go out at once, not after the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // No cookies and no CORS headers are ever set: a page of another origin cannot read the answers.
  server_->set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  // What the library answers by itself (a body over the limit, a malformed request) is JSON too.
  server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library calls this for error statuses set by the handlers too; a body already written by
    // error() is kept.
    if (!res.body.empty()) return;
    const bool no_length = req.method == "POST" && !req.has_header("Content-Length") &&
                           !req.has_header("Transfer-Encoding");
    const char* why = res.status == 413 ? "the request body is over 4096 bytes"
                      : res.status == 404 ? "no such path"
                      : res.status == 400 && no_length ? "a POST needs a body with its Content-Length ({} when it says nothing)"
                      : res.status == 400 ? "malformed request"
                                          : "the request could not be served";
    error(res, res.status, why);
  });
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    error(res, 500, "internal error");
  });
  routes();
}

HttpApi::~HttpApi() = default;

bool HttpApi::bind(const std::string& host, int port, std::string& why) {
  // The socket calls take an IPv6 address without its brackets: "[::1]" becomes "::1".
  const std::string h = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  // Port 0 lets the system choose, and port_ then holds the real one. A negative result means
  // failure and is turned into 0, which below stands for not bound.
  if (port == 0) {
    port_ = server_->bind_to_any_port(h);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(h, port)) {
    port_ = port;
  }
  if (port_ == 0) {
    why = "cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not an address of this machine)";
    return false;
  }
  return true;
}

void HttpApi::serve() { server_->listen_after_bind(); }

bool HttpApi::listening() const { return server_->is_running(); }

void HttpApi::stop() {
  // The order counts: closing the streams wakes workers that may sleep up to 15 seconds in next(),
  // and release() frees an accept waiting for room, so that the server's own stop is not held up
  // by either.
  events_.close();
  if (ClientPool* pool = pool_.load()) pool->release();
  server_->stop();
}

void HttpApi::routes() {
  static const std::regex kOperation(operation_path_pattern());
  // Every route registered below needs a row here, page files aside: the pre-routing handler
  // answers 404 for a path without one. The whole path has to match, so /api/v1/readings does not
  // take in /api/v1/readings/history.
  static const std::vector<std::pair<std::regex, std::string>> kMethods = {
      {std::regex("/api/v1/status"), "GET"},   {std::regex("/api/v1/nodes"), "GET"},
      {std::regex("/api/v1/scan"), "POST"},    {std::regex("/api/v1/readings"), "GET"},
      {std::regex("/api/v1/readings/history"), "GET"}, {std::regex("/api/v1/verdicts"), "GET"},
      {kOperation, "POST"},
      {std::regex("/api/v1/events"), "GET"},   {std::regex("/metrics"), "GET"},
  };

  // Every method and path goes through here first: an unknown path is 404, a known one asked with
  // another method 405, and then the token.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The library answers HEAD with the GET handlers, so it is allowed wherever GET is.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const std::string* allowed = nullptr;
    static const std::string kGet = "GET";
    const bool page = web::page_file(req.path) != nullptr;
    if (page) allowed = &kGet;
    for (const auto& [path, m] : kMethods)
      if (std::regex_match(req.path, path)) allowed = &m;
    if (!allowed) {
      error(res, 404, "no such path: " + req.path.substr(0, 80));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (method != *allowed) {
      res.set_header("Allow", *allowed);
      error(res, 405, req.method.substr(0, 10) + " is not allowed here; use " + *allowed);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page's own files hold nothing of the bus, and a browser cannot send the token with them: they
    // are served to anyone, and the page then asks for the token before it reads the bus.
    if (method == "POST" || (settings_.tokens_for_reads && !page)) {
      // Reached for each POST, and for reads only with tokens_for_reads, which then covers
      // /metrics and the event stream as well. The text of the 401 tells a missing header from a
      // wrong token.
      if (!bearer_matches(req.get_header_value("Authorization"), settings_.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        error(res, 401, req.has_header("Authorization") ? "wrong token" : "this needs the bearer token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The handler keeps a reference to f, so the entries page_files() hands out have to live as long
  // as the server.
  for (const web::PageFile& f : web::page_files()) {
    server_->Get(std::string(f.path), [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", std::string(web::kContentSecurityPolicy));
      res.set_header("X-Frame-Options", "DENY");
      res.set_content(f.body.data(), f.body.size(), std::string(f.content_type));
    });
  }

  server_->Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    // The history field is false without a database, true while it works, and a text beginning
    // "failing: " when it does not, so a client cannot treat it as a plain boolean.
    Json status = state_.status(queue_.view());
    // Whether /api/v1/readings/history has anything to say, and whether the database is failing.
    status["history"] = !store_ ? Json(false)
                        : store_->health().failing.empty() ? Json(true)
                                                           : Json("failing: " + store_->health().failing);
    // How far apart the rows it keeps are: a chart asks for no closer spacing than that.
    status["store_every_s"] = store_ ? Json(store_->store_every_s()) : Json(nullptr);
    reply(res, 200, status);
  });
  server_->Get("/api/v1/nodes", [this](const httplib::Request&, httplib::Response& res) {
    const Json nodes = state_.nodes(queue_.view());
    if (nodes.is_null()) return error(res, 404, "no Check active has run yet");
    reply(res, 200, nodes);
  });
  server_->Get("/api/v1/readings", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, state_.readings(queue_.view()));
  });
  server_->Get("/api/v1/readings/history", [this](const httplib::Request& req, httplib::Response& res) {
    if (!store_) return error(res, 404, "no history: the service runs without --db");
    std::string why;
    // The two names are passed so that parse_page() does not refuse them; their values are checked
    // below.
    const auto page = parse_page(req.params, {"address", "every"}, why);
    if (!page) return error(res, 400, why);
    const auto address = parse_address(req.get_param_value("address"));
    if (!address) return error(res, 400, "address must be a node address, 1 to ff in hexadecimal (1b, or 0x1b)");
    // every=SECONDS: one row, the last, of each span of that many seconds (a chart over a day).
    long long every_ms = 0;
    if (req.has_param("every")) {
      const auto every = query_number(req.get_param_value("every"), 1, 99999);
      if (!every) return error(res, 400, "every must be a number of seconds from 1 to 99999");
      every_ms = *every * 1000;
    }
    auto rows = store_->readings(*address, *page, every_ms, why);
    // The last point where a database error can become a 500: once rows are streaming the status
    // has gone out, and stream_rows() can only break off.
    if (!rows) return error(res, 500, "the database: " + why);
    stream_rows(res, "{\"address\":" + std::to_string(*address) + ",\"rows\":[", std::move(rows), "]}\n");
  });
  server_->Get("/api/v1/verdicts", [this](const httplib::Request& req, httplib::Response& res) {
    if (!store_) return error(res, 404, "no verdicts are kept: the service runs without --db");
    std::string why;
    const auto page = parse_page(req.params, {}, why);
    if (!page) return error(res, 400, why);
    auto rows = store_->verdicts(*page, why);
    if (!rows) return error(res, 500, "the database: " + why);
    stream_rows(res, "{\"verdicts\":[", std::move(rows), "]}\n");
  });

  auto run = [this](const httplib::Request& req, httplib::Response& res, std::string command,
                    std::vector<std::string> operands) {
    auto job = std::make_unique<Job>();
    job->command = std::move(command);
    job->operands = std::move(operands);
    job->client = client_of(req);
    std::string why;
    // push() gives nothing when it refuses the job, with the reason in why; the client gets a 503
    // and is told when to retry.
    auto done = queue_.push(std::move(job), why);
    if (!done) {
      res.set_header("Retry-After", std::to_string(settings_.retry_after_s));
      return error(res, 503, why);
    }
    // Blocks this worker until the job has its result, so slow operations take up places for
    // clients. A job can itself end in 503, which gets the same Retry-After as a refused one.
    JobResult result = done->get();
    if (result.status == 503) res.set_header("Retry-After", std::to_string(settings_.retry_after_s));
    reply(res, result.status, result.body);
  };
  server_->Post("/api/v1/scan", [run](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    if (!empty_body(req.body, why)) return error(res, 400, why);
    run(req, res, "scan", {});
  });
  server_->Post(operation_path_pattern(),
                [run](const httplib::Request& req, httplib::Response& res) {
                  std::string why;
                  const auto op = parse_operation(req.matches[1], req.matches[2], req.body, why);
                  if (!op) return error(res, 400, why);
                  run(req, res, op->command, op->operands);
                });

  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.text(queue_.size()), "text/plain; version=0.0.4; charset=utf-8");
  });

  server_->Get("/api/v1/events", [this](const httplib::Request&, httplib::Response& res) {
    auto subscriber = events_.subscribe();
    if (!subscriber) {
      res.set_header("Retry-After", std::to_string(settings_.retry_after_s));
      return error(res, 503, "too many event streams");
    }
    res.set_header("X-Accel-Buffering", "no");
    // The last lambda runs when the response is finished with, whether it succeeded or not, and
    // gives the subscriber's place back. The shared pointers in both lambdas keep the subscriber
    // alive until then.
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
          // After 15 quiet seconds next() gives an empty text and a comment line goes out instead,
          // which event-stream readers ignore; a failed write then shows that the client has gone.
          const auto text = subscriber->next(std::chrono::seconds(15));
          if (!text) {
            sink.done();
            return true;
          }
          const std::string out = text->empty() ? std::string(": still here\n\n") : *text;
          return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [this, subscriber](bool) { events_.unsubscribe(subscriber); });
  });
}

}  // namespace okavin::service
