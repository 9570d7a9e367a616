// okavin serve under load: the service polling nine demo nodes at 9600 while 200 HTTP clients read
// /api/v1/readings and /metrics, each on a kept-alive connection, for LOAD seconds: requests/s, p50
// and p99 latency, and the refresh pass's mean time (from the service's own histogram) against its
// ideal, with and without the clients; two Modbus clients reading every node's input registers every
// 100 ms, alone and beside the HTTP clients: their answers/s, p50 and p99 latency, and the pass
// again; a relay POST's time to its verdict against the pass in progress plus the operation; then
// CPU and RSS with the database over SOAK seconds; and at 1200, how long SIGTERM takes to end the
// service during a scan and during refresh passes.
// usage: bench_serve_load [LOAD_SECONDS [SOAK_SECONDS]]   (default 30 and 120; 30 600 for the
// ten-minute figures)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/line_settings.hpp"
#include "link/uart.hpp"
#include "modbus_clients.hpp"

namespace {


using Steady = std::chrono::steady_clock;

// The pauses of a pass (370 ms) and, for each of nine nodes, a poll frame and its eleven-byte reply
// read (16 characters) after the node's turnaround.
double pass_ideal_ms(int baud, double turnaround_ms) { return 370 + 9 * (16 * okavin::char_time(baud) / 1000 + turnaround_ms); }

struct Service {
  pid_t pid = -1;
  int port = 0;
  int modbus_port = 0;  // with --modbus
  explicit Service(const std::vector<std::string>& args) {
    int e[2];
    if (::pipe(e) != 0) std::exit(1);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(e[1], 2);
      ::close(e[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      std::vector<char*> argv{const_cast<char*>(OKAVIN_BIN), const_cast<char*>("serve")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OKAVIN_BIN, argv.data());
      ::_exit(127);
    }
    ::close(e[1]);
    std::string log;
    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
    std::smatch m;
    const auto end = Steady::now() + std::chrono::seconds(20);
    while (Steady::now() < end && !std::regex_search(log, m, listening)) {
      pollfd p{e[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(e[0], buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
    if (!std::regex_search(log, m, listening)) {
      std::fprintf(stderr, "okavin serve did not start: %s\n", log.c_str());
      std::exit(1);
    }
    port = std::stoi(m[1]);
    static const std::regex modbus(R"(modbus gateway on 127\.0\.0\.1:(\d+),)");
    if (std::regex_search(log, m, modbus)) modbus_port = std::stoi(m[1]);
    // The rest of the log is not read; a thread keeps the pipe drained.
    std::thread([fd = e[0]] {
      char buf[1024];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
  }
  ~Service() { stop(); }
  // SIGTERM, and how long it took to end, in milliseconds.
  double stop() {
    if (pid < 0) return 0;
    const auto t0 = Steady::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  }
};

// SIGTERM while the service at 1200 runs a scan a client asked for (or, with `poll`, refresh passes
// and no scan): how long it takes to end. The scan's client is answered with what it had found.
double stop_at_1200_ms(const std::string& d, bool poll) {
  std::vector<std::string> args = {"--demo", "--baud", "1200", "--scan-every", "0", "--http", "127.0.0.1:0",
                                   "--token-file", d + "/token", "--db", d + "/stop.db"};
  if (poll) args.insert(args.end(), {"--poll", "1"});
  Service s(args);
  std::string token;
  std::ifstream(d + "/token") >> token;
  std::thread scan;
  if (!poll)
    scan = std::thread([&] {
      httplib::Client c("127.0.0.1", s.port);
      c.set_read_timeout(60, 0);
      c.Post("/api/v1/scan", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    });
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the line begun, the scan or the passes under way
  const double ms = s.stop();
  if (scan.joinable()) scan.join();
  return ms;
}

// sum and count of the pass histograms from /metrics, every poller's.
std::pair<double, double> pass_histogram(int port) {
  httplib::Client c("127.0.0.1", port);
  const auto r = c.Get("/metrics");
  double sum = 0, count = 0;
  if (!r) return {0, 0};
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("okavin_pass_duration_seconds_sum{", 0) == 0) sum += std::stod(line.substr(line.find("} ") + 2));
    if (line.rfind("okavin_pass_duration_seconds_count{", 0) == 0) count += std::stod(line.substr(line.find("} ") + 2));
  }
  return {sum, count};
}

double mean_pass_ms(int port, int seconds) {
  const auto a = pass_histogram(port);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto b = pass_histogram(port);
  return b.second > a.second ? (b.first - a.first) / (b.second - a.second) * 1000 : 0;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

struct Proc {
  double cpu_s;
  long rss_kb;
};
Proc sample(pid_t pid) {
  Proc p{0, 0};
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  p.cpu_s = static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kb = std::stol(line.substr(6));
  return p;
}

// What the Modbus clients saw over `seconds`, told as a line and as figures of `what`.
void tell_modbus(const std::string& what, const bench::ModbusFigures& f, double seconds) {
  constexpr double kAsked = 2.0 * bench::kModbusNodes * 1000 / bench::kModbusEvery.count();
  std::vector<double> ms = f.ms;
  const double rps = static_cast<double>(ms.size()) / seconds;
  const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  std::printf("2 Modbus clients %s for %.0f s: %.1f answers/s (asked %.0f), p50 %.3f ms, p99 %.3f ms, %ld exceptions,"
              " %ld not answered\n", what.c_str(), seconds, rps, kAsked, p50, p99, f.sum(f.exceptions), f.sum(f.failures));
  for (const auto& [why, count] : f.exceptions) std::printf("  %ld exceptions: %s\n", count, why.c_str());
  for (const auto& [why, count] : f.failures) std::printf("  %ld not answered: %s\n", count, why.c_str());
  std::printf("FIGURE\tmodbus answers per second, 2 clients %s (ideal: each node every 100 ms)\t%.1f\t%.0f\t1/s\n",
              what.c_str(), rps, kAsked);
  std::printf("FIGURE\tmodbus latency p50, 2 clients %s\t%.3f\t-\tms\n", what.c_str(), p50);
  std::printf("FIGURE\tmodbus latency p99, 2 clients %s\t%.3f\t-\tms\n", what.c_str(), p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--modbus-client") return bench::modbus_client_main(std::atoi(argv[2]), std::atof(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const int load_s = argc > 1 ? std::atoi(argv[1]) : 30;
  const int soak_s = argc > 2 ? std::atoi(argv[2]) : 120;
  const double ideal = pass_ideal_ms(9600, 2);
  char dir[] = "/tmp/okavin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string d = dir;
  {
    Service s({"--demo", "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0", "--max-clients", "256",
               "--token-file", d + "/token", "--db", d + "/readings.db", "--store-every", "0", "--modbus=127.0.0.1:0"});
    std::string token;
    std::ifstream(d + "/token") >> token;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the sweep and a first pass
    const double quiet = mean_pass_ms(s.port, 10);
    std::printf("refresh pass, no clients: %.1f ms (ideal %.1f ms, ratio %.4f)\n", quiet, ideal, quiet / ideal);
    {
      const int alone_s = std::min(load_s, 5);
      bench::ModbusClients modbus(s.modbus_port, 2, alone_s);
      tell_modbus("alone", modbus.wait(), alone_s);
    }

    // 200 clients, each on its own kept-alive connection, readings and metrics in turn.
    constexpr int kClients = 200;
    struct HttpClients {
      std::atomic<bool> stop{false};
      std::vector<std::vector<double>> latencies = std::vector<std::vector<double>>(kClients);
      std::vector<long> failures = std::vector<long>(kClients);
      std::vector<std::thread> threads;
      explicit HttpClients(int port) {
        for (int i = 0; i < kClients; ++i)
          threads.emplace_back([this, port, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_read_timeout(30, 0);
            for (long n = 0; !stop; ++n) {
              const auto t0 = Steady::now();
              const auto r = c.Get(n % 2 ? "/metrics" : "/api/v1/readings");
              const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
              if (r && r->status == 200) latencies[i].push_back(ms);
              else ++failures[i];
            }
          });
      }
      void end() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
      }
      ~HttpClients() { end(); }
    };
    auto http = std::make_unique<HttpClients>(s.port);
    auto& latencies = http->latencies;
    auto& failures = http->failures;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto began = Steady::now();
    const double loaded = mean_pass_ms(s.port, load_s);
    const double took = std::chrono::duration<double>(Steady::now() - began).count() + 1;
    http->end();
    std::vector<double> all;
    long failed = 0;
    for (int i = 0; i < kClients; ++i) {
      all.insert(all.end(), latencies[i].begin(), latencies[i].end());
      failed += failures[i];
    }
    const double rps = all.size() / took;
    const double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
    std::printf("200 clients for %d s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld failed\n", load_s, rps, p50,
                p99, failed);
    std::printf("refresh pass under the clients: %.1f ms (ideal %.1f ms, ratio %.4f)\n", loaded, ideal, loaded / ideal);
    std::printf("FIGURE\tpolling pass at 9600 under 200 clients, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n", loaded, ideal);
    std::printf("FIGURE\tpolling pass at 9600 with no clients, mean\t%.1f\t%.1f\tms\n", quiet, ideal);
    std::printf("FIGURE\thttp requests per second, 200 clients\t%.0f\t-\t1/s\n", rps);
    std::printf("FIGURE\thttp latency p50, 200 clients\t%.2f\t-\tms\n", p50);
    std::printf("FIGURE\thttp latency p99, 200 clients\t%.2f\t-\tms\n", p99);

    // Two Modbus clients beside the HTTP clients, each reading every node's input registers every
    // 100 ms: the gateway answers from what the service knows, and the pass stays what it was.
    {
      HttpClients beside(s.port);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bench::ModbusClients modbus(s.modbus_port, 2, load_s);
      const double with_modbus = mean_pass_ms(s.port, load_s);
      const bench::ModbusFigures figures = modbus.wait();
      tell_modbus("beside 200 http clients", figures, load_s);
      std::printf("refresh pass under the HTTP and Modbus clients: %.1f ms (ideal %.1f ms, ratio %.4f)\n", with_modbus,
                  ideal, with_modbus / ideal);
      std::printf("FIGURE\tpolling pass at 9600 under 200 http and 2 modbus clients, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n",
                  with_modbus, ideal);
    }

    // A relay request at a random moment of the refresh: its verdict comes after the pass in
    // progress and the operation as the commands run it: its pause, frame, pause and probe (about
    // 110 ms at 9600), then the probe's reply heard out before the verdict is taken (at most the
    // turnaround allowance and the longest reply).
    httplib::Client c("127.0.0.1", s.port);
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    std::vector<double> posts;
    std::srand(42);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + std::rand() % 600));
      const auto t0 = Steady::now();
      const auto r = c.Post("/api/v1/nodes/0x1b/relay", auth, i % 2 ? R"({"state":"off"})" : R"({"state":"on"})",
                            "application/json");
      if (r && r->status == 200) posts.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    const double bound = ideal + 110 + okavin::kTurnaroundAllowance / 1000.0 + okavin::kLongestReply * okavin::char_time(9600) / 1000;
    const double worst = percentile(posts, 1.0), median = percentile(posts, 0.5);
    std::printf("relay POST to its verdict over %zu requests: median %.1f ms, worst %.1f ms (bound: a pass and the"
                " operation, %.1f ms)\n", posts.size(), median, worst, bound);
    std::printf("FIGURE\trelay POST to verdict, worst (limit: a pass + the operation)\t%.1f\t%.1f\tms\n", worst, bound);

    // CPU and RSS with the database, sampled every tenth of the soak.
    if (soak_s > 0) {
      const int step = std::max(1, soak_s / 10);
      Proc first = sample(s.pid), last = first;
      std::printf("soak %d s with the database: t/s  cpu%%  rss/kB\n", soak_s);
      for (int t = step; t <= soak_s; t += step) {
        std::this_thread::sleep_for(std::chrono::seconds(step));
        const Proc p = sample(s.pid);
        std::printf("  %5d  %5.2f  %6ld\n", t, (p.cpu_s - last.cpu_s) / step * 100, p.rss_kb);
        last = p;
      }
      std::printf("FIGURE\tservice RSS after the soak against its start\t%ld\t%ld\tkB\n", last.rss_kb, first.rss_kb);
      std::printf("FIGURE\tservice CPU over the soak\t%.2f\t-\t%%\n", (last.cpu_s - first.cpu_s) / soak_s * 100);
    }
  }
  for (const bool poll : {false, true}) {
    const double ms = stop_at_1200_ms(d, poll);
    const char* what = poll ? "during refresh passes" : "during a scan";
    std::printf("SIGTERM %s at 1200 to the end of the service: %.1f ms\n", what, ms);
    std::printf("FIGURE\tSIGTERM %s at 1200 to exit (limit 1 s)\t%.1f\t1000\tms\n", what, ms);
  }
  std::filesystem::remove_all(d);
  return 0;
}
