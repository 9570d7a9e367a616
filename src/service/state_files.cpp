/*
 * Splits a file's path into folder and name, and rebuilds it on the folder's real location once
 * that folder is known to exist. Only the folder is looked up on disk; the file itself is neither
 * opened nor checked, so it need not exist yet.
 */
#include "service/state_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/printable.hpp"

namespace okavin::service {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> in_existing_folder(const std::string& path, std::string& error) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "data/" leaves an empty name; "." and ".." would pass the folder check yet could never be a
  // file.
  if (name.empty() || name == "." || name == "..") {
    error = printable(path) + " names a folder, not a file";
    return std::nullopt;
  }
  const std::string folder = folder_of(path);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    error = errno == ENOENT ? "its folder " + printable(folder) + " does not exist (it is not made)"
                            : "cannot reach its folder " + printable(folder) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = printable(folder) + " is not a folder";
    return std::nullopt;
  }
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) {
    error = "cannot resolve its folder " + printable(folder) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string top = resolved;
  // The root already ends in a slash: "/a.db" stays "/a.db" rather than "//a.db".
  return (top == "/" ? top : top + "/") + name;
}

}  // namespace okavin::service
