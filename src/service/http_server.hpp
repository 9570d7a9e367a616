#pragma once
// The HTTP server: one thread accepts, and each connection served has a thread of its own, at most
// `max_clients` of them (the rest wait in the listen backlog) and at most `per_address` from one
// client address. Nothing here ever waits on the bus master, nor it on this: a route that needs the
// line waits on its job alone. stop() ends it at once: no more connections, idle ones closed, every
// wait of a connection cut short.
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/http_connection.hpp"

namespace okavin::service {

class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandler handler, HttpFaultAnswer fault);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host`:`port` (0 picks a free port). False, with `why`, when it cannot.
  bool listen(const std::string& host, int port, std::string& why);
  int port() const { return port_; }
  // Accepts and serves until stop(), on the calling thread; returns once every connection has ended.
  void serve();
  // From any thread.
  void stop();

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void start_connection(int fd, const HttpPeer& peer);
  // A connection of `address` has ended: room for the next.
  void release(const std::string& address);
  void reap(bool all);

  const HttpLimits limits_;
  const HttpHandler handler_;
  const HttpFaultAnswer fault_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable from stop() on
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable room_;
  std::list<std::unique_ptr<Connection>> connections_;  // the accepting thread's alone
  std::size_t active_ = 0;
  std::map<std::string, std::size_t> per_address_;
  HttpConnectionContext context_;
};

}  // namespace okavin::service
