/*
 * Jobs pass from the threads that push() them to the one that runs them, and the verdict comes
 * back through the promises kept in each job. A job leaves the queue by pop() or scan_now(), which
 * note it as running so that later scans can join it, and finish() must follow to answer its
 * clients. The mutex guards the queue and the lists of a job that can still be joined.
 */
#include "service/job_queue.hpp"

#include <algorithm>

namespace okavin::service {
namespace {

// Called with the queue's mutex held, since the job may be waiting or running and others may join
// it too.
std::future<JobResult> join(Job& job, const std::string& client) {
  job.answers.emplace_back();
  job.clients.push_back(client);
  return job.answers.back().get_future();
}

}  // namespace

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
  // Comes before the capacity check: a scan that joins another takes no place, so it is accepted
  // even when the queue is full.
  if (job->command == "scan") {
    if (running_ && running_->command == "scan") return join(*running_, job->client);
    for (auto& waiting : jobs_)
      if (waiting->command == "scan") return join(*waiting, job->client);
  }
  if (jobs_.size() >= capacity_) {
    why = "the command queue is full";
    return std::nullopt;
  }
  auto future = join(*job, job->client);
  jobs_.push_back(std::move(job));
  ready_.notify_all();
  return future;
}

std::unique_ptr<Job> JobQueue::pop(std::chrono::milliseconds for_at_most) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, for_at_most, [&] { return !jobs_.empty() || woken_; });
  // Cleared once seen, so one wake() ends one wait. A wake() that comes before pop() is remembered
  // and ends the next one.
  woken_ = false;
  if (jobs_.empty()) return nullptr;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  running_ = job.get();
  return job;
}

std::unique_ptr<Job> JobQueue::scan_now(const std::string& client) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<Job> job;
  const auto waiting = std::find_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->command == "scan"; });
  if (waiting != jobs_.end()) {
    job = std::move(*waiting);
    jobs_.erase(waiting);
  } else {
    job = std::make_unique<Job>();
    job->command = "scan";
    job->client = client;
  }
  // Only the name is added, with no promise: the schedule gets the job itself. The names can
  // therefore outnumber the answers.
  job->clients.insert(job->clients.begin(), client);
  running_ = job.get();
  return job;
}

void JobQueue::finish(Job& job, const JobResult& result) {
  {
    std::lock_guard lock(mutex_);
    // Once this is cleared, push() can no longer reach the job, which is why its answers can be
    // set without the lock.
    if (running_ == &job) running_ = nullptr;
  }
  // Nobody joins it any more: its answers are its own from here.
  for (auto& answer : job.answers) answer.set_value(result);
}

std::string JobQueue::clients(const Job& job) const {
  // A running scan can still be joined, which changes the list while it is read here.
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& c : job.clients) all += (all.empty() ? "" : ", ") + c;
  return all.empty() ? job.client : all;
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

QueueView JobQueue::view() const {
  std::lock_guard lock(mutex_);
  QueueView v;
  v.waiting = jobs_.size();
  v.scan_waiting = std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->command == "scan"; });
  return v;
}

void JobQueue::fail_all(int status, const std::string& error, bool close) {
  std::deque<std::unique_ptr<Job>> failed;
  {
    std::lock_guard lock(mutex_);
    // Taking the jobs and closing happen under one lock, so no job slips in between. A job already
    // running is not among them and is still answered by finish().
    failed.swap(jobs_);
    if (close) closed_ = true;
  }
  for (auto& job : failed)
    for (auto& answer : job->answers) answer.set_value({status, {{"error", error}}});
}

void JobQueue::refuse_with(const std::string& error) {
  std::lock_guard lock(mutex_);
  // An empty error lifts the refusal.
  refusal_ = error;
}

void JobQueue::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  ready_.notify_all();
}

}  // namespace okavin::service
