#pragma once
// Tests on the real clock. A test that waits on it (starts a process, sleeps, waits on a pty, a socket
// or a pipe with a time-out, runs tmux or a browser) has a fixture derived from RealTime, which names
// its suite as real-time; the test program lists those suites for ctest, which gives their tests the
// "realtime" label and a slot of the "realtime" resource (tests/CMakeLists.txt). The test programs'
// main (tests/main/test_main.cpp) fails a test whose fixture is not real-time when it waits on the real
// clock all the same.
//
//   struct TcpLink : test::RealTime<TcpLink> {};                               // TEST_F(TcpLink, ...)
//   class Resize : public test::RealTime<Resize, ::testing::TestWithParam<int>> {};  // TEST_P
//   struct OnPlainPty : test::RealTime<OnPlainPty, OnPty> {};                  // from a real-time one
#include <gtest/gtest.h>

#include <typeinfo>

namespace okavin::test {

// Names the suite of `fixture` (its class name without namespaces) as real-time; returns true.
bool register_realtime_suite(const std::type_info& fixture);

template <class Fixture, class Base = ::testing::Test>
class RealTime : public Base {
 protected:
  RealTime() { (void)registered; }

 private:
  static inline const bool registered = register_realtime_suite(typeid(Fixture));
};

}  // namespace okavin::test
