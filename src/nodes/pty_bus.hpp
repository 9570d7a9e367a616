#pragma once
// The simulated bus behind a real pty pair, on the real clock: a serial program opens the slave side
// and talks to the nodes as over a serial line. TtyBus serves the same bus on a tty that exists
// already (a USB adapter wired to another, one end of a socat pair), TcpBus over a TCP socket.
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "nodes/bus.hpp"
#include "nodes/bus_server.hpp"

namespace okavin {

class PtyBus {
 public:
  // Opens the pty and starts serving. With `link_path`, a symbolic link to the slave is made there
  // (a symbolic link that leads nowhere, such as a stopped simulator's, or to the pty just opened, such
  // as a killed simulator's whose pty number came round again, is replaced; anything else, another
  // simulator's live link included, is left alone and refused). Throws
  // std::runtime_error with a line for the operator when the pty or the link cannot be made.
  explicit PtyBus(BusOptions options, std::string link_path = {}, MonitorFn monitor = nullptr);
  ~PtyBus();  // stops the thread and removes the link
  PtyBus(const PtyBus&) = delete;
  PtyBus& operator=(const PtyBus&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  const std::string& link_path() const { return link_path_; }
  std::vector<BusEvent> log() const { return server_->log(); }

 private:
  void close_all(int master);  // on a failed start
  void release_exclusive();

  std::string slave_path_;
  std::string link_path_;
  // The slave side held open by the simulator itself, and an inotify watch on it: whenever a program
  // closes its side (a console that was killed included), the exclusive flag it may have left on the
  // pty is cleared, which only a descriptor of the slave can do.
  int slave_hold_ = -1;
  int slave_watch_ = -1;
  std::unique_ptr<BusServer> server_;
};

class TtyBus {
 public:
  // Opens `path` and serves on it at `options.baud`: raw 8 data bits, no parity, 1 stop bit, modem
  // lines ignored (CLOCAL). Throws std::runtime_error with a line that names the device when it cannot
  // be opened, locked or set.
  TtyBus(BusOptions options, const std::string& path, MonitorFn monitor = nullptr);
  ~TtyBus();  // stops the thread, puts the tty's own settings back and lets it go
  TtyBus(const TtyBus&) = delete;
  TtyBus& operator=(const TtyBus&) = delete;

  const std::string& path() const { return path_; }
  std::vector<BusEvent> log() const { return server_->log(); }
  // True once the tty hung up (unplugged, the far end of a pty pair closed).
  bool gone() const { return server_->gone(); }

 private:
  std::string path_;
  int fd_ = -1;     // kept to put the settings back; the server has a duplicate
  termios saved_{};
  std::unique_ptr<BusServer> server_;
};

class TcpBus {
 public:
  // Listens on `host`:`port` (port 0 picks a free one) and serves every client at `options.baud`
  // on one shared bus. Throws std::runtime_error when it cannot listen.
  TcpBus(BusOptions options, const std::string& host, int port, MonitorFn monitor = nullptr);

  // HOST:PORT as listened on, with the port actually bound.
  const std::string& address() const { return address_; }
  std::vector<BusEvent> log() const { return server_->log(); }

 private:
  std::string address_;
  std::unique_ptr<BusServer> server_;
};

}  // namespace okavin
