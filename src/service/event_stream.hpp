#pragma once
// Server-sent events: `reading` (one per node per pass), `verdict` (one per operation) and `line`
// (down or up, with the reason). Each subscriber has a bounded queue of its own; one that does not
// keep up is let go rather than let the service's memory grow.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/bus_events.hpp"

namespace okavin::service {

class EventStream final : public BusListener {
 public:
  class Subscriber {
   public:
    // The next event's text, waiting at most `for_at_most`; empty after the time (a comment keeps
    // the connection alive), none once the stream has ended for this subscriber.
    std::optional<std::string> next(std::chrono::milliseconds for_at_most);

   private:
    friend class EventStream;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool ended_ = false;
  };

  EventStream(std::string device, int baud, std::size_t max_subscribers);
  void line(bool up, const std::string& reason) override;
  void pass(const PassResult& pass) override;
  void verdict(const VerdictEvent& verdict) override;

  // A new subscriber, which first hears the line's state; null when there are too many already.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Ends every stream (the service stops).
  void close();

 private:
  static constexpr std::size_t kQueued = 512;
  void publish(const std::string& event, const Json& data);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::size_t max_;
  const std::string device_;
  const int baud_;
  bool up_ = false;
  std::string reason_ = "not opened yet";
  bool closed_ = false;
};

}  // namespace okavin::service
