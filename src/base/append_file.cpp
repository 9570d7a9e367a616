#include "base/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace okavin {

AppendFile open_for_appending(const std::string& path, mode_t mode) {
  AppendFile file;
  // O_NOFOLLOW refuses a link; O_NONBLOCK refuses a FIFO without a reader at once (ENXIO).
  file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                   mode);
  if (file.fd >= 0) return file;
  file.error = errno;
  struct stat st {};
  const bool known = ::lstat(path.c_str(), &st) == 0;
  if (known && S_ISLNK(st.st_mode)) {
    file.refusal = AppendFile::Refusal::symbolic_link;
  } else if (known && S_ISFIFO(st.st_mode) && file.error == ENXIO) {
    file.refusal = AppendFile::Refusal::fifo_without_reader;
  } else {
    file.refusal = AppendFile::Refusal::other;
  }
  return file;
}

}  // namespace okavin
