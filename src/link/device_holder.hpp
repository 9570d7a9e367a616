#pragma once
// Who holds a serial device, for the message that it is in use: the process of a lock on it (flock or
// a POSIX lock, as /proc/locks lists them, or a UUCP lock file), or else one that has it open (as far
// as /proc lets this user look); who has a listening socket open; and why a device may not be opened,
// in the operator's words.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace okavin {

struct DeviceHolder {
  pid_t pid = 0;
  std::string command;  // its command line, escaped and shortened; empty when it cannot be read
};

// The process whose lock is on the device `path` names (after symbolic links).
std::optional<DeviceHolder> lock_holder(const std::string& path);
// A process other than this one that has the device open.
std::optional<DeviceHolder> open_holder(const std::string& path);
// A process other than this one that has the socket of that inode open (a listening port's holder).
std::optional<DeviceHolder> socket_holder(unsigned long long inode);
// "process 1234 (picocom -b 9600 /dev/ttyUSB0)".
std::string describe(const DeviceHolder& holder);

// The advice after "permission denied" for a device with `mode`, owned by `owner` and `group`: join
// dialout where that group may use it, otherwise who it belongs to.
std::string permission_advice(mode_t mode, const std::string& owner, const std::string& group);

}  // namespace okavin
