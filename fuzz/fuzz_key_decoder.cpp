// Terminal bytes to key codes: the keys must not depend on how the bytes were cut into reads, and a
// time-out always leaves the decoder with nothing pending.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console/key_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin;
  FuzzedDataProvider in(data, size);
  const std::size_t cut_seed = in.ConsumeIntegral<std::uint32_t>();
  const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();

  // All at once.
  KeyDecoder whole;
  std::vector<std::uint16_t> keys_whole;
  whole.feed(std::span(bytes), keys_whole);
  whole.timed_out(keys_whole);
  if (whole.pending()) std::abort();

  // In pieces of pseudo-random sizes, as reads return them.
  KeyDecoder pieces;
  std::vector<std::uint16_t> keys_pieces;
  std::size_t at = 0, seed = cut_seed;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min(bytes.size() - at, 1 + (seed >> 16) % 7);
    pieces.feed(std::span(bytes.data() + at, n), keys_pieces);
    at += n;
  }
  pieces.timed_out(keys_pieces);
  if (keys_whole != keys_pieces) std::abort();

  // Bytes below 0x80 other than ESC, outside any sequence, are keys of their own: at most one key per
  // byte can come out, plus an Esc for a lone ESC.
  if (keys_whole.size() > bytes.size()) std::abort();
  return 0;
}
