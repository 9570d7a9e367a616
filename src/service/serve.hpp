#pragma once
// `okavin serve`: one process that owns the line and serves everyone else over HTTP, until SIGTERM
// or SIGINT.
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/serial_service.hpp"
#include "service/bus_master.hpp"
#include "service/serve_settings.hpp"

namespace okavin::service {

// Runs the service on `serial` (the device `device` behind port --port); `start_line` begins the
// line once the port is open, as the console does. Returns the exit status: 0 after SIGTERM or
// SIGINT, 1 when it cannot start (the reason told on standard error), 2 for settings that are unsafe.
int serve(const ServeSettings& settings, SerialLine& serial, Clock& clock, const std::string& device,
          LineStart start_line);

}  // namespace okavin::service
