#include "app/device.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "nodes/demo.hpp"

namespace okavin {

std::optional<DeviceFailure> prepare_devices(DeviceOptions& options, Devices& devices) {
  // A trace file that cannot be written is told now, before the screen is taken over or a frame is
  // sent, rather than as a port that will not open.
  if (const std::string& path = options.ports.trace_path; !path.empty()) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
      return DeviceFailure{2, "cannot write the trace file " + path + ": " + std::strerror(errno)};
    std::fclose(f);
  }
  if (options.demo) {
    try {
      devices.demo_bus = start_demo_bus();
    } catch (const std::exception& e) {
      return DeviceFailure{1, std::string("cannot start the simulated node bus: ") + e.what()};
    }
    options.ports.com1 = options.ports.com2 = devices.demo_bus->slave_path();
  }
  return std::nullopt;
}

}  // namespace okavin
