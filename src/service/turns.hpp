#pragma once
// Whose turn it is on the line, and what passes with it. The bus master and each poller run on
// threads of their own, but only the one holding the turn makes serial calls: a poller hands the turn
// back at the end of each pass and waits, inside its refresh, until it is handed the turn again, so
// that its Polling data goes on where it left off.
//
// The master and a poller tell each other things only through the baton, as the turn passes: the
// master an order with each turn it gives, the poller a report with each turn it gives back. Both
// are moved under the baton's mutex, which also hands over everything the last holder wrote.
#include <condition_variable>
#include <mutex>
#include <utility>

namespace okavin::service {

template <class Order, class Report>
class Baton {
 public:
  static constexpr int kMaster = 0;

  // The master: gives the turn to `to` with `order`, and waits until it comes back with a report.
  Report hand_to(int to, Order order) {
    std::unique_lock lock(mutex_);
    order_ = std::move(order);
    holder_ = to;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holder_ == kMaster; });
    return std::move(report_);
  }
  // A poller: waits until it holds the turn, and takes the order that came with it.
  Order wait_for(int me) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holder_ == me; });
    return std::move(order_);
  }
  // A poller: gives the turn back with `report` and waits for the next turn's order.
  Order hand_back(int me, Report report) {
    give_back(std::move(report));
    return wait_for(me);
  }
  // A poller that ends: gives the turn back for the last time.
  void give_back(Report report) {
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
    holder_ = kMaster;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holder_ = kMaster;
  Order order_{};
  Report report_{};
};

}  // namespace okavin::service
