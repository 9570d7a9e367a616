#pragma once
// A real Prometheus (Debian's) run by a test on 127.0.0.1, with a configuration and a database of its
// own in a directory removed at the end, scraping one target every second and evaluating its rules
// every second; asked through its HTTP API with curl.
#include <fstream>

#include "serve_process.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"

namespace okavin::service::testing {

using okavin::test::free_port;

class PrometheusProcess {
 public:
  // Scrapes `target_port`'s /metrics; `rules`, when given, is the text of a rule file it loads.
  PrometheusProcess(int target_port, const std::string& rules = {}) : port_(free_port()) {
    std::ofstream config(dir_.path + "/prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
    if (!rules.empty()) {
      std::ofstream(dir_.path + "/rules.yml") << rules;
      config << "rule_files: [rules.yml]\n";
    }
    config << "scrape_configs:\n  - job_name: okavin\n    static_configs:\n      - targets: ['127.0.0.1:"
           << target_port << "']\n";
    config.close();
    pid_ = test::fork_child();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string conf = "--config.file=" + dir_.path + "/prometheus.yml";
      const std::string data = "--storage.tsdb.path=" + dir_.path + "/data";
      const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      ::execlp("prometheus", "prometheus", conf.c_str(), data.c_str(), listen.c_str(), "--log.level=error",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = Steady::now() + std::chrono::seconds(20);
    while (Steady::now() < end && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~PrometheusProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bool reaped = false;
    for (const auto end = Steady::now() + std::chrono::seconds(10); !reaped && Steady::now() < end;) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() { return port_ > 0 && curl(port_, "GET", "/-/ready").status == 200; }

  // GET an API path with its parameters URL-encoded; the JSON answer, or null.
  Json api(const std::string& path, const std::vector<std::string>& params = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-G"};
    for (const auto& p : params) argv.insert(argv.end(), {"--data-urlencode", p});
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    int status = 0;
    return Json::parse(run_collect(argv, status), nullptr, false);
  }
  // An instant query's result vector (empty on an error, which `error` then tells).
  Json query(const std::string& promql, std::string* error = nullptr) {
    const Json j = api("/api/v1/query", {"query=" + promql});
    if (j.is_object() && j.value("status", "") == "success") return j["data"]["result"];
    if (error) *error = j.is_object() ? j.value("error", j.dump()) : "no answer";
    return Json::array();
  }
  // The alerts pending or firing now.
  Json alerts() {
    const Json j = api("/api/v1/alerts");
    return j.is_object() && j.contains("data") ? j["data"]["alerts"] : Json::array();
  }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace okavin::service::testing
