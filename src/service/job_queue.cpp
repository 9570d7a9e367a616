/*
 * Passes jobs from request threads to the thread that runs them, with one mutex over all the
 * state. push() gives the caller a future, and whoever pops the job must set its promise.
 */
#include "service/job_queue.hpp"

namespace okavin::service {

std::optional<std::future<JobResult>> JobQueue::push(std::unique_ptr<Job> job, std::string& why) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    why = "the service is stopping";
    return std::nullopt;
  }
  if (!refusal_.empty()) {
    why = refusal_;
    return std::nullopt;
  }
  if (jobs_.size() >= capacity_) {
    why = "the command queue is full";
    return std::nullopt;
  }
  // Taken before the move, which leaves job null.
  auto future = job->done.get_future();
  jobs_.push_back(std::move(job));
  ready_.notify_all();
  return future;
}

std::unique_ptr<Job> JobQueue::pop(std::chrono::milliseconds for_at_most) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, for_at_most, [&] { return !jobs_.empty() || woken_; });
  // The flag keeps a wake() that came while nobody waited; clearing it makes it count for one
  // pop() only.
  woken_ = false;
  if (jobs_.empty()) return nullptr;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void JobQueue::fail_all(int status, const std::string& error, bool close) {
  std::deque<std::unique_ptr<Job>> failed;
  {
    std::lock_guard lock(mutex_);
    failed.swap(jobs_);
    if (close) closed_ = true;
  }
  // The jobs are already out of the queue, so the waiting clients are answered without holding the
  // lock.
  for (auto& job : failed) job->done.set_value({status, {{"error", error}}});
}

void JobQueue::refuse_with(const std::string& error) {
  std::lock_guard lock(mutex_);
  refusal_ = error;
}

void JobQueue::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  ready_.notify_all();
}

}  // namespace okavin::service
