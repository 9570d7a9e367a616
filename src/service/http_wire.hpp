#pragma once
// One client's socket as a connection reads and writes it: every wait has a deadline and ends at
// once when the server stops, so that no client holds a thread past its time or the service's end.
#include <chrono>
#include <string>
#include <string_view>

namespace okavin::service {

using Steady = std::chrono::steady_clock;

class HttpWire {
 public:
  enum class Got { bytes, end, timeout, stopped, error };
  // `fd` is a non-blocking socket, `stop_fd` readable once the server stops. Closes `fd` at the end.
  HttpWire(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~HttpWire();
  HttpWire(const HttpWire&) = delete;
  HttpWire& operator=(const HttpWire&) = delete;

  // Appends what has come, at most `at_most` bytes, waiting until `deadline` for something to come.
  Got read_some(std::string& into, std::size_t at_most, Steady::time_point deadline);
  // Writes all of `data`; each wait for room in the socket lasts at most `patience`. False when the
  // client went away, did not take it in time, or the server stops.
  bool write_all(std::string_view data, std::chrono::milliseconds patience);
  // Ends the connection after its last answer: our side is shut, and what the client still sends
  // (a body never read) is read and dropped for a short while, so that the answer is not lost to a
  // reset before the client has read it.
  void finish();

 private:
  // Waits for `events` on the socket until `deadline`: the events, 0 at the deadline, -1 on stop.
  int wait(short events, Steady::time_point deadline) const;
  int fd_;
  int stop_fd_;
};

}  // namespace okavin::service
