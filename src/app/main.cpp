// okavin: the operator's console for a bus of counter-and-relay nodes on one serial line, and the
// commands that run its operations without a terminal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "app/csv_log.hpp"
#include "app/device.hpp"
#include "app/options.hpp"
#include "app/program.hpp"
#include "app/serve_main.hpp"
#include "base/clock.hpp"
#include "base/exit_guard.hpp"
#include "base/stop.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/terminal.hpp"
#include "link/bios_serial.hpp"
#include "link/trace.hpp"
#include "operations/platform.hpp"

namespace {

using namespace okavin;

// A CSV file (--csv, --log) that cannot be written is told before anything is sent.
bool open_csv(const std::string& path, std::unique_ptr<CsvLog>& log) {
  if (path.empty()) return true;
  std::string error;
  log = CsvLog::open(path, error);
  if (!log) std::fprintf(stderr, "okavin: %s\n", error.c_str());
  return log != nullptr;
}

// Lines of the trace that could not be written are told at the end, once the terminal is back.
void report_trace(const Options& options) {
  const auto& trace = options.device.ports.trace_file;
  if (trace && !trace->report().empty()) std::fprintf(stderr, "okavin: %s\n", trace->report().c_str());
}

int command_main(Options& options, const TraceRun& run) {
  std::unique_ptr<CsvLog> csv;
  if (!open_csv(options.csv, csv)) return kUsageError;
  if (const auto address = command_address(options); csv && address) {
    if (const auto refused = csv->holds_others(*address)) {
      std::fprintf(stderr, "okavin: %s: give poll another file\n", refused->c_str());
      return kUsageError;
    }
  }
  Devices devices;
  if (const auto failure = prepare_devices(options.device, devices, run)) {
    std::fprintf(stderr, "okavin: %s\n", failure->message.c_str());
    return failure->status;
  }
  // Ctrl+C, SIGTERM and SIGHUP stop a command between two serial calls, the device put back.
  install_stop_signals(signal_status(SIGINT));

  RealClock clock;
  auto serial = make_bios_serial(options.device.ports, clock, device_factory(clock, options.wait * 1'000'000));
  CommandOutput output;
  output.progress = ::isatty(STDERR_FILENO) ? stderr : nullptr;
  output.csv = csv.get();
  int status = kExitDeviceFault;
  try {
    status = run_command(options, *serial, clock, output);
  } catch (const ProgramExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "okavin: %s\n", e.what());
  }
  serial.reset();  // writes the rest of the trace
  restore_all();
  devices.demo_bus.reset();
  report_trace(options);
  return status;
}

int console_main(Options& options, const TraceRun& run) {
  std::unique_ptr<CsvLog> log;
  if (!open_csv(options.log, log)) return kUsageError;
  Devices devices;
  if (const auto failure = prepare_devices(options.device, devices, run)) {
    std::fprintf(stderr, "okavin: %s\n", failure->message.c_str());
    return failure->status;
  }

  RealClock clock;
  Screen screen;
  std::unique_ptr<Terminal> terminal;
  try {
    terminal = std::make_unique<Terminal>(screen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "okavin: %s\n", e.what());
    return kExitNoTerminal;
  }
  // SIGTERM, SIGHUP and SIGINT stop the console between two serial calls, as Ctrl+C does.
  install_stop_signals(kExitWarned);

  Keyboard keyboard(*terminal);
  auto serial = make_bios_serial(options.device.ports, clock, device_factory(clock));
  Platform io(screen, keyboard, *serial, clock, [&] { terminal->flush(); });
  std::unique_ptr<Report> report;
  if (log) report = std::make_unique<CsvReport>(*log, *serial, &clock, options.log_every * 1'000'000);

  int status = kExitWarned;
  std::string failure;
  try {
    status = run_program(io, report ? *report : no_report());
  } catch (const ProgramExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  terminal->flush();
  terminal.reset();
  // A line that echoes without --echo, or not with it: the screen showed what the operations made of
  // it, unchanged; the operator hears now why not to trust it. The way out waits for no echo.
  std::string line_faults;
  for (int port : {0, 1}) {
    serial->settle(port, false);
    if (const std::string fault = serial->line_fault(port); !fault.empty())
      line_faults += "okavin: " + fault + "\n";
  }
  serial.reset();  // writes the rest of the trace
  restore_all();
  devices.demo_bus.reset();
  std::fputs(line_faults.c_str(), stderr);
  if (!failure.empty()) std::fprintf(stderr, "okavin: %s\n", failure.c_str());
  if (log && !log->failure().empty()) std::fprintf(stderr, "okavin: %s\n", log->failure().c_str());
  if (log && !log->refusal().empty())
    std::fprintf(stderr, "okavin: %s: their rows were not written\n", log->refusal().c_str());
  report_trace(options);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  // What the trace's header tells of this run.
  TraceRun run;
  run.command_line.assign(argv, argv + argc);
  run.rate = options.command.empty() ? "rate asked at start-up" : std::to_string(options.baud) + " baud";
  if (options.command == kServeCommand) return serve_main(options, run);
  return options.command.empty() ? console_main(options, run) : command_main(options, run);
}
