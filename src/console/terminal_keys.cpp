// The Terminal's key input: the terminal's bytes as PC key codes, a lone ESC given its time, and the
// keys held back or dropped while the terminal is too small.
#include "console/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/exit_status.hpp"

namespace okavin {
namespace {

constexpr int kEscWaitMs = 100;  // how long a lone ESC waits for the rest of a sequence

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

bool Terminal::read_input(int timeout_ms, bool may_draw) {
  // Without drawing, the resize stays in the pipe for the next flush, which handles it.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd(), static_cast<short>(may_draw ? POLLIN : 0), 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) return false;  // a signal: the caller looks for a stop, then again
  if (fds[1].revents & POLLIN) {
    if (check_resize()) flush();
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    std::uint8_t buf[256];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
      throw ProgramExit{signal_status(SIGHUP)};  // the terminal has gone
    if (got > 0) {
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)), decoded_);
      last_byte_ms_ = now_ms();
    }
  }
  if (decoder_.pending() && now_ms() - last_byte_ms_ >= kEscWaitMs) decoder_.timed_out(decoded_);
  // A key pressed while the screen shows only the message cannot be meant for what it hides: dropped,
  // with a bell at the next flush. Ctrl+C still ends.
  for (const std::uint16_t key : decoded_) {
    if (too_small_ && key != kCtrlC) {
      key_dropped_ = true;
      continue;
    }
    keys_.push_back(key);
  }
  decoded_.clear();
  return true;
}

std::optional<std::uint16_t> Terminal::next_key(bool wait) {
  for (;;) {
    // A look between serial calls must not draw: it may fall between the bytes of a frame.
    read_input(0, wait);
    if (!keys_.empty()) {
      // While the screen cannot be shown, a waiting read holds the keys back; Ctrl+C still ends.
      if (!too_small_ || !wait) {
        const auto key = keys_.front();
        keys_.pop_front();
        return key;
      }
      if (std::find(keys_.begin(), keys_.end(), kCtrlC) != keys_.end()) return kCtrlC;
    }
    if (!wait) return std::nullopt;
    flush();
    const int timeout =
        decoder_.pending() ? static_cast<int>(std::max<std::int64_t>(0, last_byte_ms_ + kEscWaitMs - now_ms()))
                           : -1;
    if (!read_input(timeout, true)) return std::nullopt;
    if (!keys_.empty() && !too_small_) {
      const auto key = keys_.front();
      keys_.pop_front();
      return key;
    }
  }
}

}  // namespace okavin
