#pragma once
// A serial device through the Linux tty layer: raw 8N1, no flow control, exclusive use.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "link/transport.hpp"

namespace okavin {

// Opens `path`; on failure returns null and sets `error` to a line that names the device. A device
// whose lock another program holds is tried again until `lock_wait` has passed (a stop ends that).
std::unique_ptr<Transport> open_tty(const std::string& path, Clock& clock, std::string& error,
                                    Micros lock_wait = 0);

}  // namespace okavin
