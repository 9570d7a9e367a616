#pragma once
// Polling data readings as CSV, for `okavin poll --csv FILE` and the console's `--log FILE`: a header
// (`time` and the nine addresses) and one row per refresh pass, the time in ISO 8601 local time with
// milliseconds, then for each node the six characters it sent when they are a reading (its sweep
// verdict stands, its six receives came in clean), ERR where it did not answer the sweep, and an empty
// field otherwise: a log holds nothing that no node sent. A file is only ever appended to; each row
// is written the moment its pass ends.
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "app/sweep_judgement.hpp"
#include "operations/report.hpp"

namespace okavin {

class CsvLog {
 public:
  // Opens `path` for appending ("-" is standard output). A symbolic link is refused rather than
  // followed, and a FIFO without a reader rather than waited for. Null, with `error` set for the
  // operator, when the file cannot be written.
  static std::unique_ptr<CsvLog> open(const std::string& path, std::string& error);
  ~CsvLog();

  // One pass: the header first when the file has none yet for these addresses, then the row of the
  // nine fields (csv_field).
  void row(int nd1, const std::array<std::string, 9>& fields,
           std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  // The first write that failed, for the operator; empty while all went well.
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return path_; }

 private:
  CsvLog(int fd, bool owned, std::string path, std::string last_header);
  void write(const std::string& text);

  int fd_;
  bool owned_;
  std::string path_;
  std::string last_header_;  // the header the rows below it belong to
  std::string failure_;
};

// The header line for the nine addresses from nd1 (their bytes on the wire), without the newline.
std::string csv_header(int nd1);
// The CSV field of one node of a pass: its reading (quoted where it holds a comma, a quote or a line
// break), ERR, or empty.
std::string csv_field(const NodeReading& node);
// The nine fields of a pass.
std::array<std::string, 9> csv_fields(const std::array<NodeReading, 9>& nodes);
// 2024-03-05T14:07:09.042+01:00
std::string iso_local_time(std::chrono::system_clock::time_point when);

// The report that writes a row for each refresh pass of Polling data (the console's --log).
class CsvReport final : public Report {
 public:
  CsvReport(CsvLog& log, const SerialService& serial) : log_(log), sweep_(serial) {}
  void probed(int address, std::span<const int> words, ProbeSent sent) override {
    sweep_.probed(address, words, sent);
  }
  void refreshed(int nd1, const std::array<NodeReading, 9>& nodes) override {
    log_.row(nd1, csv_fields(sweep_.judged(nodes)));
  }

 private:
  CsvLog& log_;
  SweepJudgement sweep_;
};

}  // namespace okavin
