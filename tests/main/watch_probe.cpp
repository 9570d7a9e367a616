// A test program for the real-clock watch itself (watch_test.sh runs it): one suite that sleeps and
// says it is real-time, one that sleeps and does not, one that only computes.
#include <unistd.h>

#include <cstdlib>

#include "support/realtime.hpp"

struct SaysRealTime : okavin::test::RealTime<SaysRealTime> {};

TEST_F(SaysRealTime, Sleeps) { EXPECT_EQ(::usleep(1000), 0); }
TEST(DoesNotSay, Sleeps) { EXPECT_EQ(::usleep(1000), 0); }
TEST(DoesNotSay, StartsAProcess) { EXPECT_EQ(std::system("true"), 0); }
TEST(DoesNotSay, OnlyComputes) { EXPECT_EQ(6 * 7, 42); }
