/*
 * Serves Modbus TCP clients from one acceptor thread and one thread per connection. Each
 * connection takes its requests one at a time: a read is answered from a snapshot of the state
 * that the bus listeners feed, a write becomes jobs on the shared queue, and its reply waits for
 * their results. Refusals go back as Modbus exceptions, while malformed input ends the connection.
 * A stop flag and a pipe shared by all the threads end the waiting, so the destructor can join
 * them before it closes the descriptors.
 */
#include "service/modbus_gateway.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "protocol/hex.hpp"
#include "service/auth.hpp"
#include "service/log.hpp"
#include "service/modbus_link.hpp"

namespace okavin::service {

using modbus::Asked;
using modbus::ModbusLink;
using modbus::Refusal;
using Steady = std::chrono::steady_clock;

namespace {
// "127.0.0.1" of "127.0.0.1:40312", "[::1]" of "[::1]:40312".
std::string host_of(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }
}  // namespace

std::string modbus_refusal(const ModbusSettings& s) {
  if (s.on && s.allow.empty() && !is_loopback(s.host))
    return "refusing to serve Modbus on " + s.host + " without --modbus-allow: Modbus has no authentication";
  return {};
}

std::unique_ptr<ModbusGateway> ModbusGateway::start(const ModbusSettings& settings, JobQueue& queue,
                                                    BusListeners& listeners, modbus::CountsSource counts,
                                                    std::string& why) {
  std::unique_ptr<ModbusGateway> gateway(new ModbusGateway(settings, queue, std::move(counts)));
  // Listening comes first: on failure nothing has been added to `listeners` and no thread runs,
  // and the destructor closes whatever was opened.
  if (!gateway->listen(why)) return nullptr;
  listeners.add(gateway->state_);
  gateway->acceptor_ = std::thread([g = gateway.get()] { g->accept_clients(); });
  return gateway;
}

ModbusGateway::ModbusGateway(const ModbusSettings& settings, JobQueue& queue, modbus::CountsSource counts)
    : settings_(settings), queue_(queue), state_(std::move(counts)) {}

ModbusGateway::~ModbusGateway() {
  // Set before the byte is written, so that a thread woken by the pipe already sees the flag.
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char stop = 1;
    // Nothing in the gateway reads this byte back, so the one write keeps the pipe readable for
    // the acceptor as well as for the links that were given its read end.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
  }
  // The acceptor is joined first: after that no client can be added, and `clients_` may be walked
  // from this thread. The descriptors are closed last because the threads still use them until
  // they are joined.
  if (acceptor_.joinable()) acceptor_.join();
  for (Client& c : clients_)
    if (c.thread.joinable()) c.thread.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

bool ModbusGateway::listen(std::string& why) {
  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    why = "modbus: no pipe: " + std::string(std::strerror(errno));
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(settings_.port);
  // Only the first address found is tried. AF_UNSPEC lets it be IPv4 or IPv6.
  if (::getaddrinfo(settings_.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    why = "cannot serve Modbus on " + where + ": not an address of this machine";
    return false;
  }
  listener_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = listener_ >= 0 && ::bind(listener_, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listener_, 16) == 0;
  ::freeaddrinfo(found);
  if (!bound) {
    why = "cannot serve Modbus on " + where + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
  // The port is read back from the socket, since a configured port 0 makes the kernel choose one.
  port_ = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  const std::string host = settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
  log_line("modbus gateway on " + host + ":" + std::to_string(port_) + ", units 1 to 247, writes " +
           (settings_.writes ? "on" : "off (--modbus-writes)"));
  return true;
}

void ModbusGateway::tell(const std::string& text) {
  const auto now = Steady::now();
  {
    std::lock_guard lock(told_mutex_);
    if (told_.size() > 1024) told_.clear();  // bounded, whatever the words
    auto [at, fresh] = told_.try_emplace(text, now);
    // A suppressed repeat leaves the stored time alone, so steady repeats still get through: the
    // same words at 0, 30 and 61 seconds are logged at 0 and 61.
    if (!fresh && now - at->second < std::chrono::minutes(1)) return;
    at->second = now;
  }
  log_line(text);
}

void ModbusGateway::accept_clients() {
  while (!stopping_) {
    // The one-second timeout lets finished clients be joined even when nobody connects. After an
    // EINTR both `revents` are still 0, and the round ends without an accept.
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
    for (auto c = clients_.begin(); c != clients_.end();) {
      if (!c->done) {
        ++c;
        continue;
      }
      // Joined before the erase, since destroying a thread that is still joinable terminates the
      // process.
      c->thread.join();
      c = clients_.erase(c);
    }
    if (p[1].revents || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int socket = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (socket < 0) continue;
    const std::string name = peer_name(reinterpret_cast<sockaddr*>(&peer));
    if (!peer_allowed(reinterpret_cast<sockaddr*>(&peer), settings_.allow)) {
      ::close(socket);
      tell("modbus " + host_of(name) + ": refused: not in --modbus-allow");
      continue;
    }
    if (clients_.size() >= settings_.max_clients) {
      ::close(socket);
      tell("modbus " + host_of(name) + ": refused: " + std::to_string(settings_.max_clients) +
           " clients are served already");
      continue;
    }
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The entry exists before its thread, which keeps a reference to it; a list leaves that
    // reference valid while other clients come and go.
    Client& client = clients_.emplace_back();
    try {
      client.thread = std::thread([this, socket, name, &client] { serve(socket, name, client); });
    } catch (const std::system_error&) {
      clients_.pop_back();
      ::close(socket);
      tell("modbus " + host_of(name) + ": refused: no thread for it");
    }
  }
}

void ModbusGateway::serve(int socket, const std::string& name, Client& client) {
  // The job's client is the peer with its port, as the HTTP side names its clients; the log names
  // the host alone, so that a client that connects anew for each request is told once a minute too.
  const Peer peer{"modbus " + name, "modbus " + host_of(name)};
  {
    ModbusLink link(socket, wake_[0], settings_.request_timeout);
    for (bool going = true; going && !stopping_;) {
      std::string why;
      try {
        // The idle deadline is set anew for each request, so it limits the gap between requests
        // and not the life of the connection.
        switch (link.receive(Steady::now() + settings_.idle_timeout, why)) {
          case ModbusLink::Got::request: going = answer(link, peer); break;
          case ModbusLink::Got::malformed:
            tell(peer.log + ": closed: a malformed frame: " + why);
            going = false;
            break;
          case ModbusLink::Got::idle:
          case ModbusLink::Got::closed:
          case ModbusLink::Got::stopping: going = false; break;
        }
      } catch (const std::exception& e) {
        // The connection ends; the service and its other clients go on.
        tell(peer.log + ": closed: " + e.what());
        going = false;
      }
    }
  }
  // Set last, after the link is destroyed, so the acceptor's join has next to nothing to wait for.
  client.done = true;
}

// Logs the refusal, as in "unit 1b: exception 02: " and the reason, then replies. The connection
// goes on if the reply succeeds.
bool ModbusGateway::refuse(ModbusLink& link, const Peer& peer, const Refusal& refusal) {
  char code[40];
  std::snprintf(code, sizeof code, "unit %s: exception %02x: ", hex2(link.unit()).c_str(),
                static_cast<unsigned>(refusal.exception));
  tell(peer.log + ": " + code + refusal.why);
  return link.reply_exception(refusal.exception);
}

// False ends the connection. Malformed requests get no reply, unlike refused ones.
bool ModbusGateway::answer(ModbusLink& link, const Peer& peer) {
  auto request = modbus::read_request(link.unit(), link.pdu(), settings_.writes);
  if (const auto* malformed = std::get_if<modbus::Malformed>(&request)) {
    tell(peer.log + ": closed: " + malformed->why);
    return false;
  }
  if (const auto* refusal = std::get_if<Refusal>(&request)) return refuse(link, peer, *refusal);
  const Asked& asked = std::get<Asked>(request);
  if (asked.write()) return run_write(link, peer, asked);
  // The check and the reply use this same snapshot, so a change told by the bus master in between
  // cannot make them disagree.
  const modbus::NodeSnapshot node = state_.node(asked.unit, std::chrono::system_clock::now());
  if (const auto refusal = modbus::refuse_read(asked, node)) return refuse(link, peer, *refusal);
  return link.reply(modbus::tables_of(node));
}

// Each operation the write asks for goes on the queue in turn, and the answer goes out once the
// last verdict is in (or the first that is no answer).
bool ModbusGateway::run_write(ModbusLink& link, const Peer& peer, const Asked& asked) {
  auto plan = modbus::plan_write(asked);
  // A plan that is refused puts nothing on the queue.
  if (const auto* refusal = std::get_if<Refusal>(&plan)) return refuse(link, peer, *refusal);
  // The next request is queued only after the last one passed. If the second of three is refused,
  // the first has already run and the third is never queued.
  for (const Request& request : std::get<std::vector<Request>>(plan)) {
    auto job = std::make_unique<Job>();
    job->command = request.command;
    job->operands = request.operands;
    job->client = peer.client;
    std::string why;
    auto done = queue_.push(std::move(job), why);
    if (!done) return refuse(link, peer, modbus::refuse_push(why));
    // Waits in steps of 100 ms to notice a stop: the destructor joins this thread, and a job that
    // never finished would otherwise hold it up.
    while (done->wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (stopping_) return false;
    if (const auto refusal = modbus::refuse_result(request, done->get())) return refuse(link, peer, *refusal);
  }
  return link.reply(modbus::Tables{});
}

}  // namespace okavin::service
