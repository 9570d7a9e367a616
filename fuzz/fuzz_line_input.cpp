// The echoed number line: random keys at a random place on the screen. The echo stays inside its
// field, nothing else on the screen changes, and the number returned is the number the field shows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/line_input.hpp"
#include "console/screen.hpp"

namespace {
struct OutOfKeys {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin;
  FuzzedDataProvider in(data, size);
  const int base = in.ConsumeBool() ? 16 : 10;
  const int x0 = in.ConsumeIntegralInRange(1, Screen::kCols);
  const int y0 = in.ConsumeIntegralInRange(1, Screen::kRows);
  const int lo = in.ConsumeIntegral<std::int16_t>(), hi = in.ConsumeIntegral<std::int16_t>();

  Screen screen;
  for (int y = 1; y <= Screen::kRows; ++y)  // a screen full of marks, so any stray write shows
    for (int x = 1; x <= Screen::kCols; ++x) screen.put_cell(x, y, Cell{static_cast<std::uint8_t>(x + y), {}});
  const Screen before = screen;
  screen.gotoxy(x0, y0);
  const int width = std::max(1, std::min(kFieldLength, Screen::kCols - x0));

  int value = 0;
  bool returned = false;
  try {
    value = read_number(
        screen,
        [&]() -> int {
          if (in.remaining_bytes() < 2) throw OutOfKeys{};
          // Mostly characters a keyboard types, sometimes any code at all.
          if (in.ConsumeBool()) return in.ConsumeIntegral<std::uint16_t>();
          const char c = in.PickValueInArray({'0', '1', '9', 'a', 'F', 'x', 'X', '-', '+', ' ', '\t',
                                              '\r', '\b', 'z', '\x1b', '\x03'});
          return c;
        },
        base, [&](int v) { return lo > hi || (v >= lo && v <= hi); });
    returned = true;
  } catch (const OutOfKeys&) {
  }

  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x)
      if (!(y == y0 && x >= x0 && x < x0 + width) && !(screen.at(x, y) == before.at(x, y))) std::abort();
  if (screen.wherey() != y0 || screen.wherex() < x0 || screen.wherex() > x0 + width) std::abort();

  if (returned && x0 < Screen::kCols) {  // in the last column the cursor stays on the one character
    if (!(lo > hi || (value >= lo && value <= hi))) std::abort();
    if (value < -32768 || value > 32767) std::abort();
    std::string shown;
    for (int x = x0; x < screen.wherex(); ++x) shown.push_back(static_cast<char>(screen.at(x, y0).ch));
    const auto parsed = parse_number(shown, base);
    if (!parsed || *parsed != value) std::abort();
  }
  return 0;
}
