#pragma once
// systemd's service notifications (sd_notify): READY once the API listens, WATCHDOG while the bus
// master is alive, STOPPING on the way out. Without a notification socket (not under systemd) each
// call does nothing.
#include <string>

#include "base/clock.hpp"

namespace okavin::service {

void notify_ready(const std::string& status);
void notify_status(const std::string& status);
void notify_stopping();
void notify_watchdog();
// The watchdog's interval that systemd asks for (WatchdogSec=), or 0 when it asks for none.
Micros watchdog_interval();

}  // namespace okavin::service
