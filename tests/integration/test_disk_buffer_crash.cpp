// The disk buffer (strOfflineBufferFile) around a start and a crash while connected: the first
// cycle after a start publishes the value it read, whatever the value did since it was bound;
// with xOfflineWriteThrough, a SIGKILL while the link is slow loses nothing once the service
// runs again; a change test that failed during an outage does not make the set keep a payload
// every cycle. The broker is paused with SIGSTOP: the kernel still takes the service's bytes,
// the broker answers nothing until it is continued.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "OutageSupport.h"

using namespace zaltest;

namespace {

std::string u32(const char* name, uint32_t value) {
  return std::string("\"") + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
std::string text(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}
std::string bufferMembers(const std::string& file) {
  return u32("uiOfflineBufferKB", 256) + ", " + text("strOfflineBufferFile", file);
}

// Stops the broker's process for the life of this object (SIGSTOP, then SIGCONT).
class Paused {
 public:
  explicit Paused(Process& process) : process_(process) { process_.signal(SIGSTOP); }
  ~Paused() { resume(); }
  void resume() {
    if (paused_) process_.signal(SIGCONT);
    paused_ = false;
  }

 private:
  Process& process_;
  bool paused_ = true;
};

struct FirstCycleCase {
  const char* name;
  bool diskBuffer;
  uint32_t onlyChanged;
  std::vector<std::string> variables;  // a member that did not move would hide the fault of a whole set
};

}  // namespace

// A variable's first change test must report a change, whatever the value did since the
// variable was bound. Here the counter moves by exactly one between the binding and the first
// cycle (the broker holds the CONNACK back meanwhile), as a counter of the plant does while the
// buffer's file is made: the value read in the first cycle is the first payload.
TEST(DiskBufferStart, FirstCycleAfterAStartPublishesTheValueItRead) {
  const FirstCycleCase cases[] = {
      {"disk buffer, a new file", true, 0, {"Counter"}},
      {"disk buffer, only the changed members", true, 1, {"Counter", "Fixed"}},
      {"no buffer", false, 0, {"Counter"}},
  };
  for (const FirstCycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    const int port = freePort();
    BrokerOnPort broker(port);
    Subscriber subscriber(port, "plant/#");
    ServiceConfig config;
    config.brokerPort = port;
    config.activate = 1;
    config.plantMembers = u32("Counter", 100) + ", " + u32("Fixed", 7);
    config.publishes.push_back({5,
                                {{"plant/a", c.variables, 0, 1, c.onlyChanged}},
                                c.diskBuffer ? bufferMembers(store.file("buffer.db")) : ""});
    VariableServer server(config.treeJson());

    std::optional<Service> service;
    {
      Paused paused(broker.process());
      service.emplace(server);
      ASSERT_TRUE(service->waitFor("state: Connecting", 0, kStartDeadline)) << service->dump();
      server.set("APPL.Plant.Counter", "101");  // bound at 100: one step
    }
    ASSERT_TRUE(service->waitFor("state: Connected", 0, kStartDeadline)) << service->dump();
    // The first cycle's payload (none at all when the first test found "no change").
    EXPECT_TRUE(subscriber.waitFor("plant/a", [](const std::string&) { return true; })) << service->dump();
    server.set("APPL.Plant.Counter", "102");
    ASSERT_TRUE(subscriber.waitFor("plant/a", counterAtLeast(102))) << service->dump();

    const std::vector<Message> received = subscriber.messages("plant/a");
    EXPECT_EQ(counterOf(received.front().payload), 101) << received.front().payload;
    if (c.variables.size() > 1) {
      EXPECT_NE(received.front().payload.find("\"Fixed\":7"), std::string::npos) << received.front().payload;
    }
  }
}

// xOfflineWriteThrough: every payload is on disk before it is published. The link stalls (the
// broker paused, two payloads in flight at most), the service is killed while it samples on,
// the broker goes on, the service starts again: every value sampled before the kill arrives,
// a repeat only byte for byte the same (at least once), then the new ones.
TEST(DiskBufferCrash, KilledWhileConnectedOnAStalledLinkLosesNothingWithWriteThrough) {
  TempDir sessions, store;
  const int port = freePort();
  BrokerOnPort broker(port, sessions.path());
  SessionSubscriber subscriber(port);
  const std::string file = store.file("buffer.db");
  ServiceConfig config;
  config.brokerPort = port;
  config.activate = 1;
  config.keepAlive = 10;
  config.extraRootMembers = u32("uiMaxInflightMessages", 2);
  // A counter moving every 200 ms, sampled every 50 ms and published on change.
  config.plantMembers =
      "\"Counter\": {\"type\": \"UINT32\", \"value\": 0, \"simulate\": {\"kind\": \"counter\", \"periodMs\": "
      "200}}";
  config.publishes.push_back({50,
                              {{"plant/a", {"Counter"}, 0, 1, 0}},
                              text("strTimestampMember", "SampleTime") + ", " + bufferMembers(file) + ", " +
                                  u32("xOfflineWriteThrough", 1)});
  VariableServer server(config.treeJson());
  auto service = std::make_unique<Service>(server);
  ASSERT_TRUE(service->waitFor("state: Connected", 0, kStartDeadline)) << service->dump();
  ASSERT_TRUE(subscriber.waitFor("plant/a", counterAtLeast(counterNow(server) + 2))) << service->dump();

  long long atKill = 0;
  std::string before;
  {
    Paused paused(broker.process());
    ASSERT_TRUE(waitForCounter(server, counterNow(server) + 10)) << service->dump();  // about 2 s
    service->process().signal(SIGKILL);
    ASSERT_TRUE(service->process().waitExit(kDefaultDeadline));
    atKill = counterNow(server);
    before = service->dump();
    service.reset();
  }

  service = std::make_unique<Service>(server);
  EXPECT_TRUE(service->waitFor("kept payloads found in '" + file + "'.", 0, kStartDeadline))
      << service->dump();
  ASSERT_TRUE(service->waitFor("state: Connected", 0, kStartDeadline)) << service->dump();
  const long long atRestart = counterNow(server);
  ASSERT_TRUE(subscriber.waitFor("plant/a", counterAtLeast(atRestart + 3), 60s)) << service->dump();

  // Each value once, or repeated byte for byte; none missing from the first one received up
  // to the last one sampled before the kill.
  std::map<long long, std::string> seen;
  for (const std::string& p : subscriber.payloads("plant/a")) {
    const auto [at, added] = seen.emplace(counterOf(p), p);
    if (!added) {
      EXPECT_EQ(p, at->second) << "a value published twice, not the same payload";
    }
  }
  ASSERT_FALSE(seen.empty());
  std::string missing;
  for (long long v = seen.begin()->first; v < atKill; ++v)
    if (seen.count(v) == 0) missing += std::to_string(v) + " ";
  EXPECT_EQ(missing, "") << "killed at " << atKill << "\n" << before << service->dump();
}

// A change test that failed on a read (the value unreadable for a while during an outage) is
// made up once by the next cycle whose test succeeds; the set then goes back to publishing on
// change, and does not keep a payload every cycle while its value stands still.
TEST(DiskBufferOutage, AFailedChangeTestIsMadeUpOnceThenOnlyChangesAreKept) {
  TempDir sessions, store;
  const int port = freePort();
  auto broker = std::make_unique<BrokerOnPort>(port, sessions.path());
  SessionSubscriber subscriber(port);
  ServiceConfig config;
  config.brokerPort = port;
  config.activate = 1;
  config.keepAlive = 5;
  // Counter stands still unless the test sets it; Clock only measures time (in no set).
  config.plantMembers =
      u32("Counter", 5) +
      ", \"Clock\": {\"type\": \"UINT32\", \"value\": 0, \"simulate\": {\"kind\": \"counter\", "
      "\"periodMs\": 200}}";
  config.publishes.push_back(
      {50,
       {{"plant/a", {"Counter"}, 0, 1, 0}},
       text("strTimestampMember", "SampleTime") + ", " + bufferMembers(store.file("buffer.db"))});
  VariableServer server(config.treeJson());
  Service service(server);
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
  ASSERT_TRUE(subscriber.waitFor("plant/a", counterAtLeast(5))) << service.dump();

  const size_t mark = service.mark();
  broker.reset();
  ASSERT_TRUE(service.waitFor("sampling on while the connection is lost.", mark)) << service.dump(mark);
  ASSERT_EQ(server.kalpvar({"fault", "APPL.Plant.Counter", "read", "0x81000005"}), 0);
  ASSERT_TRUE(service.waitFor("Exception occurred during send-on-change change test", mark))
      << service.dump(mark);
  ASSERT_EQ(server.kalpvar({"fault", "APPL.Plant.Counter", "read", "clear"}), 0);
  const auto clock = [&] { return std::stoll(server.get("APPL.Plant.Clock").value()); };
  const long long cleared = clock();
  ASSERT_TRUE(pollUntil([&] { return clock() >= cleared + 10; }, 60s, 100ms));  // about 40 cycles
  server.set("APPL.Plant.Counter", "6");
  broker = std::make_unique<BrokerOnPort>(port, sessions.path());
  ASSERT_TRUE(service.waitFor("state: Connected", mark, 60s)) << service.dump(mark);
  ASSERT_TRUE(subscriber.waitFor("plant/a", counterAtLeast(6), 60s)) << service.dump(mark);

  // Before the outage, and once after the failed test: nothing in between or after. A payload
  // the broker delivers to the subscriber again (at least once) is the same bytes, with the same
  // sample time: counted once.
  std::string values;
  std::set<std::string> seen;
  for (const std::string& p : subscriber.payloads("plant/a"))
    if (seen.insert(p).second) values += std::to_string(counterOf(p)) + " ";
  EXPECT_EQ(values, "5 5 6 ") << service.dump(mark);
}
