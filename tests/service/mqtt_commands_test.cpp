// Commands from the set topics: each read with the API's parsing into the operation and operands,
// answered on its result topic; what is wrong is refused before anything is queued; other topics
// are no command at all.
#include <gtest/gtest.h>

#include "service/mqtt_commands.hpp"

namespace okavin::service {
namespace {

TEST(MqttCommands, TheSetTopicsAndTheirPayloads) {
  const std::string p = "okavin/bus1";
  const struct {
    std::string topic, payload;
    std::vector<std::string> request;  // command, operands; empty: refused
  } cases[] = {
      {p + "/node/1b/relay/set", "on", {"relay", "1b", "on"}},
      {p + "/node/1B/relay/set", R"({"state":"off"})", {"relay", "1b", "off"}},
      {p + "/node/05/preset/set", "123456", {"preset", "5", "123456"}},
      {p + "/node/05/divider/set", " 12 45", {"divider", "5", " 12 45"}},  // the six characters as they are
      {p + "/node/05/preset/set", R"({"value":"000010"})", {"preset", "5", "000010"}},
      {p + "/node/05/reset/set", "{}", {"reset", "5"}},
      {p + "/node/05/reset/set", "", {"reset", "5"}},
      {p + "/node/05/setup/set", R"({"count":1,"loop":0,"debounce":1,"power_on":0,"delay":3})",
       {"setup", "5", "1", "0", "1", "0", "3"}},
      {p + "/scan/set", "{}", {"scan"}},
      {p + "/node/05/relay/set", "up", {}},
      {p + "/node/05/preset/set", "12345", {}},
      {p + "/node/05/reset/set", "PRESS", {}},
      {p + "/node/5/relay/set", "on", {}},    // a node is two hexadecimal digits
      {p + "/node/zz/relay/set", "on", {}},
      {p + "/node/05/explode/set", "{}", {}},
      {p + "/scan/set", R"({"quick":true})", {}},
      {p + "/node/05/relay/set", std::string(5000, ' '), {}},
  };
  for (const auto& c : cases) {
    const auto command = parse_command(p, c.topic, c.payload);
    ASSERT_TRUE(command) << c.topic;
    EXPECT_EQ(command->result_topic, c.topic.substr(0, c.topic.size() - 4) + "/result");
    if (c.request.empty()) {
      EXPECT_FALSE(command->request) << c.topic << " " << c.payload;
      EXPECT_FALSE(command->error.empty()) << c.topic;
      continue;
    }
    ASSERT_TRUE(command->request) << c.topic << " " << c.payload << ": " << command->error;
    std::vector<std::string> got = {command->request->command};
    got.insert(got.end(), command->request->operands.begin(), command->request->operands.end());
    EXPECT_EQ(got, c.request) << c.topic;
  }
  // What is not a set topic under the prefix is left alone.
  for (const std::string& topic : std::vector<std::string>{p + "/node/05/relay/result", p + "/node/05/state", "other/node/05/relay/set",
                                  p + "/node/05/relay/x/set", p + "/set", p + "x/scan/set"})
    EXPECT_FALSE(parse_command(p, topic, "on")) << topic;
}

}  // namespace
}  // namespace okavin::service
