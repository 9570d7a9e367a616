// The rfc2217: received-byte path: a server's stream of line data, doubled FFs, negotiations,
// commands and com port notices, cut into reads anywhere. Whatever the mix and the cuts, the line
// data that comes out is exactly the data that went in, each line-state notice marks the next data
// byte, and raw bytes that follow no rule never crash it. Raw tail bytes may end the session with a
// refusal, after which nothing more is passed on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/telnet_com_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin;
  FuzzedDataProvider in(data, size);
  std::vector<std::uint8_t> stream;
  std::vector<RxByte> want;
  std::uint8_t marks = 0;
  const int items = in.ConsumeIntegralInRange(0, 200);
  for (int i = 0; i < items; ++i) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {  // a data byte, FF doubled
        const auto b = in.ConsumeIntegral<std::uint8_t>();
        stream.push_back(b);
        if (b == 0xFF) stream.push_back(0xFF);
        want.push_back({b, marks});
        marks = 0;
        break;
      }
      case 1: {  // a negotiation, never a refusal of binary mode or of the com port option
        std::uint8_t opt = in.ConsumeIntegral<std::uint8_t>();
        std::uint8_t verb = in.PickValueInArray<std::uint8_t>({251, 252, 253, 254});
        if ((opt == 0 || opt == 44) && (verb == 252 || verb == 254)) verb -= 1;
        stream.insert(stream.end(), {0xFF, verb, opt});
        break;
      }
      case 2: {  // a line-state notice
        const auto v = in.ConsumeIntegral<std::uint8_t>();
        stream.insert(stream.end(), {0xFF, 250, 44, 106, v});
        if (v == 0xFF) stream.push_back(0xFF);
        stream.insert(stream.end(), {0xFF, 240});
        marks |= v & 0x1E;
        break;
      }
      case 3: {  // another com port notice or answer, nobody waiting for it
        stream.insert(stream.end(), {0xFF, 250, 44, in.PickValueInArray<std::uint8_t>({100, 101, 107, 108, 109, 111})});
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int k = 0; k < n; ++k) {
          const auto b = in.ConsumeIntegral<std::uint8_t>();
          stream.push_back(b);
          if (b == 0xFF) stream.push_back(0xFF);
        }
        stream.insert(stream.end(), {0xFF, 240});
        break;
      }
      case 4:  // a lone command: NOP, GA, AYT, DM
        stream.insert(stream.end(), {0xFF, in.PickValueInArray<std::uint8_t>({241, 249, 246, 242})});
        break;
      default: {  // a subnegotiation of another option
        stream.insert(stream.end(), {0xFF, 250, in.PickValueInArray<std::uint8_t>({24, 31, 32, 39})});
        const int n = in.ConsumeIntegralInRange(0, 8);
        for (int k = 0; k < n; ++k) {
          const auto b = in.ConsumeIntegral<std::uint8_t>();
          stream.push_back(b);
          if (b == 0xFF) stream.push_back(0xFF);
        }
        stream.insert(stream.end(), {0xFF, 240});
        break;
      }
    }
  }
  const std::size_t known = stream.size();
  const std::vector<std::uint8_t> tail = in.ConsumeBytes<std::uint8_t>(64);
  stream.insert(stream.end(), tail.begin(), tail.end());

  TelnetComPort session;
  std::vector<RxByte> got;
  auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t piece = std::min<std::size_t>(to - at, 1 + (at * 7 + size) % 13);
      session.receive(stream.data() + at, piece, got);
      at += piece;
    }
  };
  feed(0, known);
  if (!session.refusal().empty()) std::abort();  // nothing made by the rules is refused
  if (got.size() != want.size()) std::abort();
  feed(known, stream.size());
  // Everything made by the rules came out whole and in order, marks included; the raw tail may only add.
  if (got.size() < want.size()) std::abort();
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i].value != want[i].value || got[i].errors != want[i].errors) std::abort();
  return 0;
}
