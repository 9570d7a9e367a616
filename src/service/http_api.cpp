#include "service/http_api.hpp"

#include <httplib.h>

#include <regex>

#include "service/auth.hpp"
#include "service/client_pool.hpp"
#include "service/requests.hpp"
#include "service/web/page.hpp"

namespace okavin::service {
namespace {

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body) + "\n", "application/json");
}

void error(httplib::Response& res, int status, const std::string& why) { reply(res, status, {{"error", why}}); }

std::string client_of(const httplib::Request& req) {
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

}  // namespace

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
  const std::string h = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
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

void HttpApi::stop() {
  events_.close();
  if (ClientPool* pool = pool_.load()) pool->release();
  server_->stop();
}

void HttpApi::routes() {
  static const std::regex kOperation(operation_path_pattern());
  static const std::vector<std::pair<std::regex, std::string>> kMethods = {
      {std::regex("/api/v1/status"), "GET"},   {std::regex("/api/v1/nodes"), "GET"},
      {std::regex("/api/v1/scan"), "POST"},    {std::regex("/api/v1/readings"), "GET"},
      {std::regex("/api/v1/readings/history"), "GET"}, {kOperation, "POST"},
      {std::regex("/api/v1/events"), "GET"},   {std::regex("/metrics"), "GET"},
  };

  // Every method and path goes through here first: an unknown path is 404, a known one asked with
  // another method 405, and then the token.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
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
      if (!bearer_matches(req.get_header_value("Authorization"), settings_.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        error(res, 401, req.has_header("Authorization") ? "wrong token" : "this needs the bearer token");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const web::PageFile& f : web::page_files()) {
    server_->Get(std::string(f.path), [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", std::string(web::kContentSecurityPolicy));
      res.set_header("X-Frame-Options", "DENY");
      res.set_content(f.body.data(), f.body.size(), std::string(f.content_type));
    });
  }

  server_->Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    Json status = state_.status(queue_.size());
    status["history"] = store_ != nullptr;  // whether /api/v1/readings/history has anything to say
    reply(res, 200, status);
  });
  server_->Get("/api/v1/nodes", [this](const httplib::Request&, httplib::Response& res) {
    const Json nodes = state_.nodes();
    if (nodes.is_null()) return error(res, 404, "no Check active has run yet");
    reply(res, 200, nodes);
  });
  server_->Get("/api/v1/readings", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, state_.readings());
  });
  server_->Get("/api/v1/readings/history", [this](const httplib::Request& req, httplib::Response& res) {
    if (!store_) return error(res, 404, "no history: the service runs without --db");
    for (const auto& [key, value] : req.params)
      if (key != "address" && key != "since" && key != "limit" && key != "every")
        return error(res, 400, "unknown parameter \"" + key.substr(0, 20) + "\"");
    const auto address = parse_address(req.get_param_value("address"));
    if (!address) return error(res, 400, "address must be a node address, 1 to ff in hexadecimal (1b, or 0x1b)");
    long long since = 0;
    if (req.has_param("since")) {
      const auto t = parse_iso(req.get_param_value("since"));
      if (!t) return error(res, 400, "since must be an ISO 8601 time, such as 2024-03-05T13:00:00Z");
      since = *t;
    }
    int limit = 1000;
    if (req.has_param("limit")) {
      const std::string l = req.get_param_value("limit");
      if (l.empty() || l.size() > 6 || l.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(l) < 1 || std::stoi(l) > 100000)
        return error(res, 400, "limit must be a number from 1 to 100000");
      limit = std::stoi(l);
    }
    // every=SECONDS: one row, the last, of each span of that many seconds (a chart over a day).
    long long every_ms = 0;
    if (req.has_param("every")) {
      const std::string e = req.get_param_value("every");
      if (e.empty() || e.size() > 5 || e.find_first_not_of("0123456789") != std::string::npos || std::stoi(e) < 1)
        return error(res, 400, "every must be a number of seconds from 1 to 99999");
      every_ms = std::stoll(e) * 1000;
    }
    std::string why;
    const Json rows = store_->history(*address, since, limit, why, every_ms);
    if (!why.empty()) return error(res, 500, "the database: " + why);
    reply(res, 200, {{"address", *address}, {"rows", rows}});
  });

  auto run = [this](const httplib::Request& req, httplib::Response& res, std::string command,
                    std::vector<std::string> operands) {
    auto job = std::make_unique<Job>();
    job->command = std::move(command);
    job->operands = std::move(operands);
    job->client = client_of(req);
    std::string why;
    auto done = queue_.push(std::move(job), why);
    if (!done) {
      res.set_header("Retry-After", std::to_string(settings_.retry_after_s));
      return error(res, 503, why);
    }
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
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber](std::size_t, httplib::DataSink& sink) {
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
