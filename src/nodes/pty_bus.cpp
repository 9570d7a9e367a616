#include "nodes/pty_bus.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "link/line_settings.hpp"
#include "link/tty_speed.hpp"

namespace okavin {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

std::string link_target(const std::string& link) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

bool is_pty_slave(const struct stat& st) {
  // Unix98 pty slaves: majors 136 to 143.
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// Makes `link` point at `target`, this simulator's pty. An existing symbolic link is replaced when it
// leads nowhere, or to this very pty: a pty's node exists only while a process holds its master side,
// so a link to a pty that is still there is another simulator's live link (or a terminal's) unless
// the pty is ours, given the number again that a killed simulator's link still names. A link to
// anything else is someone's own.
void make_link(const std::string& link, const std::string& target) {
  struct stat ours {};
  const bool ours_known = stat(target.c_str(), &ours) == 0;
  for (int attempt = 0;; ++attempt) {
    if (symlink(target.c_str(), link.c_str()) == 0) return;
    if (errno != EEXIST || attempt == 3) fail(link);
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0) continue;  // gone in the meantime: try again
    if (!S_ISLNK(st.st_mode))
      throw std::runtime_error(link + ": exists and is not a symbolic link; not replaced");
    struct stat to {};
    if (stat(link.c_str(), &to) == 0) {
      if (ours_known && is_pty_slave(to) && to.st_rdev == ours.st_rdev) {
        if (unlink(link.c_str()) != 0 && errno != ENOENT) fail(link);
        continue;
      }
      const std::string where = link_target(link);
      if (is_pty_slave(to))
        throw std::runtime_error(link + ": links to " + where +
                                 ", a pty still in use (another okavin-nodes?); not replaced");
      throw std::runtime_error(link + ": links to " + where +
                               ", which exists; only a link to a pty that is gone is replaced");
    }
    if (errno != ENOENT && errno != ENOTDIR) fail(link + " (a symbolic link to " + link_target(link) + ")");
    if (unlink(link.c_str()) != 0 && errno != ENOENT) fail(link);
  }
}

// Removes the link only while it still points at our slave: another program may have taken the name.
void remove_link(const std::string& link, const std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = 0;
  if (target == buf) unlink(link.c_str());
}

}  // namespace

PtyBus::PtyBus(BusOptions options, std::string link_path, MonitorFn monitor)
    : link_path_(std::move(link_path)) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) fail("posix_openpt");
  char name[256];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    const int e = errno;
    close(master);
    errno = e;
    fail("pty");
  }
  slave_path_ = name;
  // Raw 8N1 at the bus's rate until the program on the slave side sets its own.
  termios t{};
  if (tcgetattr(master, &t) == 0) {
    cfmakeraw(&t);
    const speed_t s = tty_speed(options.baud) == B0 ? B9600 : tty_speed(options.baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(master, TCSANOW, &t);
  }
  slave_hold_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  slave_watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (slave_hold_ < 0 || slave_watch_ < 0 ||
      inotify_add_watch(slave_watch_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    const int e = errno;
    close_all(master);
    errno = e;
    fail(slave_path_);
  }
  if (!link_path_.empty()) {
    try {
      make_link(link_path_, slave_path_);
    } catch (...) {
      close_all(master);
      throw;
    }
  }
  server_ = std::make_unique<BusServer>(BusServer::Kind::pty, master, std::move(options), std::move(monitor),
                                        BusWatch{slave_watch_, [this] { release_exclusive(); }});
}

void PtyBus::close_all(int master) {
  close(master);
  if (slave_hold_ >= 0) close(slave_hold_);
  if (slave_watch_ >= 0) close(slave_watch_);
  slave_hold_ = slave_watch_ = -1;
}

void PtyBus::release_exclusive() {
  char events[4096];
  while (read(slave_watch_, events, sizeof events) > 0) {
  }
  ioctl(slave_hold_, TIOCNXCL);
}

PtyBus::~PtyBus() {
  server_.reset();
  close(slave_hold_);
  close(slave_watch_);
  if (!link_path_.empty()) remove_link(link_path_, slave_path_);
}

TtyBus::TtyBus(BusOptions options, const std::string& path, MonitorFn monitor) : path_(path) {
  const speed_t speed = tty_speed(options.baud);
  if (speed == B0) throw std::runtime_error(path + ": " + std::to_string(options.baud) + " baud is not a rate a tty takes");
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail(path);
  auto refuse = [&](const std::string& why) {
    close(fd_);
    throw std::runtime_error(path + ": " + why);
  };
  if (!isatty(fd_)) refuse("not a tty");
  // The same lock the console takes: two programs on one device would share its bytes.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) refuse(errno == EWOULDBLOCK ? "in use by another program" : strerror(errno));
  if (tcgetattr(fd_, &saved_) != 0) refuse(strerror(errno));
  termios t = saved_;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  termios got{};
  if (tcsetattr(fd_, TCSANOW, &t) != 0 || tcgetattr(fd_, &got) != 0) refuse(strerror(errno));
  // tcsetattr succeeds when it could make any one change: look at what the device took.
  if (cfgetospeed(&got) != speed || (got.c_cflag & CSIZE) != CS8 || (got.c_cflag & PARENB)) {
    tcsetattr(fd_, TCSANOW, &saved_);
    refuse("does not take " + std::to_string(options.baud) + " baud, 8 data bits, no parity");
  }
  const int served = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (served < 0) {
    tcsetattr(fd_, TCSANOW, &saved_);
    refuse(strerror(errno));
  }
  try {
    server_ = std::make_unique<BusServer>(BusServer::Kind::tty, served, std::move(options), std::move(monitor));
  } catch (...) {
    tcsetattr(fd_, TCSANOW, &saved_);
    close(fd_);
    throw;
  }
}

TtyBus::~TtyBus() {
  server_.reset();
  tcsetattr(fd_, TCSANOW, &saved_);
  flock(fd_, LOCK_UN);
  close(fd_);
}

TcpBus::TcpBus(BusOptions options, const std::string& host, int port, MonitorFn monitor) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw std::runtime_error(host + ": " + gai_strerror(rc));
  int fd = -1;
  std::string error = host + ":" + service + ": cannot listen";
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, BusServer::kMaxClients) == 0) break;
    error = host + ":" + service + ": " + strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) throw std::runtime_error(error);

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char h[NI_MAXHOST], s[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, h, sizeof h, s, sizeof s,
              NI_NUMERICHOST | NI_NUMERICSERV);
  address_ = bound.ss_family == AF_INET6 ? std::string("[") + h + "]:" + s : std::string(h) + ":" + s;
  server_ = std::make_unique<BusServer>(BusServer::Kind::tcp, fd, std::move(options), std::move(monitor));
}

}  // namespace okavin
