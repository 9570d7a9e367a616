#include "link/device_holder.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/printable.hpp"

namespace okavin {
namespace {

constexpr std::size_t kCommandShown = 80;

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  // The arguments come separated by NUL bytes; trailing ones are dropped before the rest become
  // spaces, so the text does not end in blanks.
  std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words)
    if (c == '\0') c = ' ';
  if (words.empty()) {  // a kernel thread, or one that has ended meanwhile: its name at least
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, words);
  }
  return printable(words, kCommandShown);
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. Zero and negative pids are kept out because kill would address process
// groups with them.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A lock in /proc/locks on the inode of `st`: "1: FLOCK  ADVISORY  WRITE 1234 00:1e:6 0 EOF". The lines
// of processes waiting for a lock ("1: -> FLOCK ...") are not holders.
std::optional<pid_t> listed_lock(const struct stat& st) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, kind, advisory, access, where;
    long pid = 0;
    if (!(fields >> id >> kind >> advisory >> access >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
    // The table gives the filesystem the inode lies on, hence st_dev and not st_rdev: 00:1e:6 is
    // major 0, minor 30 (hex), inode 6 (decimal). A lock owned by an open file description is
    // listed with pid -1 and names no process.
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// A UUCP lock file for the device's name (/run/lock/LCK..ttyUSB0), as minicom and others make: the
// holder's pid in ASCII, or as a binary int from older programs.
std::optional<pid_t> uucp_lock(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    std::ifstream in(std::string(dir) + "/LCK.." + name, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long pid = std::strtol(text.c_str(), nullptr, 10);
    // Text is tried first: a four-byte file holding "1234" gives 1234, and the bytes are taken as
    // an int only when no positive number was read.
    if (pid <= 0 && text.size() == sizeof(int)) {
      int binary = 0;
      text.copy(reinterpret_cast<char*>(&binary), sizeof binary);
      pid = binary;
    }
    // A file left behind by a process that has ended is passed over, and the next directory is
    // tried.
    if (alive(static_cast<pid_t>(pid))) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// The first process other than this one with a descriptor whose file `match` takes (as far as /proc
// lets this user look).
template <class Match>
std::optional<DeviceHolder> holder_where(Match match) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<DeviceHolder> found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0 || pid == self) continue;
    const std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());  // another user's: not ours to look into
    if (!dir) continue;
    while (const dirent* fd = ::readdir(dir)) {
      struct stat st {};
      if (fd->d_name[0] == '.' || ::stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (match(st)) {
        found = DeviceHolder{pid, command_of(pid)};
        break;
      }
    }
    ::closedir(dir);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<DeviceHolder> lock_holder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<pid_t> pid = listed_lock(st);
  if (!pid) pid = uucp_lock(path);
  if (!pid) return std::nullopt;
  return DeviceHolder{*pid, command_of(*pid)};
}

std::optional<DeviceHolder> open_holder(const std::string& path) {
  struct stat device {};
  if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return std::nullopt;
  return holder_where([&](const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev; });
}

std::optional<DeviceHolder> socket_holder(unsigned long long inode) {
  return holder_where([&](const struct stat& st) { return S_ISSOCK(st.st_mode) && st.st_ino == inode; });
}

std::string describe(const DeviceHolder& holder) {
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

std::string permission_advice(mode_t mode, const std::string& owner, const std::string& group) {
  const bool group_may = (mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (group_may && group == "dialout")
    return "join the dialout group: sudo usermod -aG dialout $USER, then log in again";
  std::string shown = S_ISCHR(mode) ? "c" : "-";
  const char* letters = "rwxrwxrwx";
  // Mode 0660 on a character device gives "crw-rw----".
  for (int bit = 0; bit < 9; ++bit) shown += (mode & (0400 >> bit)) ? letters[bit] : '-';
  std::string advice = "it is " + shown + " " + owner + " " + group;
  if (group_may) return advice + ": members of the group " + group + " may use it";
  if ((mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH)) return advice;
  return advice + ": only " + owner + " may use it";
}

}  // namespace okavin
