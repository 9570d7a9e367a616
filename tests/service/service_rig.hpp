#pragma once
// The service as the end-to-end tests run it: okavin-nodes on a pty of its own with its monitor (the
// frames that reached the bus), and okavin serve on 127.0.0.1 with a token file of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.hpp"
#include "support/nodes_process.hpp"

namespace okavin::service::testing {

using okavin::test::NodesProcess;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// okavin-nodes on a pty of its own with its monitor, and what the monitor has told so far.
struct Nodes {
  explicit Nodes(std::vector<std::string> args) : process(std::move(args)) { path = process.first_line(); }
  // What the monitor has told by now, once the line has been quiet for `settle`.
  std::string monitor(std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(settle);
    ::fcntl(process.err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(process.err, buf, sizeof buf)) > 0;)
      process.stderr_text.append(buf, static_cast<std::size_t>(n));
    return process.stderr_text;
  }
  NodesProcess process;
  std::string path;
};

struct Service {
  explicit Service(std::vector<std::string> args) {
    args.insert(args.end(), {"--http", "127.0.0.1:0", "--token-file", dir.path + "/token"});
    process = std::make_unique<ServeProcess>(args);
    token = read_file(dir.path + "/token");
  }
  Reply get(const std::string& path) { return curl(process->port(), "GET", path); }
  Reply post(const std::string& path, const std::string& body) {
    return curl(process->port(), "POST", path, body, token);
  }
  TempDir dir;
  std::unique_ptr<ServeProcess> process;
  std::string token;
};

}  // namespace okavin::service::testing
