#include "app/csv_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/append_file.hpp"
#include "base/printable.hpp"
#include "protocol/hex.hpp"

namespace okavin {
namespace {

// The last line of the file at `fd` that begins as a header does, read from the start; empty when
// there is none or the file cannot be read.
std::string last_header_in(int fd) {
  std::string last, line;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (line.rfind("time,", 0) == 0) last = line;
        line.clear();
      } else if (line.size() < 200) {
        line.push_back(buf[i]);
      }
    }
  }
  if (line.rfind("time,", 0) == 0) last = line;
  return last;
}

}  // namespace

std::string csv_header(int first_address) {
  std::string h = "time";
  for (std::size_t k = 0; k < kPollShown; ++k) h += "," + hex2(first_address + static_cast<int>(k));
  return h;
}

std::string csv_field(const NodeReading& node) {
  if (const auto reading = node.reading()) {
    if (reading->find_first_of(",\"\r\n") == std::string::npos) return *reading;
    std::string quoted = "\"";
    for (char c : *reading) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  }
  return node.judged() && !node.answered ? "ERR" : "";
}

std::array<std::string, kPollShown> csv_fields(const std::array<NodeReading, kPollShown>& nodes) {
  std::array<std::string, kPollShown> fields;
  for (std::size_t k = 0; k < kPollShown; ++k) fields[k] = csv_field(nodes[k]);
  return fields;
}

std::unique_ptr<CsvLog> CsvLog::open(const std::string& path, std::string& error) {
  if (path == "-") return std::unique_ptr<CsvLog>(new CsvLog(STDOUT_FILENO, false, path, ""));
  const AppendFile file = open_for_appending(path, 0644);
  const int fd = file.fd;
  if (fd < 0) {
    error = "cannot write the CSV file " + path + ": ";
    if (file.refusal == AppendFile::Refusal::symbolic_link)
      error += "it is a symbolic link (give the file it points to, or - for standard output)";
    else if (file.refusal == AppendFile::Refusal::fifo_without_reader) error += "a FIFO with no reader";
    else error += std::strerror(file.error);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // only the open must not wait
  // The header already in a file is read from a file only, never from a FIFO or a device.
  std::string last_header;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rd >= 0) {
      last_header = last_header_in(rd);
      ::close(rd);
    }
  }
  return std::unique_ptr<CsvLog>(new CsvLog(fd, true, path, last_header));
}

CsvLog::CsvLog(int fd, bool owned, std::string path, std::string last_header)
    : fd_(fd), owned_(owned), path_(std::move(path)), last_header_(std::move(last_header)) {}

CsvLog::~CsvLog() {
  if (owned_) ::close(fd_);
}

std::optional<std::string> CsvLog::holds_others(int first_address) const {
  const std::string header = csv_header(first_address);
  if (last_header_.empty() || last_header_ == header) return std::nullopt;
  // "time,05,...,0d" gives "05 to 0d"; a header of another shape is quoted as it stands.
  auto addresses = [](const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t end = std::min(line.find(',', at), line.size());
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() == kPollShown + 1) return fields[1] + " to " + fields[kPollShown];
    return "\"" + printable(line, 120) + "\"";
  };
  return "the CSV file " + path_ + " holds the readings of " + addresses(last_header_) +
         ", not those of " + addresses(header);
}

void CsvLog::row(int first_address, const std::array<std::string, kPollShown>& fields,
                 std::chrono::system_clock::time_point when) {
  if (const auto refused = holds_others(first_address)) {
    if (refusal_.empty()) refusal_ = *refused;
    return;
  }
  std::string text;
  const std::string header = csv_header(first_address);
  if (header != last_header_) {
    text = header + "\n";
    last_header_ = header;
  }
  text += iso_local_time(when);
  for (const auto& field : fields) text += "," + field;
  text += "\n";
  write(text);
}

// One write per pass, so a reader of the file never sees half a row; a failure is kept, not retried.
void CsvLog::write(const std::string& text) {
  if (!failure_.empty()) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reader_gone_ = n < 0 && errno == EPIPE;
      failure_ = "cannot write the CSV file " + path_ + ": " + std::strerror(n < 0 ? errno : EIO);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void CsvReport::refreshed(int first_address, const std::array<NodeReading, kPollShown>& nodes) {
  if (clock_ && every_ > 0) {
    const Micros now = clock_->now();
    if (next_ && now < *next_) return;
    next_ = next_.value_or(now);
    while (*next_ <= now) *next_ += every_;  // on the grid of the first row, however late this pass
  }
  log_.row(first_address, csv_fields(sweep_.judged(nodes)));
}

}  // namespace okavin
