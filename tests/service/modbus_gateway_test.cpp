// The Modbus TCP gateway as a SCADA or a script meets it: okavin serve in front of okavin-nodes,
// asked by Debian's mbpoll and by pymodbus over 127.0.0.1, every frame read off the simulator's
// monitor; and raw sockets for what no well-behaved client sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>

#include "e2e/monitor_bytes.hpp"
#include "serve_process.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

// pymodbus 3.0 on one connection, each call in turn: ["read_input_registers", UNIT, ARGS...]. One
// line a call: {"registers": [...]}, {"bits": [...]}, {"ok": true} or {"exception": CODE} (null
// when no answer came).
constexpr const char* kPymodbus = R"(
import json, sys
from pymodbus.client import ModbusTcpClient
client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=20, retries=0)
if not client.connect():
    sys.exit(3)
for call, unit, *args in json.loads(sys.argv[2]):
    r = getattr(client, call)(*args, slave=unit)
    if r.isError():
        out = {"exception": getattr(r, "exception_code", None)}
    elif hasattr(r, "registers"):
        out = {"registers": r.registers}
    elif hasattr(r, "bits"):
        out = {"bits": r.bits}
    else:
        out = {"ok": True}
    print(json.dumps(out), flush=True)
)";

// Debian's Python, where python3-pymodbus is.
constexpr const char* kPython = "/usr/bin/python3";

Json pymodbus(int port, const Json& calls) {
  int status = 0;
  const std::string out = run_collect({kPython, "-c", kPymodbus, std::to_string(port), calls.dump()}, status,
                                      std::chrono::seconds(60));
  Json answers = Json::array();
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(Json::parse(line, nullptr, false));
  EXPECT_EQ(status, 0) << out;
  return answers;
}

struct Mbpoll {
  int status = 0;
  std::string text;
  std::map<int, long> values;  // "[3]: 	24" by reference
};

// mbpoll once (-1), PDU addresses (-0), quietly, waiting up to 10 s for an answer (a write waits
// for its verdict): ARGS before the host, VALUES after it.
Mbpoll mbpoll(int port, const std::string& args, const std::string& values = "") {
  Mbpoll m;
  m.text = run_collect({"sh", "-c", "mbpoll -m tcp -p " + std::to_string(port) + " -0 -1 -q -o 10 " + args +
                                        " 127.0.0.1 " + values + " 2>&1"},
                       m.status);
  static const std::regex value(R"(\[(\d+)\]:\s+(-?\d+))");
  for (std::sregex_iterator i(m.text.begin(), m.text.end(), value), end; i != end; ++i)
    m.values[std::stoi((*i)[1])] = std::stol((*i)[2]);
  return m;
}

struct ModbusGateway : okavin::test::RealTime<ModbusGateway> {};

// okavin serve in front of okavin-nodes with the gateway on a port it picked; the device is the
// simulator's link where it makes one (a pty's name can be another's once it has gone).
struct Gateway {
  Gateway(std::vector<std::string> nodes_args, std::vector<std::string> serve_args) : nodes(nodes_args) {
    const auto link = std::find(nodes_args.begin(), nodes_args.end(), "--link");
    const std::string device = link != nodes_args.end() ? *(link + 1) : nodes.path;
    serve_args.insert(serve_args.begin(), {"--com1", device, "--scan-every", "0", "--modbus=127.0.0.1:0"});
    service = std::make_unique<Service>(serve_args);
    static const std::regex listening(R"(modbus gateway on 127\.0\.0\.1:(\d+),)");
    std::smatch m;
    const std::string log = service->process->log();
    if (std::regex_search(log, m, listening)) port = std::stoi(m[1]);
  }
  // The node's reading by the HTTP API, once every node from `first` to `last` has one.
  std::map<int, std::string> readings(int first, int last) {
    std::map<int, std::string> r;
    for (int tries = 0; tries < 100; ++tries, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      r.clear();
      const Json got = service->get("/api/v1/readings").json();
      for (const auto& n : got["nodes"])
        if (n["reading"].is_string()) r[n["address"]] = n["reading"];
      bool all = true;
      for (int a = first; a <= last; ++a) all = all && r.count(a);
      if (all) break;
    }
    return r;
  }
  Nodes nodes;
  std::unique_ptr<Service> service;
  int port = 0;
};

std::string frame(int address, int code, std::initializer_list<int> data = {}) {
  return monitor_text(node_frame(address, code, data));
}

long number(const Mbpoll& m, int high) { return m.values.at(high) << 16 | m.values.at(high + 1); }

// Every table of the map read by mbpoll and pymodbus against the polled bus, and the writes: each
// frame on the wire, its answer only after its verdict.
TEST_F(ModbusGateway, ReadsEveryTableAndWritesThroughTheQueue) {
  Gateway g({"--nodes", "1-8,1b"}, {"--poll", "1", "--modbus-writes"});  // 09 is polled and absent
  ASSERT_GT(g.port, 0) << g.service->process->log();
  const auto before = g.readings(1, 8);
  ASSERT_EQ(before.size(), 8u) << g.service->get("/api/v1/readings").body;

  // Node 01's input registers: its six characters, the same as a number, its counts, and the time
  // since it answered; what the API read before and after brackets it.
  const Mbpoll a = mbpoll(g.port, "-a 1 -t 3 -r 0 -c 9");
  ASSERT_EQ(a.status, 0) << a.text;
  ASSERT_EQ(a.values.size(), 9u) << a.text;
  std::string six;
  for (int r = 0; r < 3; ++r) six += {static_cast<char>(a.values.at(r) >> 8), static_cast<char>(a.values.at(r) & 0xFF)};
  ASSERT_EQ(six.find_first_not_of("0123456789"), std::string::npos) << six;
  EXPECT_EQ(number(a, 3), std::stol(six));
  const auto after = g.readings(1, 1);
  EXPECT_LE(std::stol(before.at(1)), number(a, 3));
  EXPECT_LE(number(a, 3), std::stol(after.at(1)));
  EXPECT_LE(number(a, 7), 2) << "seconds since it answered";
  // The counts rise as the reading does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const Mbpoll b = mbpoll(g.port, "-a 1 -t 3 -r 3 -c 4");
  ASSERT_EQ(b.status, 0) << b.text;
  EXPECT_GT(number(b, 3), number(a, 3));
  EXPECT_EQ(number(b, 5) - number(a, 5), number(b, 3) - number(a, 3));

  // Discrete inputs: answered, judged, stale; node 09 is judged absent, and its reading is the
  // gateway's "target failed to respond".
  const Mbpoll present = mbpoll(g.port, "-a 1 -t 1 -r 0 -c 3");
  EXPECT_EQ(present.values, (std::map<int, long>{{0, 1}, {1, 1}, {2, 0}})) << present.text;
  const Mbpoll absent = mbpoll(g.port, "-a 9 -t 1 -r 0 -c 3");
  EXPECT_EQ(absent.values, (std::map<int, long>{{0, 0}, {1, 1}, {2, 0}})) << absent.text;
  const Mbpoll no_reading = mbpoll(g.port, "-a 9 -t 3 -r 0 -c 3");
  EXPECT_NE(no_reading.status, 0);
  EXPECT_NE(no_reading.text.find("Target device failed to respond"), std::string::npos) << no_reading.text;

  // The relay coil: the frame goes on the wire between two passes, and the answer comes after the
  // verdict, which the log tells first.
  const Mbpoll on = mbpoll(g.port, "-a 27 -t 0 -r 0", "1");
  ASSERT_EQ(on.status, 0) << on.text;
  EXPECT_NE(on.text.find("Written 1 references"), std::string::npos) << on.text;
  const std::string log = g.service->process->log();
  EXPECT_NE(log.find("relay 1b: answered"), std::string::npos) << log;
  EXPECT_NE(log.find("for modbus 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(okavin::e2e::heard_bytes(g.nodes.monitor()).find(frame(0x1b, kRelayOn) + frame(0x1b, kPoll)),
            std::string::npos);
  EXPECT_EQ(mbpoll(g.port, "-a 27 -t 0 -r 0 -c 2").values, (std::map<int, long>{{0, 1}, {1, 0}}));
  // A node that is not there: its relay frame goes out, and no answer is the gateway's 0x0B.
  const Mbpoll nobody = mbpoll(g.port, "-a 13 -t 0 -r 0", "1");
  EXPECT_NE(nobody.status, 0);
  EXPECT_NE(nobody.text.find("Target device failed to respond"), std::string::npos) << nobody.text;
  EXPECT_NE(okavin::e2e::heard_bytes(g.nodes.monitor()).find(frame(0x0d, kRelayOn)), std::string::npos);

  // pymodbus: the preset and the divider written whole and read back, the reset coil, and the
  // exceptions of a gateway for what is not in the map.
  const Json answers = pymodbus(g.port, Json::array({
      {"write_registers", 5, 0, {0x3132, 0x3334, 0x3536, 0x3030, 0x3030, 0x3130}},
      {"read_holding_registers", 5, 0, 6},
      {"write_coil", 5, 1, true},
      {"read_coils", 5, 0, 2},
      {"read_discrete_inputs", 5, 0, 3},
      {"read_input_registers", 5, 7, 2},
      {"read_input_registers", 5, 8, 2},
      {"read_input_registers", 0, 0, 1},
      {"read_input_registers", 0x0c, 0, 9},
      {"write_register", 5, 0, 0x3132},
      {"read_exception_status", 5},
      {"diag_read_diagnostic_register", 5},
      {"read_input_registers", 5, 0, 3},
  }));
  ASSERT_EQ(answers.size(), 13u) << answers.dump();
  EXPECT_EQ(answers[0], Json({{"ok", true}}));
  EXPECT_EQ(answers[1]["registers"], Json::array({0x3132, 0x3334, 0x3536, 0x3030, 0x3030, 0x3130}));
  EXPECT_EQ(answers[2], Json({{"ok", true}}));
  EXPECT_EQ(answers[3]["exception"], 4) << "05's relay was never switched: " << answers[3].dump();
  EXPECT_NE(g.service->process->log().find("unit 05: exception 04: node 05: its relay has not been switched"),
            std::string::npos)
      << "the log says why";
  EXPECT_EQ(answers[4]["bits"][0], true);
  EXPECT_EQ(answers[5]["registers"].size(), 2u);
  EXPECT_EQ(answers[6]["exception"], 2) << "past the map";
  EXPECT_EQ(answers[7]["exception"], 10) << "unit 0";
  EXPECT_EQ(answers[8]["exception"], 11) << "0c is not polled";
  EXPECT_EQ(answers[9]["exception"], 1) << "a single register is no value";
  EXPECT_EQ(answers[10]["exception"], 1);
  EXPECT_EQ(answers[11]["exception"], 1) << "a function with data after its code: answered, and the next read too";
  EXPECT_EQ(answers[12]["registers"].size(), 3u);
  const std::string heard = okavin::e2e::heard_bytes(g.nodes.monitor());
  EXPECT_NE(heard.find(frame(5, kPreset, {'1', '2', '3', '4', '5', '6'}) + frame(5, kPoll)), std::string::npos);
  EXPECT_NE(heard.find(frame(5, kDivider, {'0', '0', '0', '0', '1', '0'}) + frame(5, kPoll)), std::string::npos);
  EXPECT_NE(heard.find(frame(5, kReset) + frame(5, kPoll)), std::string::npos);
}


// Exceptions that tell the client what became of its request: writes refused while they are off,
// with nothing on the wire; 0x06 while the queue is full, behind a Check active; 0x0A once the line
// is down, and the last readings stale.
TEST_F(ModbusGateway, ExceptionsOfAGateway) {
  {
    Gateway off({"--nodes", "5,1b"}, {});
    ASSERT_GT(off.port, 0) << off.service->process->log();
    const Json refused = pymodbus(off.port, Json::array({{"write_coil", 5, 0, true},
                                                         {"write_coils", 5, 0, {true, true}},
                                                         {"write_registers", 5, 0, {0x3132, 0x3334, 0x3536}},
                                                         {"read_input_registers", 5, 0, 9}}));
    EXPECT_EQ(refused, Json::array({{{"exception", 1}}, {{"exception", 1}}, {{"exception", 1}}, {{"exception", 11}}}));
    EXPECT_EQ(okavin::e2e::heard_bytes(off.nodes.monitor()), "02 02 20 00 03 23 ") << "the start-up frame alone";
    EXPECT_NE(off.service->process->log().find("writes are off (--modbus-writes)"), std::string::npos);
  }

  TempDir dir;
  Gateway g({"--nodes", "5,1b", "--link", dir.path + "/bus"}, {"--poll", "5", "--modbus-writes"});
  ASSERT_GT(g.port, 0) << g.service->process->log();
  ASSERT_EQ(g.readings(5, 5).size(), 1u);
  auto scan = std::async(std::launch::async, [&] { return g.service->post("/api/v1/scan", "{}"); });
  const auto limit = Steady::now() + std::chrono::seconds(10);
  // The scan holds the line (its frames are on the wire) before the queue fills behind it.
  auto scanning = [&] {
    return g.nodes.monitor(std::chrono::milliseconds(20)).find("ms  " + frame(3, kCheckActive)) != std::string::npos;
  };
  while (!scanning() && Steady::now() < limit) {
  }
  // Sixteen relay requests at once, from one curl: the queue is full behind the scan.
  std::vector<std::string> relays = {"curl", "-s", "--no-progress-meter", "-Z", "--parallel-immediate", "--parallel-max", "16", "-H",
                                     "Authorization: Bearer " + g.service->token, "-d", R"({"state":"on"})"};
  for (int i = 0; i < 16; ++i)
    relays.push_back("http://127.0.0.1:" + std::to_string(g.service->process->port()) + "/api/v1/nodes/1b/relay");
  auto waiting = std::async(std::launch::async, [&] {
    int status = 0;
    return run_collect(relays, status, std::chrono::seconds(60));
  });
  while (g.service->get("/api/v1/status").json()["queue"] != 16 && Steady::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(g.service->get("/api/v1/status").json()["queue"], 16) << "the scan ended before the queue was full";
  EXPECT_EQ(pymodbus(g.port, Json::array({{"write_coil", 5, 0, true}})), Json::array({{{"exception", 6}}}));
  EXPECT_EQ(scan.get().status, 200);
  const std::string verdicts = waiting.get();
  std::size_t relay_verdicts = 0;
  for (auto at = verdicts.find(R"("command":"relay")"); at != std::string::npos; at = verdicts.find(R"("command":"relay")", at + 1))
    ++relay_verdicts;
  EXPECT_EQ(relay_verdicts, 16u) << verdicts;
  EXPECT_EQ(okavin::e2e::heard_bytes(g.nodes.monitor()).find(frame(5, kRelayOn)), std::string::npos)
      << "the refused write never reached the line";

  ::kill(g.nodes.process.pid, SIGTERM);  // the simulator ends, and its pty and link with it
  ASSERT_EQ(g.nodes.process.wait_exit(), 0);
  ASSERT_TRUE(g.service->process->log_has("line down")) << g.service->process->log();
  const Json down = pymodbus(g.port, Json::array({{"write_coil", 5, 0, true},
                                                  {"read_input_registers", 5, 0, 3},
                                                  {"read_discrete_inputs", 5, 0, 3},
                                                  {"read_input_registers", 5, 5, 4}}));
  ASSERT_EQ(down.size(), 4u) << down.dump();
  EXPECT_EQ(down[0], Json({{"exception", 10}}));
  EXPECT_EQ(down[1], Json({{"exception", 10}}));
  EXPECT_EQ(down[2]["bits"], Json::array({true, true, true, false, false, false, false, false})) << "stale";
  EXPECT_EQ(down[3]["registers"].size(), 4u);
}

// The gateway's options, and a listening address off loopback refused before anything listens:
// Modbus has no authentication.
TEST_F(ModbusGateway, OptionsAndTheStartOffLoopback) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"--modbus-allow", "10.0.0.0/8"}, "--modbus-allow goes with --modbus"},
      {{"--modbus-writes"}, "--modbus-writes goes with --modbus"},
      {{"--modbus=1.2.3.4"}, "--modbus takes [HOST:]PORT"},
      {{"--modbus=::1:502"}, "--modbus takes [HOST:]PORT"},
      {{"--modbus", "--modbus-allow", "10.0.0.0/33"}, "--modbus-allow takes"},
      {{"--modbus", "--modbus-allow", "plc.example"}, "--modbus-allow takes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"sh", "-c", std::string(OKAVIN_BIN) + " serve --demo"};
    for (const auto& a : c.args) argv[2] += " '" + a + "'";
    argv[2] += " 2>&1";
    int status = 0;
    const std::string said = run_collect(argv, status);
    EXPECT_EQ(status, 2) << argv[2];
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  TempDir dir;
  ServeProcess wide({"--demo", "--modbus=0.0.0.0:0", "--http", "127.0.0.1:0", "--token-file", dir.path + "/token"});
  EXPECT_EQ(wide.wait_exit(), 2);
  EXPECT_NE(wide.log().find("without --modbus-allow"), std::string::npos) << wide.log();
  EXPECT_EQ(wide.log().find("modbus gateway on"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/token")) << "refused before the token file is made";
}

using Bytes = std::vector<std::uint8_t>;

// A client on a raw socket, for frames no Modbus library would send.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Bytes& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  struct Got {
    Bytes answer;
    bool closed = false;
  };
  // What comes back until a whole answer is in or the gateway closes, for at most `limit`.
  Got wait(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    Got got;
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      if (got.answer.size() >= 6 && got.answer.size() >= 6u + (got.answer[4] << 8 | got.answer[5])) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[300];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        got.closed = true;
        break;
      }
      got.answer.insert(got.answer.end(), buf, buf + n);
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// An MBAP header before `pdu`, its length the unit's and the PDU's.
Bytes request(int unit, const Bytes& pdu, std::uint16_t transaction = 7) {
  const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
  Bytes b = {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(unit)};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

// Frames no client should send leave the service up, its clients served and the bus untouched, with
// writes on: each is answered with an exception or ends its own connection, at once, or (half a
// frame) within the request time-out; a client past the few that are served is let go at once.
TEST_F(ModbusGateway, MalformedFramesLeaveTheServiceUpAndTheBusUntouched) {
  Gateway g({"--nodes", "5,1b"}, {"--modbus-writes"});
  ASSERT_GT(g.port, 0) << g.service->process->log();
  ASSERT_TRUE(g.service->process->log_has("line up"));

  struct Case {
    const char* what;
    Bytes frame;
    int exception;  // 0: the connection ends
  };
  const std::vector<Case> cases = {
      {"protocol identifier 1", {0, 1, 0, 1, 0, 6, 5, 4, 0, 0, 0, 1}, 0},
      {"length 0", {0, 1, 0, 0, 0, 0, 5}, 0},
      {"length 1: a unit and no function", {0, 1, 0, 0, 0, 1, 5}, 0},
      {"length 300", {0, 1, 0, 0, 0x01, 0x2C, 5, 4, 0, 0, 0, 1}, 0},
      {"an exception as a request", request(5, {0x85, 0x01}), 0},
      {"a write shorter than its function", request(5, {0x10, 0, 0, 0, 3, 6, '1', '2'}), 0},
      {"a coil written 1234", request(5, {0x05, 0, 0, 0x12, 0x34}), 3},
      {"registers whose byte count is not their quantity's", request(5, {0x10, 0, 0, 0, 3, 4, '1', '2', '3', '4'}), 3},
      {"a value that is not six printable characters", request(5, {0x10, 0, 0, 0, 3, 6, '1', 0, '3', '4', '5', '6'}), 3},
      {"a write past the map", request(5, {0x0F, 0, 1, 0, 2, 1, 3}), 2},
      {"a read with bytes after it", request(5, {0x04, 0, 0, 0, 1, 0xFF, 0xFF}), 3},
      {"a function with data after its code", request(5, {0x2B, 0x0E, 0x01, 0x00}), 1},
      {"unit 255", request(255, {0x05, 0, 0, 0xFF, 0}), 10},
  };
  for (const Case& c : cases) {
    RawClient client(g.port);
    ASSERT_TRUE(client.connected());
    client.send(c.frame);
    const RawClient::Got got = client.wait();
    if (c.exception == 0) {
      EXPECT_TRUE(got.closed && got.answer.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.answer.size(), 9u) << c.what;
    EXPECT_EQ(got.answer[7], c.frame[7] | 0x80) << c.what;
    EXPECT_EQ(got.answer[8], c.exception) << c.what;
    // The connection goes on: the next request is read from where it begins.
    client.send(request(5, {0x04, 0, 9, 0, 1}, 8));
    const RawClient::Got next = client.wait();
    EXPECT_EQ(next.answer, (Bytes{0, 8, 0, 0, 0, 3, 5, 0x84, 2})) << c.what;
  }

  // Random PDUs in well-formed headers (the write functions apart, which the cases above take),
  // each answered, or its connection ended and another one made; then bytes with no form at all.
  std::mt19937 random(27);
  auto stream = std::make_unique<RawClient>(g.port);
  std::size_t answered = 0, closed = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes pdu(1 + random() % 20);
    for (auto& b : pdu) b = static_cast<std::uint8_t>(random());
    if (pdu[0] == 0x05 || pdu[0] == 0x0F || pdu[0] == 0x10 || pdu[0] >= 0x80) pdu[0] = 0x04;
    const int unit = static_cast<int>(random() % 256);
    stream->send(request(unit, pdu, static_cast<std::uint16_t>(i)));
    const RawClient::Got got = stream->wait();
    ASSERT_FALSE(got.answer.empty() && !got.closed) << "held, neither answered nor closed, at " << i;
    if (got.closed) {
      ++closed;
      stream = std::make_unique<RawClient>(g.port);
      continue;
    }
    ASSERT_GE(got.answer.size(), 9u);
    EXPECT_EQ(got.answer[1], static_cast<std::uint8_t>(i)) << "the answer to this request";
    EXPECT_EQ(got.answer[6], unit);
    ++answered;
  }
  EXPECT_GT(answered, 150u) << closed << " closed";
  for (int i = 0; i < 20; ++i) {
    RawClient noise(g.port);
    Bytes bytes(64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    noise.send(bytes);
    const RawClient::Got got = noise.wait(std::chrono::milliseconds(3000));
    EXPECT_TRUE(got.closed || !got.answer.empty()) << "held at " << i;
  }

  // Half a header holds its connection for the request time-out only, and nobody else meanwhile;
  // the clients past the few that are served are closed at once.
  {
    RawClient half(g.port);
    half.send({0, 1, 0});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 7; ++i) idle.push_back(std::make_unique<RawClient>(g.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawClient one_too_many(g.port);
    const auto began = Steady::now();
    EXPECT_TRUE(one_too_many.wait(std::chrono::milliseconds(1000)).closed);
    EXPECT_LT(Steady::now() - began, std::chrono::milliseconds(900));
    EXPECT_TRUE(half.wait(std::chrono::milliseconds(5000)).closed);
  }
  EXPECT_NE(g.service->process->log().find("clients are served already"), std::string::npos);

  // Still serving, and nothing reached the line but the start-up frame.
  EXPECT_EQ(pymodbus(g.port, Json::array({{"read_input_registers", 1, 9, 1}})), Json::array({{{"exception", 2}}}));
  EXPECT_EQ(g.service->get("/api/v1/status").json()["line"], "up");
  EXPECT_EQ(okavin::e2e::heard_bytes(g.nodes.monitor()), "02 02 20 00 03 23 ");
}
}  // namespace
}  // namespace okavin::service::testing
