#include "link/parmrk_decoder.hpp"

namespace okavin {

void ParmrkDecoder::feed(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = data[i];
    switch (state_) {
      case State::plain:
        if (c == 0xFF) {
          state_ = State::escape;
        } else {
          out.push_back({c, 0});
        }
        break;
      case State::escape:
        if (c == 0x00) {
          state_ = State::marked;
        } else {
          // FF FF is a real FF; anything else after FF the kernel does not produce, keep both.
          out.push_back({0xFF, 0});
          if (c == 0xFF) {
            state_ = State::plain;
          } else {
            out.push_back({c, 0});
            state_ = State::plain;
          }
        }
        break;
      case State::marked:
        // Without parity on the line a marked byte can only be a framing error or a break.
        if (c == 0x00) {
          out.push_back({0x00, 0x10});
        } else {
          out.push_back({c, 0x08});
        }
        state_ = State::plain;
        break;
    }
  }
}

}  // namespace okavin
