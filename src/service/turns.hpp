#pragma once
// Whose turn it is on the line. The bus master and each poller run on threads of their own, but only
// the one holding the turn makes serial calls: a poller hands the turn back at the end of each pass
// and waits, inside its refresh, until it is handed the turn again, so that its Polling data goes on
// where it left off. Handing over under the mutex also hands over everything the last holder wrote.
#include <condition_variable>
#include <mutex>

namespace okavin::service {

class Turns {
 public:
  static constexpr int kMaster = 0;
  void give(int to) {
    std::lock_guard lock(mutex_);
    holder_ = to;
    changed_.notify_all();
  }
  void wait_for(int me) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holder_ == me; });
  }
  // Gives the turn to `to` and waits until it comes back to `me`.
  void hand_over(int to, int me) {
    give(to);
    wait_for(me);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holder_ = kMaster;
};

}  // namespace okavin::service
