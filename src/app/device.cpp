#include "app/device.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "base/exit_status.hpp"
#include "link/trace.hpp"
#include "nodes/demo.hpp"

namespace okavin {

std::optional<DeviceFailure> prepare_devices(DeviceOptions& options, Devices& devices, TraceRun run) {
  // A trace file that cannot be written is told now, before the screen is taken over or a frame is
  // sent, rather than as a port that will not open. It is opened once, here, and kept open for the
  // serial service: a FIFO's reader would take a close as the end.
  if (const std::string& path = options.ports.trace_path; !path.empty()) {
    std::string error;
    options.ports.trace_file = TraceFile::open(path, error);
    if (!options.ports.trace_file) return DeviceFailure{kUsageError, error};
  }
  if (options.demo) {
    try {
      devices.demo_bus = start_demo_bus(options.ports.echo);
    } catch (const std::exception& e) {
      return DeviceFailure{kExitDeviceFault, std::string("cannot start the simulated node bus: ") + e.what()};
    }
    options.ports.com1 = options.ports.com2 = devices.demo_bus->slave_path();
  }
  if (const auto& trace = options.ports.trace_file) {
    run.com1 = options.ports.com1;
    run.com2 = options.ports.com2;
    const std::string header = trace_header(run, std::time(nullptr));
    trace->write(header.data(), header.size());
  }
  return std::nullopt;
}

}  // namespace okavin
