#pragma once
// The console and a command, each on a simulated line of its own that starts at the same virtual
// time, with every serial call recorded with its time and its status word, so that the two runs can
// be compared call for call.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/options.hpp"
#include "app/program.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "support/forwarding_line.hpp"
#include "operations/platform.hpp"
#include "support/sim_line.hpp"

namespace okavin::testing {

struct TimedCall {
  int function, byte, port;
  Micros at;  // when the call was made
  int word;   // what it returned
  bool operator==(const TimedCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TimedCall& c) {
  return os << "{fn " << c.function << " byte " << c.byte << " port " << c.port << " at " << c.at
            << " -> " << std::hex << c.word << std::dec << "}";
}

class TimedSerial final : public test::ForwardingLine {
 public:
  TimedSerial(SerialLine& inner, Clock& clock) : ForwardingLine(&inner), inner_(&inner), clock_(clock) {}
  // From now on the calls go to `inner`.
  void rebind(SerialLine& inner) {
    inner_ = &inner;
    ForwardingLine::rebind(&inner);
  }
  void pause(int port, Micros until, PauseEnd end) override {
    inner_->pause(port, until, end);
    pauses.push_back({end, clock_.now()});
  }
  int bioscom(int function, int byte, int port) override {
    const Micros at = clock_.now();
    const int word = inner_->bioscom(function, byte, port);
    calls.push_back({function, byte, port, at, word});
    if (after_call) after_call();
    return word;
  }
  std::vector<TimedCall> calls;
  std::function<void()> after_call;  // a test's hook after every call
  struct Pause {
    PauseEnd end;
    Micros ended;  // when the service let it end (the caller may sleep on to its length)
  };
  std::vector<Pause> pauses;
  // When the first pause of the kind `end` ended, or 0.
  Micros first_ended(PauseEnd end) const {
    for (const auto& p : pauses)
      if (p.end == end) return p.ended;
    return 0;
  }

 private:
  SerialLine* inner_;
  Clock& clock_;
};

inline constexpr Micros kStart = 1'000'000;

// One simulated line with its recorder.
struct Line {
  explicit Line(const BusOptions& bus) : sim(bus, kStart) {}
  SimLine sim;
  std::unique_ptr<SerialLine> bios = make_bios_serial(PortOptions{}, sim.clock(), sim.factory());
  TimedSerial serial{*bios, sim.clock()};
};

// The interactive console on its line, keys scripted; it ends when the script runs dry.
struct ConsoleRun {
  explicit ConsoleRun(const BusOptions& bus, Report& report = no_report()) : line(bus), report(report) {}
  void run() {
    try {
      run_program(io, report);
    } catch (const ScriptEnded&) {
    }
  }
  Line line;
  Report& report;
  Screen screen;
  ScriptedKeys keys{line.sim.clock()};
  Keyboard keyboard{keys};
  std::function<void()> on_wait;  // a test's hook at every wait
  Platform io{screen, keyboard, line.serial, line.sim.clock(), [this] {
                if (on_wait) on_wait();
              }};
};

// Text written to a FILE*, read back.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  std::FILE* file_;
};

// A command on its line, from its words as typed after "okavin".
struct CommandRun {
  explicit CommandRun(const BusOptions& bus) : line(bus) {}
  // Parses `words` as the command line; the status of a usage error, or nothing.
  std::optional<int> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "okavin");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), options);
  }
  // Runs it on a serial service made with the port options parsed (--echo, --trace, ...).
  int run(CsvLog* csv = nullptr) {
    line.bios = make_bios_serial(options.device.ports, line.sim.clock(), line.sim.factory());
    line.serial.rebind(*line.bios);
    CommandOutput output{out.file(), err.file(), nullptr, csv, {}};
    return run_command(options, line.serial, line.sim.clock(), output);
  }
  Line line;
  Options options;
  Captured out, err;
};

}  // namespace okavin::testing
