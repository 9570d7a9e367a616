#include "console/key_decoder.hpp"

#include <array>
#include <cstddef>

namespace okavin {
namespace {

constexpr std::uint16_t kEnterKey = 0x1C0D;
constexpr std::uint16_t kShiftTab = 0x0F00;
constexpr std::uint16_t kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;
constexpr std::uint16_t kHome = 0x4700, kEnd = 0x4F00, kPgUp = 0x4900, kPgDn = 0x5100;
constexpr std::uint16_t kIns = 0x5200, kDel = 0x5300;
constexpr std::uint16_t kF1 = 0x3B00, kF11 = 0x8500, kF12 = 0x8600;

constexpr std::uint16_t fkey(int n) {  // F1 to F12
  return n <= 10 ? static_cast<std::uint16_t>(kF1 + ((n - 1) << 8)) : (n == 11 ? kF11 : kF12);
}

// Scan codes of the US layout for 0x20 to 0x7E (a shifted character shares its key's scan code).
constexpr std::array<std::uint8_t, 95> kPrintableScan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ' '-/
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,                                      // 0-9
    0x27, 0x27, 0x33, 0x0D, 0x34, 0x35, 0x03,                                                        // :-@
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,                    // A-M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                    // N-Z
    0x1A, 0x2B, 0x1B, 0x07, 0x0C, 0x29,                                                              // [-`
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,                    // a-m
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                    // n-z
    0x1A, 0x2B, 0x1B, 0x29,                                                                          // {-~
};

std::uint16_t with_scan(std::uint8_t scan, unsigned char c) {
  return static_cast<std::uint16_t>(scan << 8 | c);
}

// ESC [ n ~ (vt220, xterm, the Linux console, tmux; 7 and 8 are rxvt's Home and End).
std::uint16_t tilde_key(int n) {
  switch (n) {
    case 1: case 7: return kHome;
    case 2: return kIns;
    case 3: return kDel;
    case 4: case 8: return kEnd;
    case 5: return kPgUp;
    case 6: return kPgDn;
    case 11: case 12: case 13: case 14: case 15: return fkey(n - 10);
    case 17: case 18: case 19: case 20: case 21: return fkey(n - 11);
    case 23: case 24: return fkey(n - 12);
    default: return 0;
  }
}

// The final byte shared by ESC [ and ESC O forms; modifier parameters are not told apart.
std::uint16_t final_key(char f) {
  switch (f) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': return fkey(1);
    case 'Q': return fkey(2);
    case 'R': return fkey(3);
    case 'S': return fkey(4);
    default: return 0;
  }
}

// ESC O x in keypad application mode: the keypad's own keys.
std::uint16_t keypad_key(char f) {
  switch (f) {
    case 'M': return kEnterKey;
    case 'p': return 0x5230;
    case 'q': return 0x4F31;
    case 'r': return 0x5032;
    case 's': return 0x5133;
    case 't': return 0x4B34;
    case 'u': return 0x4C35;
    case 'v': return 0x4D36;
    case 'w': return 0x4737;
    case 'x': return 0x4838;
    case 'y': return 0x4939;
    case 'n': return 0x532E;
    case 'j': return 0x372A;
    case 'm': return 0x4A2D;
    case 'k': return 0x4E2B;
    case 'o': return key_for_char('/');
    case 'l': return key_for_char(',');
    case 'X': return key_for_char('=');
    default: return final_key(f);
  }
}

// Parameters of a key sequence are digits and ';' only; anything else (private markers of mouse or
// terminal reports) makes it a sequence no key sends. Returns the first parameter, 0 when none, -1 when
// the parameters are not a key's.
int first_param(std::string_view params) {
  int value = 0;
  bool first = true;
  for (char c : params) {
    if (c == ';') {
      first = false;
    } else if (c >= '0' && c <= '9') {
      if (first && value < 1000) value = value * 10 + (c - '0');
    } else {
      return -1;
    }
  }
  return value;
}

std::uint16_t decode(std::string_view seq) {
  // seq is ESC, the introducer, maybe parameters, and the final byte.
  const char intro = seq[1];
  const char fin = seq.back();
  if (intro == '[' && seq.size() == 4 && seq[2] == '[')  // Linux console F1-F5: ESC [ [ A-E
    return fin >= 'A' && fin <= 'E' ? fkey(fin - 'A' + 1) : 0;
  const int p = first_param(seq.substr(2, seq.size() - 3));
  if (p < 0) return 0;
  if (intro == 'O') return keypad_key(fin);
  if (fin == '~') return tilde_key(p);
  if (fin == 'Z') return kShiftTab;
  return final_key(fin);
}

constexpr std::size_t kLongestSequence = 16;

}  // namespace

std::uint16_t key_for_char(unsigned char c) {
  if (c >= 0x20 && c <= 0x7E) return with_scan(kPrintableScan[c - 0x20], c);
  switch (c) {
    case '\r': case '\n': return kEnterKey;
    case 0x08: case 0x7F: return kBackspace;
    case '\t': return kTab;
    case 0x1B: return kEsc;
    case 0x00: return 0x0300;  // Ctrl+@
    case 0x1C: return 0x2B1C;  // Ctrl+Backslash
    case 0x1D: return 0x1B1D;  // Ctrl+]
    case 0x1E: return 0x071E;  // Ctrl+^
    case 0x1F: return 0x0C1F;  // Ctrl+_
    default: break;
  }
  if (c < 0x20) return with_scan(kPrintableScan['a' + c - 1 - 0x20], c);  // Ctrl+letter
  return 0;
}

void KeyDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint16_t>& out) {
  for (auto b : bytes) byte(b, out);
}

void KeyDecoder::timed_out(std::vector<std::uint16_t>& out) {
  if (seq_.size() == 1) out.push_back(kEsc);
  clear();
}

void KeyDecoder::finish(std::vector<std::uint16_t>& out) {
  if (!overlong_)
    if (auto key = decode(seq_)) out.push_back(key);
  clear();
}

void KeyDecoder::byte(std::uint8_t b, std::vector<std::uint16_t>& out) {
  if (seq_.empty()) {
    if (b == 0x1B) {
      seq_.push_back('\x1b');
    } else if (b < 0x80) {  // bytes of UTF-8 characters are all >= 0x80: skipped whole
      out.push_back(key_for_char(b));
    }
    return;
  }
  if (seq_.size() == 1) {
    if (b == '[' || b == 'O') {
      seq_.push_back(static_cast<char>(b));
      return;
    }
    // ESC then anything else: the Esc key, then that byte as typed.
    out.push_back(kEsc);
    clear();
    byte(b, out);
    return;
  }
  if (b < 0x20 || b > 0x7E) {  // a control or high byte cannot be inside a key sequence
    clear();
    byte(b, out);
    return;
  }
  if (seq_.size() < kLongestSequence) seq_.push_back(static_cast<char>(b));
  else overlong_ = true;  // swallowed up to its final byte, then dropped
  const bool linux_fkey = seq_[1] == '[' && seq_[2] == '[';
  if (linux_fkey) {
    if (seq_.size() == 4) finish(out);
  } else if (b >= 0x40 && !(seq_[1] == '[' && seq_.size() == 3 && b == '[')) {
    finish(out);
  }
}

}  // namespace okavin
