// The command journal (strCommandJournalFile) against a real mosquitto and a persistent
// session: a QoS 1 command the broker saw acknowledged while the variable server was stopped is
// written whole, once, by the next start after a SIGKILL; one older than uiCommandJournalMaxAgeS
// is not; one whose PUBACK never reached the broker is written once, though the broker sends it
// again; a journal path that is not the journal's own file is refused and left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "IntegrationHarness.h"

using namespace zaltest;

namespace {

const char* const kPlant =
    "\"A\": {\"type\": \"UINT32\", \"value\": 0},"
    "\"B\": {\"type\": \"UINT32\", \"value\": 0},"
    "\"Probe\": {\"type\": \"UINT32\", \"value\": 0}";

std::string u32Member(const std::string& name, uint32_t value) {
  return "\"" + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
std::string textMember(const std::string& name, const std::string& value) {
  return "\"" + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}

// mosquitto logging every packet, so that a test sees the service's PUBACK arrive.
class LoggingBroker {
 public:
  LoggingBroker() : port_(freePort()) {
    std::ostringstream conf;
    conf << "per_listener_settings false\nlog_dest stderr\nlog_type all\nallow_anonymous true\n"
            "persistence false\n";
    if (const passwd* self = getpwuid(geteuid())) conf << "user " << self->pw_name << "\n";
    conf << "listener " << port_ << " 127.0.0.1\n";
    writeFile(dir_.file("mosquitto.conf"), conf.str());
    process_ = startListening({MOSQUITTO_PATH, "-c", dir_.file("mosquitto.conf")}, {port_}, "broker");
  }
  int port() const { return port_; }
  const LineLog& log() const { return process_->log(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// A persistent session (clean session off) that subscribes plant/cmd with QoS 1 as JSON into A
// and B, and plant/probe raw into Probe; the journal at journalFile when it is not empty.
ServiceConfig journalConfig(int port, const std::string& journalFile, const std::string& extraRoot = "") {
  ServiceConfig config;
  config.brokerPort = port;
  config.plantMembers = kPlant;
  config.activate = 1;
  config.keepAlive = 5;
  config.cleanSession = 0;
  config.subscribes = {{"plant/cmd", {"A", "B"}, 0, 0, 0, u32Member("uiQoS", 1)},
                       {"plant/probe", {"Probe"}, 1, 0, 0, u32Member("uiQoS", 1)}};
  if (!journalFile.empty()) config.extraRootMembers = textMember("strCommandJournalFile", journalFile);
  if (!extraRoot.empty())
    config.extraRootMembers += (config.extraRootMembers.empty() ? "" : ",\n") + extraRoot;
  return config;
}

// Publishes value on plant/probe and waits until it is written: every message the service
// received before it has then been handled. untilSubscribed: published again each second while
// the broker may not have the subscription yet (the service traces it before the SUBACK).
::testing::AssertionResult probeWritten(const VariableServer& server, Publisher& publisher,
                                        const Service& service, const std::string& value,
                                        bool untilSubscribed = false) {
  const auto deadline = Clock::now() + kDefaultDeadline;
  do {
    publisher.publish("plant/probe", value);
    if (server.waitForValue("APPL.Plant.Probe", value, untilSubscribed ? 1s : kDefaultDeadline))
      return ::testing::AssertionSuccess();
  } while (untilSubscribed && Clock::now() < deadline);
  return ::testing::AssertionFailure() << "probe " << value << " not written:\n" << service.dump();
}

struct KillCase {
  const char* name;
  uint32_t maxAgeS;   // uiCommandJournalMaxAgeS; 0: absent (the default)
  uint32_t protocol;  // uiProtocolVersion; 0: absent (MQTT 3.1.1)
  bool written;       // the command is written by the next start
};

class CommandJournalKill : public ::testing::TestWithParam<KillCase> {};
INSTANTIATE_TEST_SUITE_P(Journal, CommandJournalKill,
                         ::testing::Values(KillCase{"WithinTheAgeLimit", 0, 0, true},
                                           KillCase{"WithinTheAgeLimitMqtt5", 0, 5, true},
                                           KillCase{"OlderThanTheAgeLimit", 1, 0, false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// The field case: the variable server stopped, a two-member QoS 1 command acknowledged to the
// broker, the service killed, the server continued, the service started again with the same
// session. The broker does not send the command again; the journal has it.
TEST_P(CommandJournalKill, AcknowledgedCommandSurvivesAKill) {
  TempDir store;
  const std::string journalFile = store.file("commands.db");
  LoggingBroker broker;
  std::string extraRoot;
  if (GetParam().maxAgeS != 0) extraRoot = u32Member("uiCommandJournalMaxAgeS", GetParam().maxAgeS);
  if (GetParam().protocol != 0)
    extraRoot += (extraRoot.empty() ? "" : ",\n") + u32Member("uiProtocolVersion", GetParam().protocol);
  const ServiceConfig config = journalConfig(broker.port(), journalFile, extraRoot);
  VariableServer server(config.treeJson());
  Publisher publisher(broker.port());

  auto first = std::make_unique<Service>(server);
  ASSERT_TRUE(first->waitFor("subscribed to topic 'plant/probe'.", 0, kStartDeadline)) << first->dump();
  ASSERT_TRUE(probeWritten(server, publisher, *first, "1", true));

  server.process().signal(SIGSTOP);
  const size_t brokerMark = broker.log().size();
  const size_t serviceMark = first->mark();
  publisher.publish("plant/cmd", "{\"A\": 11, \"B\": 22}");
  // The broker has the service's acknowledgement, and the message has reached the queue (after
  // the journal); the worker is held in its first write by the stopped server.
  const bool acknowledged =
      broker.log().waitFor(contains("Received PUBACK from zal-it"), brokerMark, kDefaultDeadline).has_value();
  const bool queued = first->waitFor("Enqueueing subscribe message.", serviceMark).has_value();
  const auto killedAt = Clock::now();
  first->process().signal(SIGKILL);
  first->process().waitExit(kDefaultDeadline);
  server.process().signal(SIGCONT);
  ASSERT_TRUE(acknowledged) << broker.log().dump(brokerMark);
  ASSERT_TRUE(queued) << first->dump(serviceMark);
  const std::string firstTrace = first->dump();
  first.reset();
  if (!GetParam().written) {  // the command must be older than the limit at the next start
    const auto old = std::chrono::seconds(GetParam().maxAgeS) + 500ms;
    ASSERT_TRUE(pollUntil([&] { return Clock::now() - killedAt > old; }, kDefaultDeadline, 50ms));
  }

  Service second(server);
  ASSERT_TRUE(second.waitFor("subscribed to topic 'plant/probe'.", 0, kStartDeadline)) << second.dump();
  // Whatever the second start writes from the journal is queued before the probe.
  ASSERT_TRUE(probeWritten(server, publisher, second, "2"));
  if (GetParam().written) {
    EXPECT_EQ(server.get("APPL.Plant.A"), "11") << firstTrace << "----\n" << second.dump();
    EXPECT_EQ(server.get("APPL.Plant.B"), "22") << firstTrace << "----\n" << second.dump();
    EXPECT_EQ(second.log().count("1 received commands of an earlier run to write, 0 stale ones dropped"), 1u)
        << second.dump();
    // Exactly once: a local change after it stays, nothing writes the command a second time.
    server.set("APPL.Plant.A", "5");
    ASSERT_TRUE(probeWritten(server, publisher, second, "3"));
    EXPECT_EQ(server.get("APPL.Plant.A"), "5") << second.dump();
  } else {
    // The stopped server may still carry out the write the killed service had sent (A), but
    // nothing of the stale command is written by the second start.
    EXPECT_EQ(server.get("APPL.Plant.B"), "0") << second.dump();
    EXPECT_EQ(second.log().count("0 received commands of an earlier run to write, 1 stale ones dropped"), 1u)
        << second.dump();
  }
}

// The other order: the service has kept the command and dies before its PUBACK reaches the
// broker (a forwarder in between drops what the service sends). The broker sends the command
// again to the kept session, the journal has it too: it is written once, from the journal, and
// the broker's repeat is recognised and dropped.
TEST(CommandJournalRepeat, BrokersRepeatIsNotWrittenTwice) {
  TempDir store;
  LoggingBroker broker;
  TcpForwarder forwarder(broker.port());
  const ServiceConfig config = journalConfig(forwarder.port(), store.file("commands.db"));
  VariableServer server(config.treeJson());
  Publisher publisher(broker.port());

  auto first = std::make_unique<Service>(server);
  ASSERT_TRUE(first->waitFor("subscribed to topic 'plant/probe'.", 0, kStartDeadline)) << first->dump();
  ASSERT_TRUE(probeWritten(server, publisher, *first, "1", true));
  server.process().signal(SIGSTOP);  // the command stays in the queue: not written by this run
  forwarder.dropFromClients(true);
  const size_t serviceMark = first->mark();
  publisher.publish("plant/cmd", "{\"A\": 11, \"B\": 22}");
  const bool queued = first->waitFor("Enqueueing subscribe message.", serviceMark).has_value();
  first->process().signal(SIGKILL);
  first->process().waitExit(kDefaultDeadline);
  server.process().signal(SIGCONT);
  forwarder.dropFromClients(false);
  ASSERT_TRUE(queued) << first->dump(serviceMark);
  EXPECT_EQ(broker.log().count("Received PUBACK from zal-it", 0), 1u) << "only the probe's";
  first.reset();

  Service second(server);
  ASSERT_TRUE(second.waitFor("subscribed to topic 'plant/probe'.", 0, kStartDeadline)) << second.dump();
  ASSERT_TRUE(probeWritten(server, publisher, second, "2"));
  EXPECT_EQ(server.get("APPL.Plant.A"), "11") << second.dump();
  EXPECT_EQ(server.get("APPL.Plant.B"), "22") << second.dump();
  EXPECT_EQ(second.log().count("came again from the broker; it was finished from the journal and is not "
                               "written twice."),
            1u)
      << second.dump();
  // Of what the broker sent this run, only the probe reached the queue.
  EXPECT_EQ(second.log().count("Enqueueing subscribe message."), 1u) << second.dump();
}

struct RefusedCase {
  const char* name;
  const char* reason;
};

class CommandJournalRefused : public ::testing::TestWithParam<RefusedCase> {};
INSTANTIATE_TEST_SUITE_P(Journal, CommandJournalRefused,
                         ::testing::Values(RefusedCase{"SymbolicLink", "a symbolic link"},
                                           RefusedCase{"Directory", "a directory"},
                                           RefusedCase{"ForeignFile", "not an SQLite database"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A path that is not the journal's own file is refused with a line naming it and the reason,
// left exactly as it was (a link's target too), and the service runs on without a journal.
TEST_P(CommandJournalRefused, PathIsRefusedAndLeftAlone) {
  TempDir store;
  const std::string path = store.file("commands.db");
  const std::string target = store.file("someone-elses.txt");
  const std::string contents = "operator notes, not a journal\n";
  writeFile(target, contents);
  const std::string name = GetParam().name;
  if (name == "SymbolicLink") {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  } else if (name == "Directory") {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  } else {
    writeFile(path, contents);
  }

  Broker broker;
  const ServiceConfig config = journalConfig(broker.port(), path);
  VariableServer server(config.treeJson());
  Service service(server);
  ASSERT_TRUE(service.waitFor("subscribed to topic 'plant/probe'.", 0, kStartDeadline)) << service.dump();
  EXPECT_TRUE(service.waitFor("Command journal '" + path + "' cannot be used (" + GetParam().reason +
                              "): received commands are not kept in this run."))
      << service.dump();
  Publisher publisher(broker.port());
  ASSERT_TRUE(probeWritten(server, publisher, service, "1", true));
  publisher.publish("plant/cmd", "{\"A\": 1, \"B\": 2}");
  EXPECT_TRUE(server.waitForValue("APPL.Plant.B", "2")) << service.dump();

  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(target), contents);
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  if (name == "SymbolicLink") {
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  } else if (name == "Directory") {
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  } else {
    EXPECT_EQ(read(path), contents);
  }
  EXPECT_NE(lstat((path + "-wal").c_str(), &info), 0) << "a log was made beside a file not ours";
  EXPECT_NE(lstat((target + "-wal").c_str(), &info), 0) << "a log was made beside the link's target";
}

}  // namespace
