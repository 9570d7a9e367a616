#pragma once
// Terminal bytes to PC key codes (scan code << 8 | character). Incremental and pure: bytes go in as they
// arrive, a sequence may be split across reads, and the owner of the clock says when a lone ESC has
// waited long enough to be the Esc key.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace okavin {

inline constexpr std::uint16_t kEsc = 0x011B;
inline constexpr std::uint16_t kBackspace = 0x0E08;
inline constexpr std::uint16_t kTab = 0x0F09;

// The key that types ASCII character `c` on a US keyboard: printable characters with their scan codes,
// CR and LF as Enter, control codes as Ctrl+letter; 0 for characters no key types (>= 0x80).
std::uint16_t key_for_char(unsigned char c);

class KeyDecoder {
 public:
  // Decodes `bytes`, appending every finished key to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint16_t>& out);
  void feed(std::string_view bytes, std::vector<std::uint16_t>& out) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
  }
  // True while an escape sequence has begun but not ended: the caller then waits a short while for
  // the rest and calls timed_out() if nothing more came.
  bool pending() const { return !seq_.empty(); }
  // The wait is over: a lone ESC becomes the Esc key, an unfinished sequence is dropped.
  void timed_out(std::vector<std::uint16_t>& out);

 private:
  void byte(std::uint8_t b, std::vector<std::uint16_t>& out);
  void finish(std::vector<std::uint16_t>& out);
  void clear() {
    seq_.clear();
    overlong_ = false;
  }
  std::string seq_;  // the escape sequence so far, ESC included
  bool overlong_ = false;
};

}  // namespace okavin
