/*
 * Lends one clock, bus and byte record to transports on demand, and later rebuilds frames from the
 * recorded bytes and their times.
 */
#include "support/sim_line.hpp"

namespace okavin {

SimLine::SimLine(BusOptions options, Micros start) : clock_(start), bus_(std::move(options), start) {}

TransportFactory SimLine::factory() {
  // The lambda and its transports refer to this object's members, so the line must outlive them.
  return [this](const std::string& device, std::string& error) -> std::unique_ptr<Transport> {
    opened_.push_back(device);
    if (wire_->dead) {
      error = device + ": no such device";
      return nullptr;
    }
    return std::make_unique<SimTransport>(bus_, clock_, wire_);
  };
}

std::vector<SentFrame> SimLine::sent_frames() const {
  std::vector<SentFrame> frames;
  const Micros gap = 2 * bus_.char_time();
  std::size_t need = 0;  // frame length by its header, 0 while unknown
  Micros last = 0;
  for (const auto& s : wire_->sent) {
    const bool complete = need && !frames.empty() && frames.back().bytes.size() >= need;
    if (frames.empty() || complete || s.time - last > gap) {
      frames.push_back({s.time, {}});
      need = 0;
    }
    frames.back().last = s.time;
    auto& f = frames.back().bytes;
    f.push_back(s.value);
    if (f.size() == kLengthAt + 1 && f[0] == kStx) {
      const int n = data_length(f[2]);
      // A length byte that disagrees with f[2] leaves need at 0, so then only a pause longer than
      // the gap ends the frame.
      if (n >= 0 && f[kLengthAt] == n) need = frame_length(f[kLengthAt]);
    }
    last = s.time;
  }
  return frames;
}

}  // namespace okavin
