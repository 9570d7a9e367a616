// What waits for the broker: however long it is away, one message per retained topic (its latest)
// and a short queue of results; after a reconnect every retained topic once more; never more in
// flight than the window.
#include <gtest/gtest.h>

#include <map>

#include "service/mqtt_outbox.hpp"

namespace okavin::service {
namespace {

std::map<std::string, std::string> drain(MqttOutbox& box, std::size_t* count = nullptr) {
  std::map<std::string, std::string> sent;
  std::size_t n = 0;
  while (auto m = box.next()) {
    sent[m->topic] = m->payload;
    ++n;
    box.acknowledged();
  }
  if (count) *count = n;
  return sent;
}

TEST(MqttOutbox, WhileTheBrokerIsAwayOnlyTheLatestOfEachTopicIsKept) {
  MqttOutbox box(8, 4);
  for (int pass = 0; pass < 10000; ++pass)
    for (int node = 0; node < 9; ++node)
      box.put({"okavin/b/node/0" + std::to_string(node), "pass " + std::to_string(pass)});
  for (int i = 0; i < 100; ++i) box.put({"okavin/b/node/01/relay/result", std::to_string(i), false});
  EXPECT_EQ(box.kept(), 9u + 4u);
  EXPECT_EQ(box.dropped(), 96u);

  std::size_t sent = 0;
  const auto got = drain(box, &sent);
  EXPECT_EQ(sent, 9u + 4u);
  EXPECT_EQ(got.at("okavin/b/node/00"), "pass 9999");
  EXPECT_EQ(got.at("okavin/b/node/01/relay/result"), "99");  // the newest results are the ones kept

  // Unchanged, nothing goes again; after a reconnect, every retained topic does.
  box.put({"okavin/b/node/00", "pass 9999"});
  EXPECT_FALSE(box.next());
  box.connection_lost();
  EXPECT_EQ(drain(box, &sent).size(), 9u);
  EXPECT_EQ(sent, 9u);
}

TEST(MqttOutbox, NoMoreInFlightThanTheWindow) {
  MqttOutbox box(3);
  for (int i = 0; i < 10; ++i) box.put({"t/" + std::to_string(i), "x"});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.next()) << i;
  EXPECT_FALSE(box.next());
  box.acknowledged();
  EXPECT_TRUE(box.next());
  EXPECT_FALSE(box.next());
  // A lost connection takes nothing in flight with it: the window is open again, all retained due.
  box.connection_lost();
  std::size_t sent = 0;
  drain(box, &sent);
  EXPECT_EQ(sent, 10u);
}

TEST(MqttOutbox, ATopicChangedBackBeforeItWentIsNotSentAgain) {
  MqttOutbox box;
  box.put({"t", "a"});
  ASSERT_TRUE(box.next());
  box.acknowledged();
  box.put({"t", "b"});
  box.put({"t", "a"});
  EXPECT_FALSE(box.next());
}

}  // namespace
}  // namespace okavin::service
