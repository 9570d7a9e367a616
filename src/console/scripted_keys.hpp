#pragma once
// Keys from a script: each key may be due at a virtual time, so a test can type ahead, type while an
// operation runs, or arrive late; the commands type their operands this way at an operation's
// prompts. With the script used up a waiting read throws ScriptEnded, which is how a test leaves the
// endless menu loop.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/clock.hpp"
#include "console/key_decoder.hpp"
#include "console/keyboard.hpp"

namespace okavin {

struct ScriptEnded : std::runtime_error {
  ScriptEnded() : std::runtime_error("the key script has ended") {}
};

class ScriptedKeys final : public KeySource {
 public:
  struct Key {
    std::uint16_t code;
    Micros due = 0;  // the key is there from this virtual time on
  };

  explicit ScriptedKeys(Clock& clock, std::initializer_list<Key> keys = {})
      : clock_(clock), keys_(keys) {}

  ScriptedKeys& key(std::uint16_t code, Micros due = 0) {
    keys_.push_back({code, due});
    return *this;
  }
  // Each character as the key that types it ('\r' and '\n' are Enter), all due at `due`.
  ScriptedKeys& type(std::string_view text, Micros due = 0) {
    for (char c : text) key(key_for_char(static_cast<unsigned char>(c)), due);
    return *this;
  }
  // An operator who types at most `n` keys ahead of the program: between two waiting reads, looks
  // that do not wait get no more than `n` keys. Without it, every key due is there for any read, as
  // if the whole script had been pasted.
  ScriptedKeys& type_ahead(std::size_t n) {
    ahead_limit_ = n;
    return *this;
  }
  std::size_t remaining() const { return keys_.size(); }

  std::optional<std::uint16_t> next_key(bool wait) override {
    if (keys_.empty()) {
      if (wait) throw ScriptEnded();
      return std::nullopt;
    }
    if (!wait && ahead_limit_ && ahead_ >= *ahead_limit_) return std::nullopt;
    if (clock_.now() < keys_.front().due) {
      if (!wait) return std::nullopt;
      clock_.sleep_until(keys_.front().due);
    }
    ahead_ = wait ? 0 : ahead_ + 1;
    const auto code = keys_.front().code;
    keys_.pop_front();
    return code;
  }

 private:
  Clock& clock_;
  std::deque<Key> keys_;
  std::optional<std::size_t> ahead_limit_;
  std::size_t ahead_ = 0;  // keys handed to looks since the last waiting read
};

}  // namespace okavin
