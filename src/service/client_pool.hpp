#pragma once
// The HTTP server's workers: a fixed number of threads, each serving one client connection at a
// time, which caps the clients served at once. Connections accepted beyond that wait, a bounded
// number of them; past that the server stops accepting until a worker is free, and the kernel's
// backlog holds or refuses the rest.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace okavin::service {

class ClientPool final : public httplib::TaskQueue {
 public:
  ClientPool(std::size_t workers, std::size_t waiting);
  ~ClientPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;
  // Wakes an accept that waits for room: the server is stopping and takes no more clients.
  void release();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t waiting_;
  bool released_ = false;
  bool shut_ = false;
};

}  // namespace okavin::service
