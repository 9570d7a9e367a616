#pragma once
// Opening a file the program appends to (the trace, the readings CSV): named by the operator, and
// perhaps opened by root, so never through a symbolic link someone put where the file is named, and
// never waiting for a FIFO's reader before the program has even started.
#include <sys/types.h>

#include <string>

namespace okavin {

struct AppendFile {
  enum class Refusal { none, symbolic_link, fifo_without_reader, other };
  int fd = -1;                       // open, non-blocking, close-on-exec; -1 when refused
  Refusal refusal = Refusal::none;
  int error = 0;                     // errno of the failed open
};

// Opens `path` to append to it, created with `mode` when it is not there.
AppendFile open_for_appending(const std::string& path, mode_t mode);

}  // namespace okavin
