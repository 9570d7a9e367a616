/*
 * Sends the service's state to systemd and reads the watchdog interval that it set.
 */
#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

namespace okavin::service {

// The status goes in through %s, so a percent sign in it is not read as a format.
void notify_ready(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }
void notify_status(const std::string& status) { sd_notifyf(0, "STATUS=%s", status.c_str()); }
void notify_stopping() { sd_notify(0, "STOPPING=1"); }
void notify_watchdog() { sd_notify(0, "WATCHDOG=1"); }

Micros watchdog_interval() {
  uint64_t usec = 0;
  // Both 0 (no watchdog) and a negative error code give 0.
  return sd_watchdog_enabled(0, &usec) > 0 ? static_cast<Micros>(usec) : 0;
}

}  // namespace okavin::service
