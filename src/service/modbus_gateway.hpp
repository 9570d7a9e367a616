#pragma once
// The Modbus TCP gateway of `okavin serve`: the nodes behind it are its units, as the devices
// behind a serial gateway are. It answers reads from what the service knows (never a frame on the
// line for a read) and puts writes on the service's one queue, answering once the verdict is in.
// It runs on threads of its own (one listening, one per client, a few at most), so that nothing a
// client does holds the bus master or the HTTP side.
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/bus_events.hpp"
#include "service/job_queue.hpp"
#include "service/modbus_settings.hpp"
#include "service/modbus_state.hpp"

namespace okavin::service {

namespace modbus {
class ModbusLink;
}

// Why `settings` cannot be served (a usage error), or empty: a listening address off loopback with
// no --modbus-allow.
std::string modbus_refusal(const ModbusSettings& settings);

class ModbusGateway {
 public:
  // Listens as `settings` say and serves until destroyed; `listeners` hear of the gateway's state,
  // which the bus master tells; `counts` are the nodes' counts as the metrics add them up. Null,
  // with `why`, when it cannot listen.
  static std::unique_ptr<ModbusGateway> start(const ModbusSettings& settings, JobQueue& queue,
                                              BusListeners& listeners, modbus::CountsSource counts,
                                              std::string& why);
  ~ModbusGateway();
  ModbusGateway(const ModbusGateway&) = delete;
  ModbusGateway& operator=(const ModbusGateway&) = delete;
  int port() const { return port_; }

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Peer {
    std::string client;  // "modbus 127.0.0.1:40312"
    std::string log;     // "modbus 127.0.0.1"
  };
  ModbusGateway(const ModbusSettings& settings, JobQueue& queue, modbus::CountsSource counts);
  bool listen(std::string& why);
  void accept_clients();
  void serve(int socket, const std::string& name, Client& client);
  bool answer(modbus::ModbusLink& link, const Peer& peer);
  bool run_write(modbus::ModbusLink& link, const Peer& peer, const modbus::Asked& asked);
  bool refuse(modbus::ModbusLink& link, const Peer& peer, const modbus::Refusal& refusal);
  // A line for the log, at most once a minute for the same words, so that a client polling a node
  // that does not answer does not fill the journal.
  void tell(const std::string& text);

  ModbusSettings settings_;
  JobQueue& queue_;
  modbus::ModbusState state_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // readable once the gateway stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::list<Client> clients_;  // the acceptor's alone
  std::mutex told_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> told_;
};

}  // namespace okavin::service
