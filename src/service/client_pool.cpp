/*
 * Runs queued functions on a fixed set of threads. One condition variable serves both an enqueue
 * waiting for room and workers waiting for jobs, hence notify_all. release only stops the intake;
 * shutdown also ends and joins the workers.
 */
#include "service/client_pool.hpp"

namespace okavin::service {

ClientPool::ClientPool(std::size_t workers, std::size_t waiting) : waiting_(waiting) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ClientPool::~ClientPool() { shutdown(); }

void ClientPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.size() < waiting_ || released_; });
  if (released_) return;  // the server is going: the connection goes with the process
  jobs_.push_back(std::move(fn));
  changed_.notify_all();
}

void ClientPool::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void ClientPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = released_ = true;
    changed_.notify_all();
  }
  // Joined with the mutex free, because the workers need it to finish.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ClientPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !jobs_.empty() || shut_; });
      // A worker ends only on an empty queue, so jobs queued before shutdown still run.
      if (jobs_.empty()) return;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
      changed_.notify_all();
    }
    fn();
  }
}

}  // namespace okavin::service
