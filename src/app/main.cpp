// okavin: the operator's console for a bus of counter-and-relay nodes on one serial line.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/device.hpp"
#include "app/options.hpp"
#include "app/program.hpp"
#include "console/keyboard.hpp"
#include "console/platform.hpp"
#include "console/screen.hpp"
#include "console/terminal.hpp"
#include "link/bios_serial.hpp"
#include "link/clock.hpp"
#include "link/exit_guard.hpp"

namespace {

constexpr int kNoTerminal = 1;

}  // namespace

int main(int argc, char** argv) {
  using namespace okavin;
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;
  Devices devices;
  if (const auto failure = prepare_devices(options.device, devices)) {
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
    return kNoTerminal;
  }
  install_exit_signals(kExitWarned);

  Keyboard keyboard(*terminal);
  auto serial = make_bios_serial(options.device.ports, clock, device_factory(clock));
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
  devices.demo_bus.reset();
  if (!failure.empty()) std::fprintf(stderr, "okavin: %s\n", failure.c_str());
  return status;
}
