#pragma once
// Makes the devices named by the device options ready before the first byte is sent: the trace file
// is tried, and the simulated bus of --demo is started with both ports pointed at it. The console and
// the commands both start this way.
#include <memory>
#include <optional>
#include <string>

#include "app/device_options.hpp"
#include "link/trace.hpp"
#include "nodes/pty_bus.hpp"

namespace okavin {

struct DeviceFailure {
  int status;           // exit status
  std::string message;  // one line for the operator, without the program name
};

struct Devices {
  std::unique_ptr<PtyBus> demo_bus;  // the --demo bus, alive as long as this
};

// On success `options` names the devices to open (the demo bus's pty under --demo). A trace file gets
// the header line of this run: `run` with the devices filled in.
std::optional<DeviceFailure> prepare_devices(DeviceOptions& options, Devices& devices, TraceRun run = {});

}  // namespace okavin
