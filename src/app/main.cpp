// okavin: the operator's console for a bus of counter-and-relay nodes on one serial line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/options.hpp"
#include "app/program.hpp"
#include "console/keyboard.hpp"
#include "console/platform.hpp"
#include "console/screen.hpp"
#include "console/terminal.hpp"
#include "link/bios_serial.hpp"
#include "link/clock.hpp"
#include "link/exit_guard.hpp"
#include "nodes/demo.hpp"

namespace {

constexpr int kNoTerminal = 1;

}  // namespace

int main(int argc, char** argv) {
  using namespace okavin;
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  // A trace file that cannot be written is told now, before the screen is taken over, rather than
  // as a port that will not open.
  if (const std::string& path = options.ports.trace_path; !path.empty()) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
      std::fprintf(stderr, "okavin: cannot write the trace file %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 2;
    }
    std::fclose(f);
  }

  std::unique_ptr<PtyBus> demo_bus;
  if (options.demo) {
    try {
      demo_bus = start_demo_bus();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "okavin: cannot start the simulated node bus: %s\n", e.what());
      return kNoTerminal;
    }
    options.ports.com1 = options.ports.com2 = demo_bus->slave_path();
  }

  RealClock clock;
  Screen screen;
  std::unique_ptr<Terminal> terminal;
  try {
    terminal = std::make_unique<Terminal>(screen);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "okavin: %s\n", e.what());
    return kNoTerminal;
  }
  install_exit_signals(kExitWarned);

  Keyboard keyboard(*terminal);
  auto serial = make_bios_serial(options.ports, clock, device_factory(clock));
  Platform io(screen, keyboard, *serial, clock, [&] { terminal->flush(); });

  int status = kExitWarned;
  std::string failure;
  try {
    status = run_program(io);
  } catch (const ProgramExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  terminal->flush();
  terminal.reset();
  serial.reset();
  restore_all();
  demo_bus.reset();
  if (!failure.empty()) std::fprintf(stderr, "okavin: %s\n", failure.c_str());
  return status;
}
