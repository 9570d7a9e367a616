// okavin serve with a broker attached: the service polling nine demo nodes at 9600 and publishing
// every pass to Debian's mosquitto, with a subscriber on the nodes' objects, two Modbus clients
// (bench/modbus_clients.hpp) reading every node every 100 ms and 20 HTTP clients reading
// /api/v1/readings every 100 ms
// beside them. For MEASURE seconds each: the refresh pass against its ideal with the HTTP clients
// alone, with the broker and the Modbus clients too, and while the broker is away; and the publish
// latency from a pass's end to the subscriber (p50, p99). A pass's end is the time stamp of its readings, which carries
// milliseconds: each latency is the true one plus what the stamp cut off, under 1 ms.
// usage: bench_serve_mqtt [MEASURE_SECONDS]   (default 20); bench_serve_mqtt --modbus-client PORT SECONDS is
// one of its Modbus clients
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/line_settings.hpp"
#include "modbus_clients.hpp"
#include "service/results.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"

namespace {

using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
using okavin::test::ChildProcess;
using okavin::test::free_port;

// The pauses of a pass (370 ms) and, for each of nine nodes, a poll frame and its eleven-byte reply
// read (16 characters) after the node's turnaround.
double pass_ideal_ms(int baud, double turnaround_ms) { return 370 + 9 * (16 * okavin::char_time(baud) / 1000 + turnaround_ms); }

// A child's output, line by line.
std::vector<std::string> lines_of(ChildProcess& child) {
  std::vector<std::string> lines;
  std::istringstream in(child.text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the child's output matches; what the first group caught. Ends the bench when nothing
// matches in time.
std::string wait_for(ChildProcess& child, const std::regex& form) {
  std::string caught;
  const bool seen = child.wait_for(
      [&](const std::string& text) {
        std::smatch m;
        if (!std::regex_search(text, m, form)) return false;
        caught = m.size() > 1 ? m[1].str() : m[0].str();
        return true;
      },
      std::chrono::seconds(20));
  if (!seen) {
    std::fprintf(stderr, "not seen in time; the child said:\n%s\n", child.text().c_str());
    std::exit(1);
  }
  return caught;
}

// One GET over a connection of its own; the body, or empty.
std::string get(int port, const std::string& path) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  const auto body = text.find("\r\n\r\n");
  return body == std::string::npos ? "" : text.substr(body + 4);
}

// The mean time between the ends of node 01's passes, as the API's readings stamp them, over
// `seconds`; the longest of them in `longest`.
double mean_pass_ms(int port, int seconds, double& longest) {
  std::set<long long> ends;
  const auto until = Steady::now() + std::chrono::seconds(seconds);
  while (Steady::now() < until) {
    const Json r = Json::parse(get(port, "/api/v1/readings"), nullptr, false);
    if (r.is_object() && !r["nodes"].empty())
      if (const auto t = okavin::service::parse_iso(r["nodes"][0]["time"].get<std::string>())) ends.insert(*t);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  longest = 0;
  for (auto it = ends.begin(); it != ends.end() && std::next(it) != ends.end(); ++it)
    longest = std::max(longest, static_cast<double>(*std::next(it) - *it));
  if (ends.size() < 2) return 0;
  return static_cast<double>(*ends.rbegin() - *ends.begin()) / static_cast<double>(ends.size() - 1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<std::string> service_args(const std::string& dir, const std::vector<std::string>& more) {
  std::vector<std::string> args = {OKAVIN_BIN, "serve", "--demo", "--poll", "1", "--scan-every", "0", "--http",
                                   "127.0.0.1:0", "--token-file", dir + "/token"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

constexpr int kHttpClients = 20;
const std::regex kListening(R"(listening on http://127\.0\.0\.1:(\d+)/)");

// HTTP readers beside the broker, each asking every 100 ms, as a dashboard or a SCADA polls.
class HttpLoad {
 public:
  HttpLoad(int port, int clients) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, port] {
        while (!stop_) {
          get(port, "/api/v1/readings");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
  }
  ~HttpLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--modbus-client") return bench::modbus_client_main(std::atoi(argv[2]), std::atof(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int measure_s = argc > 1 ? std::atoi(argv[1]) : 20;
  const double ideal = pass_ideal_ms(9600, 2);
  char made[] = "/tmp/okavin-bench-mqtt-XXXXXX";
  if (!::mkdtemp(made)) return 1;
  const std::string dir = made;
  const int broker_port = free_port();
  const passwd* me = ::getpwuid(::geteuid());
  std::ofstream(dir + "/mosquitto.conf") << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n"
                                         << "persistence false\nlog_dest stderr\nuser "
                                         << (me ? me->pw_name : "root") << "\n";
  const std::vector<std::string> broker_argv = {"mosquitto", "-c", dir + "/mosquitto.conf"};
  const std::string broker = "127.0.0.1:" + std::to_string(broker_port);

  double without = 0, longest_without = 0;
  {
    ChildProcess s(service_args(dir, {}));
    const int port = std::stoi(wait_for(s, kListening));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the sweep and a first pass
    HttpLoad http(port, kHttpClients);
    without = mean_pass_ms(port, measure_s, longest_without);
    std::printf("refresh pass without MQTT, %d HTTP clients: %.1f ms (ideal %.1f ms, ratio %.4f; the longest %.0f ms)\n",
                kHttpClients, without, ideal, without / ideal, longest_without);
  }

  auto b = std::make_unique<ChildProcess>(broker_argv);
  wait_for(*b, std::regex(" running"));
  ChildProcess sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_port), "-q", "1", "-t",
             "okavin/demo/node/+", "-F", "%U %t %p"});
  ChildProcess s(service_args(dir, {"--mqtt", broker, "--mqtt-discovery", "--modbus=127.0.0.1:0"}));
  const int port = std::stoi(wait_for(s, kListening));
  const int modbus_port = std::stoi(wait_for(s, std::regex(R"(modbus gateway on 127\.0\.0\.1:(\d+),)")));
  wait_for(s, std::regex("mqtt: connected"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  HttpLoad http(port, kHttpClients);
  const std::size_t skip = lines_of(sub).size();
  double with = 0, longest_with = 0;
  bench::ModbusFigures modbus;
  {
    bench::ModbusClients clients(modbus_port, 2, measure_s);
    with = mean_pass_ms(port, measure_s, longest_with);
    modbus = clients.wait();
  }
  // The latency of every node's object: when the subscriber had it against its pass's end.
  std::vector<double> latencies, last_of_pass;
  std::map<long long, double> pass_last;  // pass end: the latest of its nine
  const auto lines = lines_of(sub);
  for (std::size_t i = skip; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    double received = 0;
    std::string topic;
    in >> received >> topic;
    std::string payload;
    std::getline(in, payload);
    const Json j = Json::parse(payload, nullptr, false);
    if (!j.is_object() || !j["time"].is_string()) continue;
    const auto end = okavin::service::parse_iso(j["time"].get<std::string>());
    if (!end) continue;
    const double ms = received * 1000 - static_cast<double>(*end);
    latencies.push_back(ms);
    pass_last[*end] = std::max(pass_last[*end], ms);
  }
  for (const auto& [end, ms] : pass_last) last_of_pass.push_back(ms);
  std::printf("refresh pass with the broker, 2 Modbus clients (%zu answers, %ld exceptions, %ld not answered) and %d"
              " HTTP clients: %.1f ms (ideal %.1f ms, ratio %.4f; the longest %.0f ms)\n",
              modbus.ms.size(), bench::ModbusFigures::sum(modbus.exceptions), bench::ModbusFigures::sum(modbus.failures),
              kHttpClients, with, ideal, with / ideal, longest_with);
  std::printf("publish latency, a pass's end to the subscriber, %zu messages of %zu passes: p50 %.2f ms, p99 %.2f ms;"
              " the ninth node's: p50 %.2f ms, p99 %.2f ms\n",
              latencies.size(), pass_last.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(last_of_pass, 0.5), percentile(last_of_pass, 0.99));

  b.reset();  // the broker goes away; the service keeps trying
  wait_for(s, std::regex("mqtt: lost"));
  const long rss_gone = rss_kb(s.pid());
  double longest_away = 0;
  const double away = mean_pass_ms(port, measure_s, longest_away);
  const long rss_away = rss_kb(s.pid());
  std::printf("refresh pass while the broker is away: %.1f ms (ideal %.1f ms, ratio %.4f; the longest %.0f ms)\n", away,
              ideal, away / ideal, longest_away);
  std::printf("service RSS as the broker went away: %ld kB; %d s later: %ld kB\n", rss_gone, measure_s, rss_away);
  std::printf("FIGURE\tpolling pass at 9600 with the broker, 2 modbus and 20 http clients, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n",
              with, ideal);
  std::printf("FIGURE\tpolling pass at 9600 while the broker is away, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n", away,
              ideal);
  std::printf("FIGURE\tpolling pass at 9600 without MQTT, HTTP clients, mean\t%.1f\t%.1f\tms\n", without, ideal);
  std::printf("FIGURE\tmqtt publish latency from a pass's end, p50\t%.2f\t-\tms\n", percentile(latencies, 0.5));
  std::printf("FIGURE\tmqtt publish latency from a pass's end, p99\t%.2f\t-\tms\n", percentile(latencies, 0.99));
  std::printf("FIGURE\tservice RSS after the broker was away, against as it went\t%ld\t%ld\tkB\n", rss_away, rss_gone);
  s.end(SIGTERM);
  std::filesystem::remove_all(dir);
  return 0;
}
