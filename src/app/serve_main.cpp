#include "app/serve_main.hpp"

#include <cstdio>
#include <exception>

#include "app/device.hpp"
#include "app/options.hpp"
#include "app/program.hpp"
#include "base/exit_guard.hpp"
#include "link/bios_serial.hpp"
#include "link/trace.hpp"
#include "service/serve.hpp"
#include "service/shutdown.hpp"

namespace okavin {

int serve_main(Options& options, const TraceRun& run) {
  // The line's settings are the ones the commands take.
  options.serve.port = options.port;
  options.serve.baud = options.baud;
  options.serve.retries = options.retries;
  options.serve.fixed_pauses = options.device.ports.fixed_pauses;
  Devices devices;
  if (const auto failure = prepare_devices(options.device, devices, run)) {
    std::fprintf(stderr, "okavin serve: %s\n", failure->message.c_str());
    return failure->status;
  }
  install_exit_signals(1);
  service::install_shutdown_signals();

  const auto& ports = options.device.ports;
  // --demo wins over the port choice in the name the service is given.
  const std::string device =
      options.device.demo ? "demo" : options.serve.port == 1 ? ports.com1 : ports.com2;
  RealClock clock;
  // Stays in force when an exception leaves the block below, so a failed start is not reported as
  // success.
  int status = kExitDeviceFault;
  {
    auto serial = make_bios_serial(ports, clock, device_factory(clock));
    try {
      status = service::serve(options.serve, *serial, clock, device,
                              [](Platform& io, int port, int baud_choice) { return start_line(io, port, baud_choice); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "okavin serve: %s\n", e.what());
    }
  }  // the device put back, the rest of the trace written
  restore_all();
  // Dropped only after the serial object is gone, since that may still use the bus while it
  // closes.
  devices.demo_bus.reset();
  if (ports.trace_file && !ports.trace_file->report().empty())
    std::fprintf(stderr, "okavin serve: %s\n", ports.trace_file->report().c_str());
  return status;
}

}  // namespace okavin
