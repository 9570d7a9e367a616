// The token: made once, 32 random bytes in hexadecimal in a file only its owner may read, read back
// as it is, and a file unfit to hold it refused; compared whole; and which hosts count as loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/auth.hpp"

namespace okavin::service {
namespace {

TEST(Token, MadeOnceInAFileOnlyItsOwnerReadsThenReadBack) {
  char dir[] = "/tmp/okavin-token-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/state/okavin/token";  // the default place: folders made
  ::umask(022);
  TokenFailure failure;
  const auto made = load_or_create_token(path, true, failure);
  ASSERT_TRUE(made) << failure.why;
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->token.size(), 64u);
  EXPECT_EQ(made->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto again = load_or_create_token(path, false, failure);
  ASSERT_TRUE(again) << failure.why;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->token, made->token);
  const auto other = load_or_create_token(std::string(dir) + "/other", false, failure);
  ASSERT_TRUE(other) << failure.why;
  EXPECT_NE(other->token, made->token);
  std::filesystem::remove_all(dir);
}

// A file found in the token's place is taken only as ssh takes a key; each refusal says why, and is
// a setting refused (status 2), never a hang or a token nobody should trust.
TEST(Token, AFileUnfitToHoldTheSecretIsRefusedWithItsReason) {
  char made[] = "/tmp/okavin-token-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const std::string dir = made;
  const std::string good(40, 'k');
  auto file = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Another user's file: as root, one given away; as anyone else, one of root's.
  std::string foreign = "/etc/passwd";
  if (::geteuid() == 0) {
    foreign = file("foreign", good + "\n");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  const std::string target = file("target", good);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    std::string path;
    std::string said;
  };
  const Case cases[] = {
      {dir + "/fifo", "is a FIFO"},
      {"/dev/zero", "is a device"},
      {dir + "/folder", "is a folder"},
      {dir + "/link", "symbolic link"},
      {file("world", good, 0644), "(mode 0644): chmod 600 " + dir + "/world"},
      {file("group", good, 0640), "(mode 0640)"},
      {foreign, "belongs to another user"},
      {file("empty", "\n"), "is empty"},
      {file("short", std::string(31, 'k') + "\n"), "31 characters, shorter than 32"},
      {file("long", std::string(600, 'k')), "longer than 512"},
      {file("spaced", "Bearer " + good), "a space or a control character"},
      {dir + "/no/such/folder/token", "its folder " + dir + "/no/such/folder does not exist"},
  };
  for (const auto& c : cases) {
    TokenFailure failure;
    EXPECT_FALSE(load_or_create_token(c.path, false, failure)) << c.path;
    EXPECT_TRUE(failure.refused) << c.path;
    EXPECT_NE(failure.why.find(c.said), std::string::npos) << c.path << ": " << failure.why;
    EXPECT_NE(failure.why.find(c.path), std::string::npos) << failure.why;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/no")) << "no folder is made for a path given";

  // The shortest that is taken, with its line's end.
  TokenFailure failure;
  const auto shortest = load_or_create_token(file("shortest", std::string(32, 'k') + "\r\n"), false, failure);
  ASSERT_TRUE(shortest) << failure.why;
  EXPECT_EQ(shortest->token, std::string(32, 'k'));
  std::filesystem::remove_all(dir);
}

// The broker's password: one line, taken as it stands but for its line's end, from a file fit to
// hold a secret as the token's is.
TEST(Token, TheBrokersPasswordFile) {
  char made[] = "/tmp/okavin-password-XXXXXX";
  ASSERT_TRUE(::mkdtemp(made));
  const std::string dir = made;
  auto file = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  TokenFailure failure;
  const std::pair<std::string, std::string> taken[] = {
      {file("plain", "s3cret\n"), "s3cret"}, {file("crlf", " two words \r\n"), " two words "}, {file("bare", "x"), "x"}};
  for (const auto& [path, password] : taken) {
    const auto read = read_password_file(path, failure);
    ASSERT_TRUE(read) << failure.why;
    EXPECT_EQ(*read, password);
  }
  std::vector<std::pair<std::string, std::string>> refused = {
      {file("open", "s3cret\n", 0644), "(mode 0644)"},
      {file("lines", "s3cret\nmore\n"), "more than one line"},
      {file("empty", "\n"), "is empty"},
      {file("huge", std::string(2000, 'p')), "more than one line of at most 1024 bytes"},
      {dir + "/missing", "No such file"},
  };
  // Another user's than the service's or root's (a credential systemd hands over is one of those):
  // as root, a file given away.
  if (::geteuid() == 0) {
    const std::string foreign = file("foreign", "s3cret\n");
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.emplace_back(foreign, "belongs to another user");
  }
  for (const auto& [path, said] : refused) {
    EXPECT_FALSE(read_password_file(path, failure)) << path;
    EXPECT_TRUE(failure.refused) << path;
    EXPECT_NE(failure.why.find(said), std::string::npos) << failure.why;
    EXPECT_EQ(failure.why.find("s3cret"), std::string::npos) << "the password is never told: " << failure.why;
  }
  std::filesystem::remove_all(dir);
}

TEST(Token, OnlyTheWholeTokenAfterBearerMatches) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(bearer_matches("Bearer 0123456789abcdef", token));
  for (const std::string wrong : {"", "0123456789abcdef", "Bearer ", "Bearer 0123456789abcde",
                                  "Bearer 0123456789abcdef0", "Bearer 0123456789abcdeF", "bearer 0123456789abcdef",
                                  "Basic 0123456789abcdef", "Bearer  0123456789abcdef"})
    EXPECT_FALSE(bearer_matches(wrong, token)) << wrong;
}

TEST(Token, LoopbackHosts) {
  for (const std::string host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"})
    EXPECT_TRUE(is_loopback(host)) << host;
  for (const std::string host : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "128.0.0.1", "example", ""})
    EXPECT_FALSE(is_loopback(host)) << host;
}

}  // namespace
}  // namespace okavin::service
