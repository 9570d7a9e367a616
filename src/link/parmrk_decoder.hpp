#pragma once
// Undoes the kernel's marking of received bytes (PARMRK): FF FF is one FF data byte, FF 00 00 a break,
// FF 00 x the byte x with a framing error. A mark may be split between two reads, so the decoder keeps
// its state from one call to the next.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/transport.hpp"

namespace okavin {

class ParmrkDecoder {
 public:
  void feed(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out);

 private:
  enum class State { plain, escape, marked } state_ = State::plain;
};

}  // namespace okavin
