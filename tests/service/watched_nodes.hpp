#pragma once
// okavin-nodes on a pty of its own with its monitor, and what the monitor has told so far: the
// frames a client's request put on the wire.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/nodes_process.hpp"

namespace okavin::service::testing {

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
  okavin::test::NodesProcess process;
  std::string path;
};

}  // namespace okavin::service::testing
