#pragma once
// The operations that clients ask for, in arrival order, bounded: a full queue refuses at once so
// that the client can come back (503 with Retry-After) rather than pile up behind a long scan.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/results.hpp"

namespace okavin::service {

// NOLINTNEXTLINE(bugprone-exception-escape): its moves are the JSON value's, which are noexcept
struct JobResult {
  int status = 200;  // HTTP status: 200 with the verdict, 503 when the line is down or the service stops
  Json body;
};

struct Job {
  std::string command;                // scan, or a one-node operation
  std::vector<std::string> operands;  // as the command line takes them
  std::string client;
  std::promise<JobResult> done;
};

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}
  // Null when the queue is full or closed (`why` says which); otherwise the future of the verdict.
  std::optional<std::future<JobResult>> push(std::unique_ptr<Job> job, std::string& why);
  // The oldest job, waiting at most `for_at_most` for one.
  std::unique_ptr<Job> pop(std::chrono::milliseconds for_at_most = std::chrono::milliseconds(0));
  std::size_t size() const;
  // Answers every waiting job with `status` and `error` (and, with `close`, every later one too).
  void fail_all(int status, const std::string& error, bool close = false);
  // New jobs are answered at once with this error while it is set (the line is down).
  void refuse_with(const std::string& error);
  // Wakes a pop() that waits.
  void wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
  bool woken_ = false;
  std::string refusal_;
};

}  // namespace okavin::service
