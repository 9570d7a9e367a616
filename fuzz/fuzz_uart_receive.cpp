// The emulated port's receive path: bytes arrive at random times while the program makes random sends,
// receives, initialisations and pauses. Whatever the timing, no byte comes out twice or out of order,
// a time-out never hides a byte that had come, a byte's error bits are its own, and overrun is reported
// exactly when a byte was lost: by a call made after the lost byte came and before the byte that sat
// in the register in its way was read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/link/scripted_transport.hpp"
#include "link/uart.hpp"

namespace {

struct Call {
  int word;
  okavin::Micros done;  // the clock when the call returned
  int got = -1;         // the arrival a receive returned, -1 for none
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin;
  FuzzedDataProvider in(data, size);
  VirtualClock clock(1'000'000);
  auto script = std::make_shared<test::Script>();

  // Up to 256 arrivals, each with a value of its own (its number), so every byte can be traced.
  const int arrivals = in.ConsumeIntegralInRange(0, 256);
  std::vector<Micros> arrived_at;
  std::vector<std::uint8_t> errors;
  Micros t = clock.now();
  for (int i = 0; i < arrivals; ++i) {
    t += in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, 5000);
    const std::uint8_t e = in.ConsumeIntegralInRange(0, 7) == 0 ? in.PickValueInArray({0x04, 0x08, 0x10}) : 0;
    script->arrive(t, {i}, e);
    arrived_at.push_back(t);
    errors.push_back(e);
  }

  Uart uart(clock, 20'000, std::make_unique<test::ScriptedTransport>(clock, script));
  std::vector<Call> calls;
  auto received = [&](int word) {
    return (word & 0x8000) ? -1 : (word & 0xFF);
  };
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        const int w = uart.receive();
        calls.push_back({w, clock.now(), received(w)});
        break;
      }
      case 1: calls.push_back({uart.send(in.ConsumeIntegral<std::uint8_t>()), clock.now()}); break;
      case 2: calls.push_back({uart.initialise(in.PickValueInArray({0x83, 0xA3, 0xC3, 0xE3})), clock.now()}); break;
      default: clock.sleep_for(in.ConsumeIntegralInRange(0, 20'000)); break;
    }
  }
  // Everything still held is read out once the line has gone quiet.
  clock.sleep_until(t + 1);
  for (;;) {
    const int w = uart.receive();
    calls.push_back({w, clock.now(), received(w)});
    if (w == 0x8000) break;
  }

  // Which call returned each arrival; order kept, nothing twice, nothing before it came.
  std::vector<int> read_by(arrivals, -1);
  int last = -1;
  for (int c = 0; c < static_cast<int>(calls.size()); ++c) {
    const int a = calls[c].got;
    if (a < 0) continue;
    if (a >= arrivals || a <= last || arrived_at[a] > calls[c].done) std::abort();
    if ((calls[c].word >> 8) & ~errors[a] & (kParityError | kFramingError | kBreak)) std::abort();
    read_by[a] = c;
    last = a;
  }
  // A time-out with a byte already there that is read later.
  for (int c = 0; c < static_cast<int>(calls.size()); ++c) {
    if (calls[c].word != 0x8000) continue;
    for (int a = 0; a < arrivals; ++a)
      if (arrived_at[a] <= calls[c].done && read_by[a] > c) std::abort();
  }

  // The byte read last before arrival a: the one that sat in the register when a was lost.
  auto blocker = [&](int a) {
    for (int b = a - 1; b >= 0; --b)
      if (read_by[b] >= 0) return b;
    return -1;
  };
  auto overrun = [&](int c) { return calls[c].got < 0 && (calls[c].word & (kOverrun << 8)); };
  for (int a = 0; a < arrivals; ++a) {
    if (read_by[a] >= 0) continue;
    const int b = blocker(a);
    if (b < 0) std::abort();  // lost with nothing in the way
    bool reported = false;
    for (int c = 0; c < read_by[b] && !reported; ++c) reported = overrun(c) && calls[c].done >= arrived_at[a];
    if (!reported) std::abort();
  }
  for (int c = 0; c < static_cast<int>(calls.size()); ++c) {
    if (!overrun(c)) continue;
    bool lost = false;
    for (int a = 0; a < arrivals && !lost; ++a)
      lost = read_by[a] < 0 && arrived_at[a] <= calls[c].done && read_by[blocker(a)] > c;
    if (!lost) std::abort();
  }
  return 0;
}
