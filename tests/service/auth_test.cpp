// The token: made once, 32 random bytes in hexadecimal in a file only its owner may read, read back
// as it is; compared whole; and which hosts count as loopback.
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
  const std::string path = std::string(dir) + "/state/okavin/token";  // folders made as needed
  ::umask(022);
  std::string error;
  const auto made = load_or_create_token(path, error);
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->token.size(), 64u);
  EXPECT_EQ(made->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto again = load_or_create_token(path, error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->token, made->token);
  const auto other = load_or_create_token(std::string(dir) + "/other", error);
  ASSERT_TRUE(other);
  EXPECT_NE(other->token, made->token);

  std::ofstream(std::string(dir) + "/empty") << "\n";
  EXPECT_FALSE(load_or_create_token(std::string(dir) + "/empty", error));
  EXPECT_NE(error.find("empty"), std::string::npos);
  // A symbolic link is not followed to where it leads.
  ASSERT_EQ(::symlink(path.c_str(), (std::string(dir) + "/link").c_str()), 0);
  EXPECT_FALSE(load_or_create_token(std::string(dir) + "/link", error));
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
