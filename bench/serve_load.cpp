// okavin serve under load: the service polling nine demo nodes at 9600 while 200 HTTP clients read
// /api/v1/readings and /metrics, each on a kept-alive connection, for LOAD seconds: requests/s, p50
// and p99 latency, and the refresh pass's mean time (from the service's own histogram) against its
// ideal, with and without the clients; two Modbus clients reading every node's input registers every
// 100 ms, alone and beside the HTTP clients: their answers/s, p50 and p99 latency, and the pass
// again; all of it again while attackers trickle, flood, smuggle and hog the history (their RSS peak
// and after); history answers of 100 000 rows, 32 at once and 200 one after the other (RSS before,
// peak, after); a burst of 1000 connections at once; a relay POST's time to its verdict against the
// pass in progress plus the operation; CPU and RSS with the database over SOAK seconds; SIGTERM's time
// to the end with clients connected; and at 1200, how long SIGTERM takes to end the service during a
// scan and during refresh passes.
// usage: bench_serve_load [LOAD_SECONDS [SOAK_SECONDS]]   (default 30 and 120; 30 600 for the
// ten-minute figures)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/line_settings.hpp"
#include "link/uart.hpp"
#include "modbus_clients.hpp"
#include "serve_attackers.hpp"
#include "service/store.hpp"
#include "support/history_rows.hpp"
#include "support/http_client.hpp"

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
      okavin::test::RawHttpClient c(s.port);
      c.send(okavin::test::request_text("POST", "/api/v1/scan", "{}", {"Authorization: Bearer " + token}));
      c.answer(std::chrono::seconds(60));
    });
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the line begun, the scan or the passes under way
  const double ms = s.stop();
  if (scan.joinable()) scan.join();
  return ms;
}

// sum and count of the pass histograms from /metrics, every poller's.
std::pair<double, double> pass_histogram(int port) {
  okavin::test::RawHttpClient c(port);
  c.send(okavin::test::request_text("GET", "/metrics"));
  const auto r = c.answer();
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


// What the well-behaved clients saw over a stretch of load.
struct Load {
  double rps = 0, p50 = 0, p99 = 0, pass_ms = 0;
  long failed = 0;
};

// 200 clients, each on its own kept-alive connection from an address of its own, reading the
// readings and the metrics in turn for `seconds`, and the refresh pass meanwhile.
Load well_behaved_clients(int port, int seconds) {
  constexpr int kClients = 200;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<long> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(i + 1);
      auto c = std::make_unique<okavin::test::RawHttpClient>(port, from);
      for (long n = 0; !stop; ++n) {
        const auto t0 = Steady::now();
        c->send(okavin::test::request_text("GET", n % 2 ? "/metrics" : "/api/v1/readings"));
        const auto r = c->answer(std::chrono::seconds(30));
        if (!r || r->header("Connection") == "close") c = std::make_unique<okavin::test::RawHttpClient>(port, from);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        if (r && r->status == 200) latencies[i].push_back(ms);
        else ++failures[i];
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto began = Steady::now();
  Load load;
  load.pass_ms = mean_pass_ms(port, seconds);
  const double took = std::chrono::duration<double>(Steady::now() - began).count() + 1;
  stop = true;
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (int i = 0; i < kClients; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    load.failed += failures[i];
  }
  load.rps = all.size() / took;
  load.p50 = percentile(all, 0.5);
  load.p99 = percentile(all, 0.99);
  return load;
}

// The highest RSS of `pid` while it runs, sampled every 20 ms.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : thread_([this, pid] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), sample(pid).rss_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  ~PeakRss() { stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void print_load(const char* what, const Load& l, double ideal, int seconds) {
  std::printf("%s for %d s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld failed; refresh pass %.1f ms (ideal %.1f"
              " ms, ratio %.4f)\n", what, seconds, l.rps, l.p50, l.p99, l.failed, l.pass_ms, ideal, l.pass_ms / ideal);
}

constexpr int kHistoryRows = 100'000;
const std::string kHistory = "/api/v1/readings/history?address=5&limit=100000";

// History answers of 100 000 rows, `together` at once and then `after` one after the other.
void history_answers(const Service& s, int together, int after) {
  const long before = sample(s.pid).rss_kb;
  PeakRss peak(s.pid);
  auto ask = [&](int client) {  // each from an address of its own, as many clients would be
    okavin::test::RawHttpClient c(s.port, "127.0.7." + std::to_string(client + 1));
    c.send(okavin::test::request_text("GET", kHistory));
    const auto r = c.answer(std::chrono::seconds(120));
    return r && r->status == 200 && r->body.find("\"reading\":\"099999\"") != std::string::npos;
  };
  const auto t0 = Steady::now();
  std::vector<std::thread> at_once;
  std::atomic<int> whole{0};
  for (int i = 0; i < together; ++i) at_once.emplace_back([&, i] { whole += ask(i); });
  for (auto& t : at_once) t.join();
  const double together_s = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto t1 = Steady::now();
  for (int i = 0; i < after; ++i) whole += ask(0);
  const double each_ms = std::chrono::duration<double, std::milli>(Steady::now() - t1).count() / std::max(1, after);
  const long most = peak.stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long later = sample(s.pid).rss_kb;
  std::printf("history of %d rows: %d at once in %.2f s, then %d one after the other at %.0f ms each; %d of %d whole;"
              " RSS before %ld kB, peak %ld kB, after %ld kB\n", kHistoryRows, together, together_s, after, each_ms,
              whole.load(), together + after, before, most, later);
  std::printf("FIGURE\thistory answers of 100 000 rows, RSS peak against before\t%ld\t%ld\tkB\n", most, before);
  std::printf("FIGURE\thistory answers of 100 000 rows, RSS after against before\t%ld\t%ld\tkB\n", later, before);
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
    // A database that holds 100 000 rows of node 5 already, as after 15 hours of polling.
    std::string why;
    if (!okavin::service::Store::open({d + "/readings.db"}, why) ||
        !okavin::test::fill_history(d + "/readings.db", 5, kHistoryRows, why)) {
      std::fprintf(stderr, "cannot make the database: %s\n", why.c_str());
      return 1;
    }
    Service s({"--demo", "--poll", "1", "--scan-every", "0", "--http", "127.0.0.1:0", "--max-clients", "256",
               "--token-file", d + "/token", "--db", d + "/readings.db", "--store-every", "0", "--modbus=127.0.0.1:0"});
    std::string token;
    std::ifstream(d + "/token") >> token;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the sweep and a first pass
    const long idle_rss = sample(s.pid).rss_kb;
    const double quiet = mean_pass_ms(s.port, 10);
    std::printf("refresh pass, no clients: %.1f ms (ideal %.1f ms, ratio %.4f); RSS %ld kB\n", quiet, ideal,
                quiet / ideal, idle_rss);
    {
      const int alone_s = std::min(load_s, 5);
      bench::ModbusClients modbus(s.modbus_port, 2, alone_s);
      tell_modbus("alone", modbus.wait(), alone_s);
    }

    const Load calm = well_behaved_clients(s.port, load_s);
    print_load("200 clients", calm, ideal, load_s);
    std::printf("FIGURE\tpolling pass at 9600 under 200 clients, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n", calm.pass_ms, ideal);
    std::printf("FIGURE\tpolling pass at 9600 with no clients, mean\t%.1f\t%.1f\tms\n", quiet, ideal);
    std::printf("FIGURE\thttp requests per second, 200 clients\t%.0f\t-\t1/s\n", calm.rps);
    std::printf("FIGURE\thttp latency p50, 200 clients\t%.2f\t-\tms\n", calm.p50);
    std::printf("FIGURE\thttp latency p99, 200 clients\t%.2f\t-\tms\n", calm.p99);

    // Two Modbus clients beside the HTTP clients, each reading every node's input registers every
    // 100 ms: the gateway answers from what the service knows, and the pass stays what it was.
    {
      // The HTTP clients warm up for a second, then the pass is taken over `load_s`.
      bench::ModbusClients modbus(s.modbus_port, 2, load_s + 1);
      const double with_modbus = well_behaved_clients(s.port, load_s).pass_ms;
      const bench::ModbusFigures figures = modbus.wait();
      tell_modbus("beside 200 http clients", figures, load_s + 1);
      std::printf("refresh pass under the HTTP and Modbus clients: %.1f ms (ideal %.1f ms, ratio %.4f)\n", with_modbus,
                  ideal, with_modbus / ideal);
      std::printf("FIGURE\tpolling pass at 9600 under 200 http and 2 modbus clients, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n",
                  with_modbus, ideal);
    }

    // The same clients while 42 attackers connect again and again: 20 trickling, 12 flooding, 2
    // smuggling and 4 asking for 100 000 rows of history.
    {
      const long before = sample(s.pid).rss_kb;
      PeakRss peak(s.pid);
      Load attacked;
      long attacks = 0;
      {
        okavin::bench::Attackers attackers(s.port, token, kHistory);
        attacked = well_behaved_clients(s.port, load_s);
        attacks = attackers.connections();
      }
      const long most = peak.stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long after = sample(s.pid).rss_kb;
      print_load("200 clients under attack", attacked, ideal, load_s);
      std::printf("attackers' connections: %ld; RSS before %ld kB, peak %ld kB, 2 s after %ld kB\n", attacks, before,
                  most, after);
      std::printf("FIGURE\tpolling pass at 9600 under 200 clients and attackers, mean (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n",
                  attacked.pass_ms, ideal);
      std::printf("FIGURE\thttp requests per second, 200 clients under attack\t%.0f\t-\t1/s\n", attacked.rps);
      std::printf("FIGURE\thttp latency p99, 200 clients under attack\t%.2f\t-\tms\n", attacked.p99);
      std::printf("FIGURE\tservice RSS peak under attack against idle\t%ld\t%ld\tkB\n", most, idle_rss);
      std::printf("FIGURE\tservice RSS after the attack against idle\t%ld\t%ld\tkB\n", after, idle_rss);
    }
    history_answers(s, 32, 200);

    // A burst: 1000 clients connect at once, each for one request, from 250 addresses; the listen
    // backlog holds those that wait for one of the connections served.
    {
      std::atomic<int> answered{0};
      std::vector<std::thread> burst;
      const auto t0 = Steady::now();
      for (int i = 0; i < 1000; ++i)
        burst.emplace_back([&, i] {
          okavin::test::RawHttpClient c(s.port, "127.0." + std::to_string(8 + i / 250) + "." + std::to_string(i % 250 + 1));
          c.send(okavin::test::request_text("GET", "/api/v1/status", {}, {"Connection: close"}));
          const auto r = c.answer(std::chrono::seconds(30));
          answered += r && r->status == 200;
        });
      for (auto& t : burst) t.join();
      const double took = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      std::printf("burst of 1000 connections at once: %d answered in %.0f ms\n", answered.load(), took);
      std::printf("FIGURE\tburst of 1000 connections at once, answered\t%d\t1000\t-\n", answered.load());
    }

    // A relay request at a random moment of the refresh: its verdict comes after the pass in
    // progress and the operation as the commands run it: its pause, frame, pause and probe (about
    // 110 ms at 9600), then the probe's reply heard out before the verdict is taken (at most the
    // turnaround allowance and the longest reply).
    const std::vector<std::string> auth = {"Authorization: Bearer " + token};
    std::vector<double> posts;
    std::srand(42);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + std::rand() % 600));
      const auto t0 = Steady::now();
      okavin::test::RawHttpClient c(s.port);
      c.send(okavin::test::request_text("POST", "/api/v1/nodes/0x1b/relay", i % 2 ? R"({"state":"off"})" : R"({"state":"on"})", auth));
      const auto r = c.answer(std::chrono::seconds(30));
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

    // SIGTERM while 50 clients hold kept-alive connections idle and 10 read the event stream.
    std::vector<std::unique_ptr<okavin::test::RawHttpClient>> held;
    for (int i = 0; i < 60; ++i) {
      held.push_back(std::make_unique<okavin::test::RawHttpClient>(s.port, "127.0.6." + std::to_string(i + 1)));
      held.back()->send(okavin::test::request_text("GET", i < 50 ? "/api/v1/status" : "/api/v1/events"));
      if (i < 50) held.back()->answer();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double stop = s.stop();
    std::printf("SIGTERM to the end, 50 idle kept-alive clients and 10 event streams connected: %.0f ms\n", stop);
    std::printf("FIGURE\tSIGTERM to the end with clients connected (limit 1000)\t%.0f\t1000\tms\n", stop);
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
