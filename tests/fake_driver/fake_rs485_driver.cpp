// A serial driver with RS-485 mode, for tests on a pseudo-terminal, which has none. Preloaded into a
// program (LD_PRELOAD), it answers TIOCGRS485 and TIOCSRS485 on a tty from the file named by
// FAKE_RS485_STATE (the struct serial_rs485 as it stands, raw) and appends every setting made to
// FAKE_RS485_STATE.log; with FAKE_RS485_NO_DELAYS it drops the delays it is given, as a driver without
// them does. Every other ioctl goes to the kernel. Only async-signal-safe calls: the settings are put
// back from a signal handler too.
#include <asm/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
IoctlFn real_ioctl = nullptr;
const char* state = nullptr;
char log_path[4096];
bool no_delays = false;

__attribute__((constructor)) void init() {
  real_ioctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  state = std::getenv("FAKE_RS485_STATE");
  if (state) std::snprintf(log_path, sizeof log_path, "%s.log", state);
  no_delays = std::getenv("FAKE_RS485_NO_DELAYS") != nullptr;
}

bool load(serial_rs485& s) {
  const int fd = open(state, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = read(fd, &s, sizeof s) == ssize_t(sizeof s);
  close(fd);
  return ok;
}

void store(const serial_rs485& s) {
  for (const char* path : {state, static_cast<const char*>(log_path)}) {
    const int fd = open(path, path == state ? O_WRONLY | O_TRUNC : O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) continue;
    (void)!write(fd, &s, sizeof s);
    close(fd);
  }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (state && (request == TIOCGRS485 || request == TIOCSRS485) && isatty(fd)) {
    auto* s = static_cast<serial_rs485*>(arg);
    if (request == TIOCGRS485) {
      if (load(*s)) return 0;
      errno = EIO;
      return -1;
    }
    if (no_delays) s->delay_rts_before_send = s->delay_rts_after_send = 0;
    store(*s);
    return 0;
  }
  return real_ioctl(fd, request, arg);
}
