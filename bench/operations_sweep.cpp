// Check active and Polling data in real time against the simulated bus on a pty, through the real
// emulated serial port: sweep time against the PC's ideal, the console's CPU share of a sweep, one
// Polling refresh pass against its ideal, and the bytes a pass writes to a terminal.
// usage: bench_operations_sweep [PASSES [terminal [FILE]]]   (default 5 Polling passes per figure;
// "terminal": only the bytes a pass writes, and with FILE every byte the terminal was sent, there)
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/terminal.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "nodes/demo.hpp"
#include "nodes/pty_bus.hpp"
#include "operations/operations.hpp"
#include "operations/platform.hpp"
#include "protocol/frame.hpp"

using namespace okavin;

namespace {

FILE* out = stdout;  // the figures; stdout itself may be handed to a pty terminal below

constexpr Micros kTurnaround = 2000;

double ct_ms(int baud) { return char_time(baud) / 1000; }

double cpu_ms(int who) {
  rusage r{};
  getrusage(who, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Types the start address, then answers the refresh's peeks: nothing for `passes` peeks, then Enter.
// Each peek's time (and an optional probe value) is noted: one pass lies between two peeks. The
// keyboard is looked at between serial calls too; the refresh's peek is the look that comes right
// after the result line was drawn (the cursor behind its prompt, something new on the screen).
class PassKeys final : public KeySource {
 public:
  PassKeys(Clock& clock, const Screen& screen, std::string address, int passes,
           std::function<std::uint64_t()> probe = {})
      : clock_(clock), screen_(screen), typed_(std::move(address) + "\r"), passes_(passes), probe_(std::move(probe)) {}
  std::optional<std::uint16_t> next_key(bool wait) override {
    if (wait) {
      if (next_ < typed_.size()) {
        const char c = typed_[next_++];
        return c == '\r' ? kEnter : static_cast<std::uint16_t>(c);
      }
      return kEnter;  // the Enter handling's read
    }
    const bool peek = screen_.wherex() == 55 && screen_.wherey() == 19 && screen_.generation() != seen_;
    if (!peek) return std::nullopt;
    seen_ = screen_.generation();
    peeks.push_back(clock_.now());
    if (probe_) probe_values.push_back(probe_());
    if (static_cast<int>(peeks.size()) > passes_) return kEnter;
    return std::nullopt;
  }
  std::vector<Micros> peeks;
  std::vector<std::uint64_t> probe_values;

 private:
  Clock& clock_;
  const Screen& screen_;
  std::uint64_t seen_ = 0;
  std::string typed_;
  std::size_t next_ = 0;
  int passes_;
  std::function<std::uint64_t()> probe_;
};

struct Console {
  Console(const std::string& device, int baud, bool echo = false, std::string trace = {}) {
    PortOptions options;
    options.com1 = device;
    options.echo = echo;
    options.trace_path = std::move(trace);
    serial = make_bios_serial(options, clock, device_factory(clock));
    line.port_index = 0;
    line.baud_choice = baud_choice(baud);
    line.parameter_byte = parameter_byte(line.baud_choice);
    const std::string error = serial->open(line.port_index);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    serial->bioscom(0, line.parameter_byte, line.port_index);
  }
  RealClock clock;
  std::unique_ptr<SerialLine> serial;
  LineSettings line;
  Screen screen;
};

// With `echo` the bus echoes every byte, as an RS-485 adapter that hears its own sending, and the
// console expects it; the trace then tells how many echoes went missing or came back wrong.
void sweep(int baud, bool echo = false) {
  PtyBus bus({.nodes = demo_nodes(), .turnaround = kTurnaround, .echo = echo, .baud = baud, .log_limit = 1000});
  const std::string trace = echo ? "/tmp/bench-echo-" + std::to_string(getpid()) + ".trace" : "";
  std::unique_ptr<Console> console = std::make_unique<Console>(bus.slave_path(), baud, echo, trace);
  Console& c = *console;
  PassKeys none(c.clock, c.screen, "", 0);
  Keyboard keyboard(none);
  Platform io(c.screen, keyboard, *c.serial, c.clock);

  const int Z = check_active_pause(c.line.baud_choice);
  const double ideal = 50 + 255.0 * Z + 256 * 4 * ct_ms(baud);
  // Where an acknowledgement is not over before the pause that follows its frame ends, that pause
  // lasts until it is, and a quiet gap more (a character time and a half, and the 2 ms a pty may take
  // to hand a byte over): each frame to a node there, node 1 sent two.
  const double ct = std::ceil(ct_ms(baud) * 1000) / 1000;
  const double quiet = ct + std::floor(ct * 1000 / 2) / 1000 + 2.0;
  const double reply_over = 2 * ct_ms(baud) + kTurnaround / 1000.0 + 6 * ct_ms(baud) + quiet;
  const double extended = ideal + (demo_nodes().size() + 1) * std::max(0.0, reply_over - Z);
  const double thread_before = cpu_ms(RUSAGE_THREAD), process_before = cpu_ms(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  check_active(io, c.line);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double console_cpu = cpu_ms(RUSAGE_THREAD) - thread_before;
  const double all_cpu = cpu_ms(RUSAGE_SELF) - process_before;
  const char* with = echo ? " with echo" : "";
  std::fprintf(out, "check active %5d baud%s: sweep %8.1f ms, ideal %8.1f ms, ratio %.4f\n", baud, with,
               wall, ideal, wall / ideal);
  if (extended > ideal)
    std::fprintf(out, "                       ideal with the pauses the replies need %8.1f ms, ratio %.4f\n",
                 extended, wall / extended);
  std::fprintf(out, "                       console CPU %6.1f ms = %.2f %% of wall"
               " (with the bus thread %6.1f ms = %.2f %%)\n",
               console_cpu, 100 * console_cpu / wall, all_cpu, 100 * all_cpu / wall);
  if (extended > ideal) {
    std::fprintf(out, "FIGURE\tcheck active sweep%s at %d, against the fixed pauses\t%.1f\t%.1f\tms\n", with,
                 baud, wall, ideal);
    std::fprintf(out, "FIGURE\tcheck active sweep%s at %d, against the pauses the replies need\t%.1f\t%.1f\tms\n",
                 with, baud, wall, extended);
  } else {
    std::fprintf(out, "FIGURE\tcheck active sweep%s at %d (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n", with,
                 baud, wall, ideal);
  }
  std::fprintf(out, "FIGURE\tcheck active%s at %d, console CPU (limit 2%% of wall)\t%.1f\t%.1f\tms\n",
               with, baud, console_cpu, 0.02 * wall);
  if (echo) {
    console.reset();  // writes the trace out
    std::ifstream in(trace);
    int faults = 0;
    for (std::string line; std::getline(in, line);) faults += line.find(" ! echo") != std::string::npos;
    std::remove(trace.c_str());
    std::fprintf(out, "                       trace marks of echoes missing or wrong: %d (%d bytes sent)\n",
                 faults, 256 * 6);
    std::fprintf(out, "FIGURE\techo marks in the trace of the sweep at %d\t%d\t-\tlines\n", baud, faults);
  }
}

// Where a sweep's time over its ideal goes: each pause and each frame's sends timed on their own,
// as Check active makes them.
void overshoot(int baud) {
  PtyBus bus({.nodes = demo_nodes(), .turnaround = kTurnaround, .baud = baud, .log_limit = 1000});
  Console c(bus.slave_path(), baud);
  PassKeys none(c.clock, c.screen, "", 0);
  Keyboard keyboard(none);
  Platform io(c.screen, keyboard, *c.serial, c.clock);
  const int Z = check_active_pause(c.line.baud_choice);
  double pauses = 0, sends = 0;
  for (int ndx = 1; ndx <= 255; ++ndx) {
    Micros t = c.clock.now();
    io.delay(Z);
    pauses += (c.clock.now() - t) / 1000.0 - Z;
    t = c.clock.now();
    io.send_frame(c.line.port_index, node_frame(ndx, kCheckActive));
    sends += (c.clock.now() - t) / 1000.0 - 4 * ct_ms(baud);
  }
  std::fprintf(out, "                       over the ideal per step: pause %+.3f ms, frame sends %+.3f ms\n",
               pauses / 255, sends / 255);
}

// One pass polls nine nodes that all answer: pauses 50 + 6 x 20 + 2 x 100 ms, and per node the poll
// frame's six bytes on the wire, the turnaround and the ten reply bytes up to the last shown digit.
void polling(int baud, int passes) {
  PtyBus bus({.nodes = demo_nodes(), .turnaround = kTurnaround, .baud = baud, .log_limit = 1000});
  Console c(bus.slave_path(), baud);
  PassKeys keys(c.clock, c.screen, "1", passes);
  Keyboard keyboard(keys);
  Platform io(c.screen, keyboard, *c.serial, c.clock);
  polling_data(io, c.line);

  const double ideal = 370 + 9 * (16 * ct_ms(baud) + kTurnaround / 1000.0);
  double sum = 0, worst = 0;
  for (std::size_t i = 1; i < keys.peeks.size(); ++i) {
    const double pass = (keys.peeks[i] - keys.peeks[i - 1]) / 1000.0;
    sum += pass;
    if (pass > worst) worst = pass;
  }
  const double mean = sum / (keys.peeks.size() - 1);
  std::fprintf(out, "polling pass %5d baud: mean %7.1f ms, worst %7.1f ms over %zu passes, ideal %7.1f ms,"
               " ratio %.4f (worst %.4f)\n",
               baud, mean, worst, keys.peeks.size() - 1, ideal, mean / ideal, worst / ideal);
  std::fprintf(out, "FIGURE\tpolling data pass at %d, mean (limit 1.02 x ideal)\t%.1f\t%.1f\tms\n", baud, mean, ideal);
  std::fprintf(out, "FIGURE\tpolling data pass at %d, worst\t%.1f\t%.1f\tms\n", baud, worst, ideal);
}

// Polling data drawn on a real terminal: a pty stands in for it, and what arrives on its master side
// is counted. At each refresh peek the count is taken once the master has stayed quiet for a while,
// so that no byte of the pass is still on its way from the slave.
void terminal_bytes(int passes, const char* dump_path) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::fprintf(out, "terminal bytes: no pty (%s)\n", std::strerror(errno));
    return;
  }
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<bool> stop{false};
  FILE* dump = dump_path ? std::fopen(dump_path, "wb") : nullptr;
  std::thread drain([&] {
    char buf[4096];
    while (!stop) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        if (dump) std::fwrite(buf, 1, static_cast<std::size_t>(n), dump);
        arrived += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
  });
  std::fflush(stdout);
  const int saved_in = dup(0), saved_out = dup(1);
  out = fdopen(dup(saved_out), "w");
  dup2(slave, 0);
  dup2(slave, 1);
  setenv("TERM", "xterm-256color", 1);
  {
    PtyBus bus({.nodes = demo_nodes(), .turnaround = kTurnaround, .baud = 9600, .log_limit = 1000});
    Console c(bus.slave_path(), 9600);
    try {
      Terminal terminal(c.screen);
      auto settled = [&] {
        for (std::uint64_t seen = arrived.load();; seen = arrived.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (arrived.load() == seen) return seen;
        }
      };
      PassKeys keys(c.clock, c.screen, "1", passes, settled);
      Keyboard keyboard(keys);
      Platform io(c.screen, keyboard, *c.serial, c.clock, [&] { terminal.flush(); });
      polling_data(io, c.line);
      terminal.flush();
      for (std::size_t i = 2; i < keys.probe_values.size(); ++i) {
        std::fprintf(out, "polling pass %zu on a terminal: the pty carried %llu bytes\n", i,
                     static_cast<unsigned long long>(keys.probe_values[i] - keys.probe_values[i - 1]));
        std::fprintf(out, "FIGURE\tterminal bytes of polling pass %zu (limit 250)\t%llu\t250\tbytes\n", i,
                     static_cast<unsigned long long>(keys.probe_values[i] - keys.probe_values[i - 1]));
      }
    } catch (const std::exception& e) {
      std::fprintf(out, "terminal bytes: %s\n", e.what());
    }
  }
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  stop = true;
  close(slave);
  close(master);
  drain.join();
  if (dump) std::fclose(dump);
  std::fflush(out);
  out = stdout;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 5;
  const bool terminal_only = argc > 2 && std::strcmp(argv[2], "terminal") == 0;
  try {
    if (terminal_only) {
      terminal_bytes(passes, argc > 3 ? argv[3] : nullptr);
      return 0;
    }
    // The real clock asks for the tightest timer slack itself, on every thread that sleeps.
    for (const int baud : {9600, 1200}) {
      sweep(baud);
      overshoot(baud);
    }
    for (const int baud : {9600, 1200}) sweep(baud, true);
    for (const int baud : {9600, 1200}) polling(baud, passes);
    terminal_bytes(passes, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_operations_sweep: %s\n", e.what());
    return 1;
  }
  return 0;
}
