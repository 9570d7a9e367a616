// The service's files: the database opened through systemd's DynamicUser layout of the state
// directory (a link to private/okavin), made with its -wal and -shm for the service's user alone,
// never through a link in its own place, and never in a folder made for it; and a start with a path
// it refuses ends with status 2 and the reason, before anything listens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "serve_process.hpp"
#include "service/store.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

PassResult one_reading(const std::string& reading) {
  PassResult p;
  PolledNode n;
  n.address = 5;
  n.reading = reading;
  n.answered = true;
  n.time = std::chrono::system_clock::now();
  p.nodes.push_back(n);
  return p;
}

TEST(StateFiles, TheDatabaseOpensThroughTheDynamicUserStateLink) {
  TempDir dir;
  // As systemd lays it out: /var/lib/private/okavin (0700) and /var/lib/okavin -> private/okavin.
  const std::string lib = dir.path + "/var/lib";
  std::filesystem::create_directories(lib + "/private/okavin");
  ::chmod((lib + "/private").c_str(), 0700);
  std::filesystem::create_directory_symlink("private/okavin", lib + "/okavin");
  const std::string db = lib + "/okavin/readings.db";
  const mode_t umask_was = ::umask(022);
  std::string why;
  {
    auto store = Store::open({db, 0, 0}, why);
    ASSERT_TRUE(store) << why;
    store->pass(one_reading("000123"));
    store->flush();
    // While it is open the write-ahead log and its index are there too, each the user's alone.
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(lib + "/private/okavin/readings.db" + suffix), 0600u) << suffix;
  }
  auto again = Store::open({db, 0}, why);
  ASSERT_TRUE(again) << why;
  const auto rows = again->readings(5, {}, 0, why);
  ASSERT_TRUE(rows) << why;
  const auto row = rows->next();
  ASSERT_TRUE(row) << why;
  EXPECT_EQ((*row)["reading"], "000123");
  EXPECT_FALSE(rows->next());
  ::umask(umask_was);
}

TEST(StateFiles, TheDatabaseIsRefusedThroughALinkInItsPlaceOrAFolderThatIsNotThere) {
  TempDir dir;
  const std::string elsewhere = dir.path + "/elsewhere.db";
  std::filesystem::create_symlink(elsewhere, dir.path + "/readings.db");
  std::string why;
  EXPECT_FALSE(Store::open({dir.path + "/readings.db", 0}, why));
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "nothing is written where the link leads";

  EXPECT_FALSE(Store::open({dir.path + "/no/such/folder/x.db", 0}, why));
  EXPECT_NE(why.find("its folder " + dir.path + "/no/such/folder does not exist"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/no"));
}

struct ServeFiles : okavin::test::RealTime<ServeFiles> {};

// What the operator is told, and that nothing was made or listened on.
TEST_F(ServeFiles, APathItRefusesEndsTheStartWithStatusTwoAndTheReason) {
  TempDir dir;
  const std::string open_token = dir.path + "/open-token";
  std::ofstream(open_token) << std::string(64, 'a') << "\n";
  ::chmod(open_token.c_str(), 0644);
  const std::string token = dir.path + "/token";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--token-file", dir.path + "/no/dir/tok"}, "its folder " + dir.path + "/no/dir does not exist"},
      {{"--token-file", token, "--db", dir.path + "/no/dir/x.db"}, "its folder " + dir.path + "/no/dir does not exist"},
      {{"--token-file", open_token}, "(mode 0644): chmod 600 " + open_token},
      {{"--token-file", "/dev/zero"}, "it is a device"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--demo", "--http", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServeProcess serve(args);
    EXPECT_EQ(serve.wait_exit(), 2) << c.args[1];
    EXPECT_NE(serve.log().find(c.said), std::string::npos) << serve.log();
    EXPECT_EQ(serve.log().find("listening"), std::string::npos) << serve.log();
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/no"));
  }
  EXPECT_FALSE(std::filesystem::exists(token)) << "a start refused for its database makes no token";
}

}  // namespace
}  // namespace okavin::service::testing
