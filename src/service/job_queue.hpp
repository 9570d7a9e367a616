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
  std::string client;                 // who asked first
  // The queue's, under its mutex: everyone the verdict goes to (a scan asked while this one waited
  // or ran joins it), and who they are.
  std::vector<std::promise<JobResult>> answers;
  std::vector<std::string> clients;
};

// What a client can be told of the queue without the line: how long it is, and whether a scan waits
// in it.
struct QueueView {
  std::size_t waiting = 0;
  bool scan_waiting = false;
};

class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}
  // Null when the queue is full or closed (`why` says which); otherwise the future of the verdict. A
  // scan asked while one waits or runs joins it: one scan answers both.
  std::optional<std::future<JobResult>> push(std::unique_ptr<Job> job, std::string& why);
  // The oldest job, waiting at most `for_at_most` for one; it runs from now until finish().
  std::unique_ptr<Job> pop(std::chrono::milliseconds for_at_most = std::chrono::milliseconds(0));
  // A scan to run now (the schedule's): one that waits, taken out of its place, or a new one; it
  // runs from now until finish().
  std::unique_ptr<Job> scan_now(const std::string& client);
  // Answers everyone who waits for `job`, which has run.
  void finish(Job& job, const JobResult& result);
  // Who asked for `job`, every client that joined it included: "a, b".
  std::string clients(const Job& job) const;
  std::size_t size() const;
  QueueView view() const;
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
  Job* running_ = nullptr;
  std::size_t capacity_;
  bool closed_ = false;
  bool woken_ = false;
  std::string refusal_;
};

}  // namespace okavin::service
