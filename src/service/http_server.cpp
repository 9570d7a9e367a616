/*
 * Each client is carried from the listening socket to a thread of its own: serve() joins the ended
 * threads, waits for a free place, accepts, and hands the socket to start_connection(). listen()
 * must have succeeded before serve() is called. The counts of places taken go up on the accepting
 * thread and down in release() on the connection's thread, both under `mutex_`. A connection's
 * thread cannot join itself, so it only sets `done`, and reap() joins it later.
 */
#include "service/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "service/auth.hpp"
#include "service/listen_socket.hpp"

namespace okavin::service {
namespace {

HttpPeer peer_of(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  HttpPeer peer;
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    peer.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    peer.port = ntohs(v4.sin_port);
  }
  peer.address = text;
  if (peer.address.rfind("::ffff:", 0) == 0 && peer.address.find('.') != std::string::npos)
    peer.address = peer.address.substr(7);  // an IPv4 client of a socket listening on ::
  return peer;
}

}  // namespace

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler, HttpFaultAnswer fault)
    : limits_(limits),
      handler_(std::move(handler)),
      fault_(std::move(fault)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      context_{limits_, handler_, fault_, stop_fd_, stopping_, [this] {
                 // Takes `mutex_` itself, so it must not be called with that mutex held.
                 std::lock_guard lock(mutex_);
                 return active_ >= limits_.max_clients;
               }} {}

HttpServer::~HttpServer() {
  // The order matters: the threads must be told to stop before they are joined, and `stop_fd_`
  // must stay open until the last of them has ended.
  stop();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

bool HttpServer::listen(const std::string& host, int port, std::string& why) {
  listen_fd_ = open_listener(host, port, limits_.backlog, port_, why);
  return listen_fd_ >= 0;
}

void HttpServer::stop() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);  // stays readable: never read
  // Without the lock, the notification could fall between serve()'s check of `stopping_` and its
  // sleep, and be lost.
  std::lock_guard lock(mutex_);
  room_.notify_all();
}

void HttpServer::serve() {
  while (!stopping_) {
    reap(false);
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return active_ < limits_.max_clients || stopping_; });
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Woken now and then to join the threads of connections that have ended.
    if (::poll(p, 2, 1000) <= 0 || p[1].revents) continue;
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listening socket is non-blocking, so a client that left between poll() and here gives an
    // error, not a wait.
    if (fd < 0) {
      // Out of descriptors: the connection waits in the backlog until one is free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // an answer goes out whole at once
    start_connection(fd, peer_of(from));
  }
  ::close(listen_fd_);  // later clients are refused at once rather than left waiting
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // descriptor.
  listen_fd_ = -1;
  reap(true);
}

void HttpServer::start_connection(int fd, const HttpPeer& peer) {
  bool crowded_address;
  {
    std::lock_guard lock(mutex_);
    ++active_;
    // The increment stands first in the condition, so a connection about to be refused is counted
    // too, and release() can treat both kinds alike. With a limit of 8, the ninth from one address
    // is refused.
    crowded_address = ++per_address_[peer.address] > limits_.per_address &&
                      (limits_.per_loopback_address || !is_loopback(peer.address));
  }
  auto c = std::make_unique<Connection>();
  Connection* self = c.get();
  // `self` stays valid because reap() erases a connection only after joining its thread. `done` is
  // set last, so that join is short.
  auto serve_it = [this, fd, peer, crowded_address, self] {
    if (crowded_address)
      refuse_connection(fd, "more than " + std::to_string(limits_.per_address) + " connections from " + peer.address, context_);
    else
      serve_connection(fd, peer, context_);
    release(peer.address);
    self->done = true;
  };
  try {
    c->thread = std::thread(serve_it);
  } catch (const std::system_error&) {  // no thread to be had: this client is let go
    ::close(fd);
    release(peer.address);
    return;
  }
  connections_.push_back(std::move(c));
}

void HttpServer::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --active_;
  // An address with no connection left is erased, so the map does not grow with every client ever
  // seen.
  if (--per_address_[address] == 0) per_address_.erase(address);
  room_.notify_all();
}

void HttpServer::reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace okavin::service
