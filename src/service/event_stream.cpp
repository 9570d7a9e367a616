/*
 * Turns what the bus reports into server-sent-event text and hands a copy to every subscriber
 * still open. The thread that reports an event formats it once and appends it to each queue, while
 * the thread serving a client sleeps in next() until there is text or the stream ends. The
 * stream's mutex guards the subscriber list and the line's state, each subscriber's own mutex its
 * queue, and code that needs both takes the stream's first.
 */
#include "service/event_stream.hpp"

#include <algorithm>

namespace okavin::service {
namespace {
std::string frame(const std::string& event, const Json& data) {
  return "event: " + event + "\ndata: " + dump(data) + "\n\n";
}
}  // namespace

std::optional<std::string> EventStream::Subscriber::next(std::chrono::milliseconds for_at_most) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, for_at_most, [&] { return !queue_.empty() || ended_; });
  // The queue comes before ended_, so events queued before the end are still handed out and only
  // then does the stream report its end.
  if (!queue_.empty()) {
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    return text;
  }
  if (ended_) return std::nullopt;
  return std::string();
}

EventStream::EventStream(std::string device, int baud, std::size_t max_subscribers)
    : max_(max_subscribers), device_(std::move(device)), baud_(baud) {}

void EventStream::publish(const std::string& event, const Json& data) {
  const std::string text = frame(event, data);
  std::lock_guard lock(mutex_);
  for (auto& s : subscribers_) {
    std::lock_guard sl(s->mutex_);
    if (s->ended_) continue;
    if (s->queue_.size() >= kQueued) {
      s->ended_ = true;  // too slow a reader: its stream ends, and it may subscribe again
    } else {
      s->queue_.push_back(text);
    }
    s->ready_.notify_all();
  }
}

void EventStream::line(bool up, const std::string& reason) {
  Json data;
  {
    // The block ends before publish(), which locks the same mutex: calling it in here would
    // deadlock.
    std::lock_guard lock(mutex_);
    up_ = up;
    reason_ = reason;
    data = line_json(up_, reason_, device_, baud_);
  }
  publish("line", data);
}

void EventStream::pass(const PassResult& pass) {
  for (const auto& n : pass.nodes) publish("reading", n.json());
}

void EventStream::verdict(const VerdictEvent& v) {
  Json data = v.body;
  data["time"] = iso_utc(v.time);
  publish("verdict", data);
}

std::shared_ptr<EventStream::Subscriber> EventStream::subscribe() {
  std::lock_guard lock(mutex_);
  if (closed_ || subscribers_.size() >= max_) return nullptr;
  auto s = std::make_shared<Subscriber>();
  s->queue_.push_back(frame("line", line_json(up_, reason_, device_, baud_)));
  subscribers_.push_back(s);
  return s;
}

void EventStream::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
}

void EventStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& s : subscribers_) {
    std::lock_guard sl(s->mutex_);
    s->ended_ = true;
    s->ready_.notify_all();
  }
}

}  // namespace okavin::service
