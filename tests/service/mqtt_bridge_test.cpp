// The bridge in the service's own process, against a real broker: the test stands in for the bus
// master, handing it events and answering the jobs that commands become on the queue, as the bus
// master answers the API's.
#include <gtest/gtest.h>

#include "mqtt_peers.hpp"
#include "polled_nodes.hpp"
#include "support/realtime.hpp"
#include "service/mqtt_bridge.hpp"

namespace okavin::service::testing {
namespace {

struct Bridge {
  explicit Bridge(const Broker& broker, std::size_t queue_length = 4) : queue(queue_length) {
    MqttSettings m;
    m.host = "127.0.0.1";
    m.port = broker.port();
    m.user = kServiceUser;
    m.commands = true;
    TopicSettings t;
    t.prefix = "okavin/t";
    t.bus = "t";
    t.device = "/dev/ttyUSB0";
    t.polled = polled_nodes({1});
    std::string error;
    bridge = MqttBridge::start(m, kServicePassword, t, queue, error);
    EXPECT_TRUE(bridge) << error;
  }
  JobQueue queue;
  std::unique_ptr<MqttBridge> bridge;
};

struct MqttBridge : okavin::test::RealTime<MqttBridge> {};

TEST_F(MqttBridge, CommandsBecomeJobsOnTheQueueAndTheirAnswersArePublished) {
  Broker broker;
  // A command the broker retained would run again at every connect: the bridge, subscribing after
  // it, does not take it (else it would be the first job below).
  publish(broker, "okavin/t/node/05/relay/set", "off", true);
  Subscriber home(broker);
  Bridge b(broker);
  ASSERT_TRUE(home.wait_for([](Subscriber& s) { return s.payload("okavin/t/status") == "online"; })) << broker.log();

  // The bus master's events, published as they come.
  b.bridge->line(true, "");
  b.bridge->pass(pass_of({answered_node(1, "000042")}));
  ASSERT_TRUE(home.wait_for([](Subscriber& s) { return s.payload("okavin/t/node/01/value") == "42"; }));
  EXPECT_EQ(home.payload("okavin/t/line/state"), "up");

  // A relay set: a job as the API's write makes it; the answer the bus master gives is published.
  publish(broker, "okavin/t/node/05/relay/set", "on");
  auto job = b.queue.pop(std::chrono::seconds(10));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->command, "relay");
  EXPECT_EQ(job->operands, (std::vector<std::string>{"5", "on"}));
  EXPECT_EQ(job->client, "mqtt");
  const Json verdict = {{"command", "relay"}, {"address", 5}, {"relay", "on"}, {"answered", true}};
  b.queue.finish(*job, {200, verdict});
  ASSERT_TRUE(home.wait_for([](Subscriber& s) { return s.payload("okavin/t/node/05/relay/result"); }));
  EXPECT_EQ(Json::parse(*home.payload("okavin/t/node/05/relay/result")), verdict);

  // A full queue refuses at once, as it does the API: the command is answered, nothing waits.
  std::vector<std::future<JobResult>> held;
  for (int i = 0; i < 4; ++i) {
    std::string why;
    auto f = b.queue.push(std::make_unique<Job>(), why);
    ASSERT_TRUE(f) << why;
    held.push_back(std::move(*f));
  }
  publish(broker, "okavin/t/node/05/reset/set", "{}");
  ASSERT_TRUE(home.wait_for([](Subscriber& s) { return s.payload("okavin/t/node/05/reset/result"); }));
  EXPECT_EQ(Json::parse(*home.payload("okavin/t/node/05/reset/result")), Json({{"error", "the command queue is full"}}));
  EXPECT_EQ(b.queue.size(), 4u);
  b.queue.fail_all(503, "the service is stopping", true);

  b.bridge->stop();
  EXPECT_TRUE(home.wait_for([](Subscriber& s) { return s.payload("okavin/t/status") == "offline"; }));
  EXPECT_EQ(b.bridge->dropped(), 0u);
}

}  // namespace
}  // namespace okavin::service::testing
