#pragma once
// ser2net (Debian's) run by a test on 127.0.0.1 in front of one device: a raw port whose line setting
// is ser2net's own, and a telnet(rfc2217) port that takes the console's settings.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/free_port.hpp"

namespace okavin::test {

inline std::string find_ser2net() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/sbin/ser2net"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Ser2net {
 public:
  // `raw_setting` is ser2net's own line setting for the raw port ("9600n81"); the telnet port starts
  // at `rfc2217_setting` until the client sets its own. Both lead to `device`, or the telnet port to
  // `rfc2217_device` when given (ser2net lets a device go a moment after its client has).
  Ser2net(const std::string& device, const std::string& raw_setting, const std::string& rfc2217_setting,
          const std::string& rfc2217_device = "") {
    const std::string bin = find_ser2net();
    if (bin.empty()) return;
    dir_ = std::filesystem::temp_directory_path() / ("okavin-ser2net-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    raw_port_ = free_port();
    rfc2217_port_ = free_port();
    const auto config = dir_ / "ser2net.yaml";
    std::ofstream(config) << "connection: &raw\n"
                          << "  accepter: tcp,127.0.0.1," << raw_port_ << "\n"
                          << "  connector: serialdev," << device << "," << raw_setting << ",local\n"

                          << "connection: &rfc2217\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc2217_port_ << "\n"
                          << "  connector: serialdev," << (rfc2217_device.empty() ? device : rfc2217_device)
                          << "," << rfc2217_setting << ",local\n"
;
    const std::string log = (dir_ / "ser2net.log").string();
    const std::string pid_file = (dir_ / "ser2net.pid").string();
    pid_ = test::fork_child();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      // -n: stay in the foreground; -u: no UUCP lock files; its own pid file, not the system's.
      ::execl(bin.c_str(), bin.c_str(), "-n", "-u", "-P", pid_file.c_str(), "-c", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (accepts(raw_port_) && accepts(rfc2217_port_)) {
        ready_ = true;
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The probing connects made ser2net open the device and let it go again; give it the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Ser2net() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool ready() const { return ready_; }
  std::string raw() const { return "127.0.0.1:" + std::to_string(raw_port_); }
  std::string rfc2217() const { return "127.0.0.1:" + std::to_string(rfc2217_port_); }
  std::string log() const {
    std::ifstream in(dir_ / "ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  int raw_port_ = 0, rfc2217_port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace okavin::test
