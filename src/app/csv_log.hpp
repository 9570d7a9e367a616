#pragma once
// Polling data readings as CSV, for `okavin poll --csv FILE` and the console's `--log FILE`: a header
// (`time` and the nine addresses) and one row per refresh pass, the time in ISO 8601 local time with
// milliseconds, then for each node the six characters it sent when they are a reading (its sweep
// verdict stands, its six receives came in clean), ERR where it did not answer the sweep, and an empty
// field otherwise: a log holds nothing that no node sent. A file is only ever appended to; each row
// is written the moment its pass ends.
// A file keeps to the addresses of its last header: rows of other addresses under a second
// header would break a spreadsheet, so they are refused.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/iso_time.hpp"
#include "operations/report.hpp"
#include "operations/sweep_judgement.hpp"

namespace okavin {

class CsvLog {
 public:
  // Opens `path` for appending ("-" is standard output). A symbolic link is refused rather than
  // followed, and a FIFO without a reader rather than waited for. Null, with `error` set for the
  // operator, when the file cannot be written.
  static std::unique_ptr<CsvLog> open(const std::string& path, std::string& error);
  ~CsvLog();

  // One pass: the header first when the file has none yet, then the row of the nine fields
  // (csv_field). A row of other addresses than the header's is not written (refusal() tells it).
  void row(int first_address, const std::array<std::string, kPollShown>& fields,
           std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  // Why rows of the nine addresses from first_address cannot go into this file (it holds readings
  // of others), naming the file and its addresses; none when they can.
  std::optional<std::string> holds_others(int first_address) const;
  // The first write that failed, for the operator; empty while all went well.
  const std::string& failure() const { return failure_; }
  // The first write failed because nobody reads the pipe any more: nothing to tell anyone.
  bool reader_gone() const { return reader_gone_; }
  // The first row refused for its addresses, told as holds_others() tells it; empty when none.
  const std::string& refusal() const { return refusal_; }
  const std::string& path() const { return path_; }

 private:
  CsvLog(int fd, bool owned, std::string path, std::string last_header);
  void write(const std::string& text);

  int fd_;
  bool owned_;
  std::string path_;
  std::string last_header_;  // the header the rows below it belong to
  std::string failure_;
  bool reader_gone_ = false;
  std::string refusal_;
};

// The header line for the nine addresses from first_address (their bytes on the wire), without the
// newline.
std::string csv_header(int first_address);
// The CSV field of one node of a pass: its reading (quoted where it holds a comma, a quote or a line
// break), ERR, or empty.
std::string csv_field(const NodeReading& node);
// The nine fields of a pass.
std::array<std::string, kPollShown> csv_fields(const std::array<NodeReading, kPollShown>& nodes);

// The report that writes a row for the refresh passes of Polling data (the console's --log): every
// pass, or with `every` the first pass and then the first one at or after each further `every`.
class CsvReport final : public Report {
 public:
  CsvReport(CsvLog& log, LineView& line, Clock* clock = nullptr, Micros every = 0)
      : log_(log), sweep_(line), clock_(clock), every_(every) {}
  void probed(int address, std::span<const int>, ProbeSent sent) override { sweep_.probed(address, sent); }
  void refreshed(int first_address, const std::array<NodeReading, kPollShown>& nodes) override;

 private:
  CsvLog& log_;
  SweepJudgement sweep_;
  Clock* clock_;
  Micros every_;
  std::optional<Micros> next_;  // when the next row is due
};

}  // namespace okavin
