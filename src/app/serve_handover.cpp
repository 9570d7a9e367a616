// `okavin serve` in the console's program: the process becomes the service's program (okavin-serve),
// with the same command line, environment and process id (systemd's notify and watchdog go on
// naming it). The console and the commands never load the HTTP, database and journal libraries,
// nor pay the work they do as they load (OpenSSL's set-up alone is more than a megabyte).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/serve_main.hpp"
#include "link/trace.hpp"

namespace okavin {
namespace {

// Where the running program lies, from the kernel (never from argv[0] or PATH).
std::string own_directory() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string self(path, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/'));
}

}  // namespace

int serve_main(Options&, const TraceRun& run) {
  const std::string dir = own_directory();
  // Beside the console in the build tree; under libexec where it is installed.
  const std::string candidates[] = {dir + "/okavin-serve", dir + "/" OKAVIN_SERVE_FROM_BINDIR};
  std::vector<char*> argv;
  for (const auto& arg : run.command_line) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::string tried = candidates[1];
  int error = ENOENT;
  for (const auto& program : candidates) {
    if (dir.empty() || ::access(program.c_str(), X_OK) != 0) continue;
    ::execv(program.c_str(), argv.data());
    tried = program;
    error = errno;
  }
  std::fprintf(stderr, "okavin serve: cannot start the service's program %s: %s\n", tried.c_str(),
               std::strerror(error));
  return 1;
}

}  // namespace okavin
