// The trace file on the ways out the program does not choose: a fatal signal, a file that fails its
// writes, and a name that is a link or a FIFO nobody reads.
#include "link/trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exit_guard.hpp"
#include "link/bios_serial.hpp"
#include "link/scripted_transport.hpp"
#include "protocol/frame.hpp"
#include "support/comma_locale.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("okavin-trace-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  std::string file(const char* name) const { return (dir / name).string(); }
};

// A serial service over a scripted line that traces into `file`; an idle node answers nothing.
struct TracedLine {
  explicit TracedLine(std::shared_ptr<TraceFile> file) {
    PortOptions options;
    options.trace_file = std::move(file);
    serial = make_bios_serial(options, clock, [this](const std::string&, std::string&) {
      return std::make_unique<test::ScriptedTransport>(clock, script);
    });
    serial->open(0);
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    for (auto b : bytes) serial->bioscom(1, b, 0);
  }
  VirtualClock clock{1'000'000};
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  std::unique_ptr<SerialLine> serial;
};

struct TraceTimes : okavin::test::RealTime<TraceTimes> {};

// The times: milliseconds with three decimals, right-aligned in ten columns, with a decimal point
// whatever the locale says (a comma-decimal one here), and the same on the signal path.
TEST_F(TraceTimes, MillisecondsWithAPointInAnyLocale) {
  const std::string comma = test::comma_locale();
  if (comma.empty()) {
    if (std::getenv("CI")) ADD_FAILURE() << "no comma-decimal locale to be had (the locales package)";
    GTEST_SKIP() << "no comma-decimal locale to be had";
  }
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_TRUE(std::setlocale(LC_ALL, comma.c_str()));
  TempDir tmp;
  const std::string path = tmp.file("trace");
  {
    std::string error;
    TracedLine line(TraceFile::open(path, error));
    for (const Micros gap : {Micros(5), Micros(1'229'000), Micros(5'562), Micros(10'000'000)}) {
      line.clock.sleep_for(gap);
      line.serial->bioscom(0, 0xE3, 0);
    }
  }
  std::setlocale(LC_ALL, before.c_str());
  std::vector<std::string> times;
  for (const auto& l : lines_of(path))
    if (l.find(" = init") != std::string::npos) times.push_back(l.substr(0, l.find(" = init")));
  EXPECT_EQ(times, (std::vector<std::string>{"     0.005", "  1229.005", "  1234.567", " 11234.567"}));
}

struct TraceOnSignal : okavin::test::RealTime<TraceOnSignal> {};

// Killed with a frame half sent and nothing written yet: every line is in the file, the open one ended.
TEST_F(TraceOnSignal, EveryLineReachesTheFileTheOpenOneClosed) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    const std::string path = tmp.file("trace");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      std::string error;
      TracedLine line(TraceFile::open(path, error));
      install_exit_signals(1);
      line.serial->bioscom(0, 0xE3, 0);
      line.send(node_frame(5, kPoll));
      line.send({0x02, 0x06, 0x21});
      (void)!::write(ready[1], "y", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(lines_of(path).empty()) << "written before anything waited";
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "     0.000 = init e3 -> 6000 (9600 8N1)");
    EXPECT_EQ(lines[2].substr(10, 22), " > 02 05 21 00 03 25  ");
    EXPECT_EQ(lines[3].substr(10), " > 02 06 21");
  }
}

struct TraceWriteErrors : okavin::test::RealTime<TraceWriteErrors> {};

// A file that takes no writes: each wait loses what it had, and the loss is counted line by line,
// the lines of an open frame included.
TEST_F(TraceWriteErrors, CountedAndToldWithTheFirstError) {
  std::string error;
  auto file = TraceFile::open("/dev/full", error);
  ASSERT_TRUE(file) << error;
  {
    TracedLine line(file);
    line.serial->bioscom(0, 0xE3, 0);
    line.send(node_frame(5, kPoll));
    line.serial->about_to_wait(true);
    EXPECT_EQ(file->lines_lost(), 3u);  // opened, init, the frame
    line.send(node_frame(6, kPoll));
    line.send({0x02, 0x07});
  }
  EXPECT_EQ(file->report(), "the trace file /dev/full could not be written (No space left on device): 5 lines lost");
}

// Opened once, before the screen: never through a symbolic link, never waiting for a FIFO's reader.
TEST(TraceFileOpen, RefusesLinksAndFifosWithoutReaderAppendsToFiles) {
  TempDir tmp;
  const std::string target = tmp.file("root-only");
  std::ofstream(target) << "keep\n";
  const std::string link = tmp.file("link");
  fs::create_symlink(target, link);
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string plain = tmp.file("plain");
  std::ofstream(plain) << "before\n";

  const struct {
    std::string path;
    std::string refusal;  // empty: opens
  } cases[] = {
      {link, "cannot write the trace file " + link + ": it is a symbolic link, and the trace is not written through one"},
      {fifo, "cannot write the trace file " + fifo + ": a FIFO with no reader (start the reader first)"},
      {tmp.file("no-such-dir/trace"),
       "cannot write the trace file " + tmp.file("no-such-dir/trace") + ": No such file or directory"},
      {plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    auto file = TraceFile::open(c.path, error);
    EXPECT_EQ(error, c.refusal);
    EXPECT_EQ(file != nullptr, c.refusal.empty());
    if (file) file->write("after\n", 6);
  }
  EXPECT_EQ(lines_of(target), std::vector<std::string>{"keep"});
  EXPECT_EQ(lines_of(plain), (std::vector<std::string>{"before", "after"}));

  // With a reader the FIFO is taken, and the reader gets the lines.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  auto file = TraceFile::open(fifo, error);
  ASSERT_TRUE(file) << error;
  file->write("line\n", 5);
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "line\n");
  ::close(reader);
}

}  // namespace
}  // namespace okavin
