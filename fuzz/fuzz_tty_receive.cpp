// The tty receive path: received bytes as the kernel marks them (PARMRK: FF FF for a data FF, FF 00 x
// for x with a framing error, FF 00 00 for a break), read in pieces of at most what the port asks for
// and unmarked. Whatever the bytes and wherever the reads cut them (a mark split between two reads
// included), the bytes that come out are exactly the ones that were received, each with its own
// error; no read gives more bytes than it took. Bytes the kernel would never produce are taken apart
// the same way however they are cut, and never give more bytes in all than went in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/parmrk_decoder.hpp"

namespace {

using okavin::RxByte;

// Feeds `stream` in reads of the sizes `cuts` gives (what is left at the end in one more read). With
// `bounded`, no read may give more bytes than it took: so it is for whatever the kernel marks (an FF
// is always followed by FF or 00 there); a lone FF followed by something else comes out with the
// next read.
std::vector<RxByte> unmark(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& cuts,
                           bool bounded) {
  okavin::ParmrkDecoder decoder;
  std::vector<RxByte> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = i < cuts.size() ? std::min(cuts[i], stream.size() - at) : stream.size() - at;
    const std::size_t before = out.size();
    decoder.feed(stream.data() + at, n, out);
    if (bounded && out.size() - before > n) std::abort();
    at += n;
  }
  return out;
}

bool same(const std::vector<RxByte>& a, const std::vector<RxByte>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].value != b[i].value || a[i].errors != b[i].errors) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  // Received bytes, each clean, with a framing error, or a break, and the kernel's marking of them.
  std::vector<RxByte> received;
  std::vector<std::uint8_t> marked;
  const int count = in.ConsumeIntegralInRange(0, 300);
  for (int i = 0; i < count; ++i) {
    const int kind = in.ConsumeIntegralInRange(0, 7);
    if (kind == 0) {  // a break: the byte is 00
      received.push_back({0x00, 0x10});
      marked.insert(marked.end(), {0xFF, 0x00, 0x00});
    } else if (kind == 1) {  // a framing error on a byte that is not 00 (00 would read as a break)
      const auto b = static_cast<std::uint8_t>(in.ConsumeIntegralInRange(1, 255));
      received.push_back({b, 0x08});
      marked.insert(marked.end(), {0xFF, 0x00, b});
    } else {
      const auto b = in.ConsumeIntegral<std::uint8_t>();
      received.push_back({b, 0});
      marked.push_back(b);
      if (b == 0xFF) marked.push_back(0xFF);
    }
  }
  std::vector<std::size_t> cuts;
  const int reads = in.ConsumeIntegralInRange(0, 64);
  for (int i = 0; i < reads; ++i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  if (!same(unmark(marked, cuts, true), received)) std::abort();

  // Whatever is left of the input, as bytes no kernel would send: cut as above, or read whole.
  const std::vector<std::uint8_t> any = in.ConsumeRemainingBytes<std::uint8_t>();
  const auto whole = unmark(any, {}, false);
  if (whole.size() > any.size()) std::abort();
  if (!same(unmark(any, cuts, false), whole)) std::abort();
  return 0;
}
