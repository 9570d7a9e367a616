#include "service/http_api.hpp"

#include <regex>

#include "service/api_answer.hpp"
#include "service/auth.hpp"
#include "service/json_body.hpp"
#include "service/requests.hpp"
#include "service/web/page.hpp"

namespace okavin::service {
namespace {

// The segments of `path` that stand where `pattern` has {}; false when it does not match.
bool segments_match(std::string_view pattern, std::string_view path, std::vector<std::string>& segments) {
  for (;;) {
    const auto p = pattern.find('/'), q = path.find('/');
    const std::string_view want = pattern.substr(0, p), got = path.substr(0, q);
    if (want == "{}") {
      if (got.empty()) return false;
      segments.emplace_back(got);
    } else if (want != got) {
      return false;
    }
    if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

// No cookies and no CORS headers are ever set: a page of another origin cannot read the answers.
HttpResponse guarded(HttpResponse res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace

bool HttpApi::Route::matches(const std::string& path, std::vector<std::string>& segments) const {
  segments.clear();
  if (!regex) return segments_match(pattern, path, segments);
  std::smatch m;
  if (!std::regex_match(path, m, *regex)) return false;
  for (std::size_t i = 1; i < m.size(); ++i) segments.push_back(m[i]);
  return true;
}

HttpApi::HttpApi(ApiSettings settings, BusState& state, JobQueue& queue, EventStream& events, Metrics& metrics,
                 Store* store)
    : settings_(std::move(settings)),
      state_(state),
      queue_(queue),
      events_(events),
      metrics_(metrics),
      store_(store),
      server_(
          settings_.limits, [this](const HttpRequest& req) { return handle(req); },
          [](int status, const std::string& why) { return guarded(error_answer(status, why)); }) {
  routes();
}

bool HttpApi::bind(const std::string& host, int port, std::string& why) { return server_.listen(host, port, why); }

void HttpApi::serve() { server_.serve(); }

void HttpApi::stop() {
  events_.close();
  server_.stop();
}

HttpResponse HttpApi::handle(const HttpRequest& req) const { return guarded(checked(req)); }

// Every request goes through here first: the Host and the Origin, then (off loopback) the token, an
// unknown path 404 and a known one asked with another method 405, then a POST's token and body.
HttpResponse HttpApi::checked(const HttpRequest& req) const {
  const std::string* host = req.header("host");
  if (host && !settings_.names.host_is_ours(*host))
    return error_answer(421, "this service answers only to its own names; give --allow-host NAME for another");
  const bool post = req.method == "POST";
  if (const std::string* origin = req.header("origin"); post && origin && !settings_.names.origin_is_ours(*origin))
    return error_answer(403, "a page of another site may not write here");

  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* found = nullptr;
  const Route* other = nullptr;  // the path's route for another method
  std::vector<std::string> segments;
  for (const Route& r : routes_) {
    if (!r.matches(req.path, segments)) continue;
    (r.method == method ? found : other) = &r;
    if (found) break;
  }
  const bool needs_token = post || (settings_.tokens_for_reads && !(found && found->open));
  const bool token_first = settings_.tokens_for_reads;
  auto refused = [&] {
    HttpResponse res = error_answer(401, req.header("authorization") ? "wrong token" : "this needs the bearer token");
    res.set_header("WWW-Authenticate", "Bearer");
    return res;
  };
  const std::string* authorization = req.header("authorization");
  const bool token_ok = authorization && bearer_matches(*authorization, settings_.token);
  if (needs_token && token_first && !token_ok) return refused();
  if (!found && !other) return error_answer(404, "no such path: " + req.path.substr(0, 80));
  if (!found) {
    HttpResponse res = error_answer(405, req.method.substr(0, 10) + " is not allowed here; use " + other->method);
    res.set_header("Allow", other->method == "GET" ? "GET, HEAD" : other->method);
    return res;
  }
  if (needs_token && !token_ok) return refused();
  if (post) {
    std::string why;
    if (!json_object_body(req.body, why)) return error_answer(400, why);
  }
  found->matches(req.path, segments);
  return found->run(req, segments);
}

HttpResponse HttpApi::run_job(const HttpRequest& req, std::string command, std::vector<std::string> operands) const {
  auto job = std::make_unique<Job>();
  job->command = std::move(command);
  job->operands = std::move(operands);
  job->client = req.client();
  std::string why;
  auto done = queue_.push(std::move(job), why);
  const std::string retry_after = std::to_string(settings_.retry_after_s);
  if (!done) {
    HttpResponse res = error_answer(503, why);
    res.set_header("Retry-After", retry_after);
    return res;
  }
  JobResult result = done->get();
  HttpResponse res = json_answer(result.status, result.body);
  if (result.status == 503) res.set_header("Retry-After", retry_after);
  return res;
}

void HttpApi::routes() {
  auto get = [this](std::string pattern, auto run) {
    routes_.push_back({"GET", std::move(pattern), false, run});
  };
  for (const web::PageFile& f : web::page_files()) {
    // The page's own files hold nothing of the bus, and a browser cannot send the token with them: they
    // are served to anyone, and the page then asks for the token before it reads the bus.
    routes_.push_back({"GET", std::string(f.path), true, [&f](const HttpRequest&, const std::vector<std::string>&) {
                         HttpResponse res;
                         res.content_type = std::string(f.content_type);
                         res.body = std::string(f.body);
                         res.set_header("Content-Security-Policy", std::string(web::kContentSecurityPolicy));
                         res.set_header("X-Frame-Options", "DENY");
                         return res;
                       }});
  }
  get("/api/v1/status", [this](const HttpRequest&, const std::vector<std::string>&) {
    Json status = state_.status(queue_.view());
    // Whether /api/v1/readings/history has anything to say, and whether the database is failing.
    status["history"] = !store_ ? Json(false)
                        : store_->health().failing.empty() ? Json(true)
                                                           : Json("failing: " + store_->health().failing);
    // How far apart the rows it keeps are: a chart asks for no closer spacing than that.
    status["store_every_s"] = store_ ? Json(store_->store_every_s()) : Json(nullptr);
    return json_answer(200, status);
  });
  get("/api/v1/nodes", [this](const HttpRequest&, const std::vector<std::string>&) {
    const Json nodes = state_.nodes(queue_.view());
    if (nodes.is_null()) return error_answer(404, "no Check active has run yet");
    return json_answer(200, nodes);
  });
  get("/api/v1/readings", [this](const HttpRequest&, const std::vector<std::string>&) {
    return json_answer(200, state_.readings(queue_.view()));
  });
  get("/api/v1/readings/history", [this](const HttpRequest& req, const std::vector<std::string>&) { return history(req); });
  get("/api/v1/verdicts", [this](const HttpRequest& req, const std::vector<std::string>&) { return verdicts(req); });
  get("/metrics", [this](const HttpRequest&, const std::vector<std::string>&) {
    HttpResponse res;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = metrics_.text(queue_.size());
    return res;
  });
  get("/api/v1/events", [this](const HttpRequest&, const std::vector<std::string>&) { return event_stream(); });

  routes_.push_back({"POST", "/api/v1/scan", false, [this](const HttpRequest& req, const std::vector<std::string>&) {
                       std::string why;
                       if (!empty_body(req.body, why)) return error_answer(400, why);
                       return run_job(req, "scan", {});
                     }});
  // The one-node operations, as the operation table names them: the node's address and the operation.
  Route operation{"POST", {}, false, [this](const HttpRequest& req, const std::vector<std::string>& segments) {
                    std::string why;
                    const auto parsed = parse_operation(segments[0], segments[1], req.body, why);
                    if (!parsed) return error_answer(400, why);
                    return run_job(req, parsed->command, parsed->operands);
                  }};
  operation.regex = std::make_shared<const std::regex>(operation_path_pattern());
  routes_.push_back(std::move(operation));
}

HttpResponse HttpApi::event_stream() const {
  auto subscriber = events_.subscribe();
  if (!subscriber) {
    HttpResponse res = error_answer(503, "too many event streams");
    res.set_header("Retry-After", std::to_string(settings_.retry_after_s));
    return res;
  }
  // The subscription ends with the answer, however it ends.
  std::shared_ptr<void> subscribed(nullptr, [&events = events_, subscriber](void*) { events.unsubscribe(subscriber); });
  HttpResponse res;
  res.content_type = "text/event-stream";
  res.set_header("X-Accel-Buffering", "no");
  res.pull = [subscriber, subscribed](std::string& out) {
    const auto text = subscriber->next(std::chrono::seconds(15));
    if (!text) return false;
    out += text->empty() ? std::string(": still here\n\n") : *text;
    return true;
  };
  return res;
}

}  // namespace okavin::service
