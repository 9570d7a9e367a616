// A serial driver with RS-485 mode, modem lines and a low-latency flag, for tests on a pseudo-terminal,
// which has none of them. Preloaded into a program (LD_PRELOAD), it answers TIOCGRS485 and TIOCSRS485
// on a tty from the file named by FAKE_RS485_STATE (the struct serial_rs485 as it stands, raw) and
// appends every setting made to FAKE_RS485_STATE.log; with FAKE_RS485_NO_DELAYS it drops the delays it
// is given, as a driver without them does. With FAKE_LINES_STATE it answers TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC, TIOCGSERIAL and TIOCSSERIAL the same way from that file (FakeLines, raw: the
// modem lines and the serial_struct flags), and logs every change to FAKE_LINES_STATE.log. Every other
// ioctl goes to the kernel. Only async-signal-safe calls: the settings are put back from a signal
// handler too.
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
// What FAKE_LINES_STATE holds (the tests write and read the same layout).
struct FakeLines {
  int modem;         // TIOCM_* bits
  int serial_flags;  // serial_struct.flags (ASYNC_*)
};

IoctlFn real_ioctl = nullptr;
const char* state = nullptr;
char log_path[4096];
bool no_delays = false;
const char* lines_state = nullptr;
char lines_log[4096];

__attribute__((constructor)) void init() {
  real_ioctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  state = std::getenv("FAKE_RS485_STATE");
  if (state) std::snprintf(log_path, sizeof log_path, "%s.log", state);
  no_delays = std::getenv("FAKE_RS485_NO_DELAYS") != nullptr;
  lines_state = std::getenv("FAKE_LINES_STATE");
  if (lines_state) std::snprintf(lines_log, sizeof lines_log, "%s.log", lines_state);
}

template <class T>
bool load(const char* from, T& s) {
  const int fd = open(from, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = read(fd, &s, sizeof s) == ssize_t(sizeof s);
  close(fd);
  return ok;
}

template <class T>
void store(const char* to, const char* log, const T& s) {
  for (const char* path : {to, log}) {
    const int fd = open(path, path == to ? O_WRONLY | O_TRUNC : O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) continue;
    (void)!write(fd, &s, sizeof s);
    close(fd);
  }
}

bool is_lines_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC ||
         request == TIOCGSERIAL || request == TIOCSSERIAL;
}

int lines_ioctl(unsigned long request, void* arg) {
  FakeLines now{};
  if (!load(lines_state, now)) {
    errno = EIO;
    return -1;
  }
  if (request == TIOCMGET) {
    *static_cast<int*>(arg) = now.modem;
    return 0;
  }
  if (request == TIOCGSERIAL) {
    serial_struct ss{};
    ss.flags = now.serial_flags;
    *static_cast<serial_struct*>(arg) = ss;
    return 0;
  }
  FakeLines next = now;
  if (request == TIOCMSET) next.modem = *static_cast<const int*>(arg);
  if (request == TIOCMBIS) next.modem |= *static_cast<const int*>(arg);
  if (request == TIOCMBIC) next.modem &= ~*static_cast<const int*>(arg);
  if (request == TIOCSSERIAL) next.serial_flags = static_cast<const serial_struct*>(arg)->flags;
  if (next.modem != now.modem || next.serial_flags != now.serial_flags) store(lines_state, lines_log, next);
  return 0;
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
      if (load(state, *s)) return 0;
      errno = EIO;
      return -1;
    }
    if (no_delays) s->delay_rts_before_send = s->delay_rts_after_send = 0;
    store(state, log_path, *s);
    return 0;
  }
  if (lines_state && is_lines_request(request) && isatty(fd)) return lines_ioctl(request, arg);
  return real_ioctl(fd, request, arg);
}
