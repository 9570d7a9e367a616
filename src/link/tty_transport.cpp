#include "link/tty_transport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/exit_guard.hpp"
#include "base/fd_wait.hpp"
#include "base/stop.hpp"
#include "link/device_holder.hpp"
#include "link/parmrk_decoder.hpp"
#include "link/rs485.hpp"
#include "link/tty_speed.hpp"

namespace okavin {
namespace {

// Every rate of a parameter byte has a termios speed; a rate without one is set as 9600.
speed_t speed_of(int baud) {
  const speed_t s = tty_speed(baud);
  return s == B0 ? B9600 : s;
}

bool is_gone_errno(int e) { return e == EIO || e == ENXIO || e == EBADF || e == EPIPE || e == ENODEV; }

// What the port had before it was opened, besides its termios: the DTR and RTS levels and the driver's
// low-latency flag, where the device has them (a pty has neither).
struct DeviceWas {
  std::optional<int> modem_lines;
  std::optional<bool> low_latency;
};

class TtyTransport final : public Transport {
 public:
  TtyTransport(int fd, const termios& saved, const DeviceWas& was, int slot, Clock& clock)
      : fd_(fd), saved_(saved), was_(was), slot_(slot), clock_(clock) {}

  ~TtyTransport() override {
    forget_termios(slot_);
    // The last frame leaves the wire before anything changes (RS-485 mode still switching RTS for it);
    // a signal that cuts the wait short must not leave the settings as they are.
    if (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (rs485_changed_) ::ioctl(fd_, TIOCSRS485, &rs485_saved_);
    if (was_.low_latency) put_back_low_latency(fd_, *was_.low_latency);
    if (was_.modem_lines) put_back_modem_lines(fd_, *was_.modem_lines);
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

  void set_rate(int baud) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return;
    cfsetispeed(&t, speed_of(baud));
    cfsetospeed(&t, speed_of(baud));
    ::tcsetattr(fd_, TCSANOW, &t);
  }

  IoResult write_byte(std::uint8_t byte, Micros deadline) override {
    for (;;) {
      ssize_t n = ::write(fd_, &byte, 1);
      if (n == 1) return IoResult::ok;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return is_gone_errno(errno) ? IoResult::gone : IoResult::timeout;
      short ev = wait_for(fd_, POLLOUT, deadline, clock_);
      if (ev & (POLLHUP | POLLERR | POLLNVAL)) return IoResult::gone;
      if (!(ev & POLLOUT)) return IoResult::timeout;
    }
  }

  // One read of at most `max` bytes; unmarking makes no more of them out of what the kernel sends (only
  // a lone FF, which it never sends, comes out with the next read, one byte over).
  IoResult read_ready(std::vector<RxByte>& out, std::size_t max) override {
    std::uint8_t buf[kPendingBytes];
    const std::size_t want = std::min(max, sizeof buf);
    if (want == 0) return IoResult::ok;
    for (;;) {
      ssize_t n = ::read(fd_, buf, want);
      if (n > 0) {
        decoder_.feed(buf, std::size_t(n), out);
        return IoResult::ok;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return is_gone_errno(errno) ? IoResult::gone : IoResult::ok;
      // With VMIN = VTIME = 0 an empty read returns 0 both on a quiet line and on a hung-up one.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return IoResult::gone;
      return IoResult::ok;
    }
  }

  bool wait_readable(Micros deadline) override { return wait_for(fd_, POLLIN, deadline, clock_) != 0; }

  std::string set_rs485(const Rs485Settings& settings) override {
    serial_rs485 previous{};
    if (::ioctl(fd_, TIOCGRS485, &previous) != 0) return refused(errno);
    const serial_rs485 wanted = kernel_rs485(settings, previous);
    serial_rs485 got = wanted;  // the driver answers with what it made of it
    if (::ioctl(fd_, TIOCSRS485, &got) != 0) return refused(errno);
    rs485_saved_ = previous;
    rs485_changed_ = true;
    remember_rs485(slot_, previous);
    if (!same_rs485(wanted, got)) {
      return "the driver changed the RS-485 settings (asked " + describe_rs485(wanted) + ", it gives " +
             describe_rs485(got) + ")";
    }
    return {};
  }

  std::uint8_t modem_status() override {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return 0;
    std::uint8_t msr = 0;
    if (lines & TIOCM_CTS) msr |= kClearToSend;
    if (lines & TIOCM_DSR) msr |= kDataSetReady;
    if (lines & TIOCM_RNG) msr |= kRingIndicator;
    if (lines & TIOCM_CAR) msr |= kCarrierDetect;
    return msr;
  }

 private:
  static std::string refused(int e) {
    return std::string("the driver refuses RS-485 mode (") + std::strerror(e) + ")";
  }

  int fd_;
  termios saved_;
  DeviceWas was_;
  int slot_;
  bool rs485_changed_ = false;
  serial_rs485 rs485_saved_{};
  Clock& clock_;
  ParmrkDecoder decoder_;
};

// Another program's lock on the device: named where it can be found.
std::string in_use(const std::string& path) {
  std::string text = path + ": in use by another program";
  if (const auto holder = lock_holder(path)) text += ": " + describe(*holder);
  return text;
}

// The open itself was refused as busy: the device is exclusive to a program that has it open, or was
// left so by one that has ended (the flag outlives it while anything else keeps the device open, such
// as the program on a pty's other side).
std::string busy(const std::string& path) {
  if (const auto holder = lock_holder(path)) return path + ": in use by another program: " + describe(*holder);
  if (const auto holder = open_holder(path))
    return path + ": in use by another program, which has it open: " + describe(*holder);
  return path +
         ": busy, though no program holds its lock: a program that ended has left the port's exclusive flag "
         "set. It clears when the last program that has the port open lets it go (unplug a USB adapter), "
         "or as root: sudo python3 -c 'import fcntl, os, sys, termios; fcntl.ioctl(os.open(sys.argv[1], "
         "os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY), termios.TIOCNXCL)' " + path;
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

constexpr Micros kLockRetry = 100'000;  // how often a held lock is tried again under --wait

std::string open_error(const std::string& path, int e) {
  switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return path + ": no such device";
    case EACCES:
    case EPERM: {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return path + ": permission denied";
      return path + ": permission denied (" +
             permission_advice(st.st_mode, user_name(st.st_uid), group_name(st.st_gid)) + ")";
    }
    case EBUSY: return busy(path);
    default: return path + ": " + std::strerror(e);
  }
}

// The console's own terminal (standard input or output, or the controlling terminal under any name:
// $(tty), /dev/tty, /proc/self/fd/0) must never become the serial line: made raw and locked it would
// leave the operator's screen unusable.
bool is_own_terminal(int fd) {
  struct stat dev {};
  if (::fstat(fd, &dev) != 0 || !S_ISCHR(dev.st_mode)) return false;
  for (int std_fd : {STDIN_FILENO, STDOUT_FILENO}) {
    struct stat st {};
    if (::fstat(std_fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev) return true;
  }
  // TIOCGSID answers only on the caller's controlling terminal (and on a pty master with a session,
  // which a serial device is not either).
  pid_t sid = 0;
  return ::ioctl(fd, TIOCGSID, &sid) == 0;
}

void make_raw_8n1(termios& t) {
  // Marked errors and breaks (INPCK, PARMRK), nothing stripped, no flow control of any kind, no
  // translation in either direction; reads return whatever is there at once.
  t.c_iflag = INPCK | PARMRK;
  t.c_oflag = 0;
  t.c_cflag = (t.c_cflag & (CBAUD | CBAUDEX)) | CS8 | CREAD | CLOCAL;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

}  // namespace

std::unique_ptr<Transport> open_tty(const std::string& path, Clock& clock, std::string& error,
                                    Micros lock_wait) {
  // Another program's hold shows as its lock, or (its exclusive flag) as EBUSY at the open itself:
  // either is tried again until lock_wait has passed.
  const Micros give_up = clock.now() + lock_wait;
  auto wait_again = [&] {
    return clock.now() < give_up && sleep_unless_stopped(clock, std::min(give_up, clock.now() + kLockRetry));
  };
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    const int e = errno;
    if (e != EBUSY || !wait_again()) {
      error = open_error(path, e);
      return nullptr;
    }
  }
  auto fail = [&](std::string why) {
    ::close(fd);
    error = std::move(why);
    return nullptr;
  };
  if (!::isatty(fd)) return fail(path + ": not a serial device (not a terminal)");
  if (is_own_terminal(fd)) return fail(path + ": this is the console's own terminal, not a serial device");
  // The lock works for every user; TIOCEXCL also keeps out programs that open without locking.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(open_error(path, errno));
    if (!wait_again()) return fail(in_use(path));
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(open_error(path, errno));
  // From here on every way out, a signal included, gives the port back as it was found: its settings,
  // and without the exclusive flag.
  const int slot = remember_termios(fd, saved);
  remember_exclusive(slot);
  ::ioctl(fd, TIOCEXCL);
  auto fail_exclusive = [&](int e) {
    forget_termios(slot);
    ::ioctl(fd, TIOCNXCL);
    return fail(open_error(path, e));
  };
  termios t = saved;
  make_raw_8n1(t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail_exclusive(errno);
  // Bytes that came before the program opened the port are no part of its line.
  ::tcflush(fd, TCIFLUSH);

  // DTR and RTS up, as the PC's port has them; they go back to their levels at the end. A pty has no
  // modem lines: nothing to do there.
  DeviceWas was;
  if (int lines = 0; ::ioctl(fd, TIOCMGET, &lines) == 0) {
    was.modem_lines = lines;
    remember_modem_lines(slot, lines);
  }
  const int raise = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIS, &raise);
  // USB adapters hold received bytes for up to 16 ms unless asked for low latency (on some, a latency
  // timer that outlives the program: it is put back too).
  if (serial_struct ss{}; ::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    was.low_latency = (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY)) != 0;
    remember_low_latency(slot, *was.low_latency);
    ss.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
    ::ioctl(fd, TIOCSSERIAL, &ss);
  }
  return std::make_unique<TtyTransport>(fd, saved, was, slot, clock);
}

}  // namespace okavin
