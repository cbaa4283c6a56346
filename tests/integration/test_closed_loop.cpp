// Closed loop against a real mosquitto: every message of a subscription with xReply is answered
// with its write results, under MQTT 5 to the message's Response Topic with its Correlation Data
// (within the allow-list), under MQTT 3.1.1 to strReplyTopic with the payload's requestId; read
// requests are answered with the current values without disturbing the change test; and a burst
// of requests is answered once each while publishing keeps its period.
#include <gtest/gtest.h>
#include <mqtt_protocol.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>

#include "IntegrationHarness.h"

using namespace zaltest;

namespace {

// Plant member entries spliced into the variable tree through config.plantMembers. The tests
// depend on these starting values: Mode 1, Level 0, Recipe "default" and Count 0. Level is SINT8,
// so the values 300, 1000 and -129 used below fall outside its range and are refused as
// outOfRange.
const char* const kPlant =
    "\"Speed\": {\"type\": \"REAL\", \"value\": 1500},"
    "\"Mode\": {\"type\": \"UINT16\", \"value\": 1},"
    "\"Level\": {\"type\": \"SINT8\", \"value\": 0},"
    "\"Recipe\": {\"type\": \"STRING\", \"value\": \"default\"},"
    "\"Command\": {\"type\": \"UINT32\", \"value\": 0},"
    "\"Count\": {\"type\": \"UINT32\", \"value\": 0}";

// Builds one member text with the same shape as the kPlant entries. Callers join several with
// commas to add flags such as xReply, uiQoS or uiProtocolVersion to a config's extra members.
std::string u32Member(const std::string& name, uint32_t value) {
  return "\"" + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
// The value is quoted through the harness's jsonString rather than pasted in raw, unlike the
// numeric value in u32Member.
std::string textMember(const std::string& name, const std::string& value) {
  return "\"" + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}

// An answer as received: topic, payload and Correlation Data (MQTT 5).
struct Answer {
  // correlation stays empty when the message carries no Correlation Data property.
  std::string topic, payload, correlation;
};

// An MQTT 5 cloud application: publishes requests with a Response Topic and Correlation Data and
// keeps every message that arrives on its answer filter.
class V5Requester {
 public:
  // Connects, subscribes to each filter at QoS 1 and starts the network thread. It then blocks
  // until the SUBACK count equals the number of filters, so no answer to a later request is
  // missed. It throws on a failed connect or when no SUBACK arrives within kDefaultDeadline.
  V5Requester(int port, const std::vector<std::string>& answerFilters) {
    mosquitto_lib_init();
    // Passes this as userdata, because the capture-less lambdas below must convert to C callbacks
    // and can reach the object only through that pointer.
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Runs on mosquitto's loop thread, so every append happens under mutex_ and wakes any waiters.
    mosquitto_message_v5_callback_set(
        client_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
          Answer answer;
          answer.topic = m->topic;
          answer.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
          void* data = nullptr;
          uint16_t length = 0;
          // With skip_first false, the first Correlation Data property is read. The library hands
          // back an allocated copy, which is released with free.
          if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
            answer.correlation.assign(static_cast<const char*>(data), length);
            free(data);
          }
          auto* s = static_cast<V5Requester*>(self);
          std::lock_guard<std::mutex> lock(s->mutex_);
          s->answers_.push_back(std::move(answer));
          s->changed_.notify_all();
        });
    mosquitto_subscribe_v5_callback_set(
        client_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
          auto* s = static_cast<V5Requester*>(self);
          std::lock_guard<std::mutex> lock(s->mutex_);
          ++s->subscribed_;
          s->changed_.notify_all();
        });
    // The keepalive is 30 seconds. The subscriptions are issued before the loop thread starts, and
    // their SUBACKs are handled once it runs.
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("v5 requester: connect failed");
    for (const std::string& filter : answerFilters) mosquitto_subscribe(client_, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(client_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDefaultDeadline, [&] { return subscribed_ == answerFilters.size(); }))
      throw std::runtime_error("v5 requester: no SUBACK");
  }
  // The order matters: disconnect first, then wait for the loop thread to end (false means no
  // forced stop), and only then destroy the client it uses.
  ~V5Requester() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  // Copying is deleted because the client holds this object's address as userdata, and a copy
  // would share client_ and destroy it twice.
  V5Requester(const V5Requester&) = delete;
  V5Requester& operator=(const V5Requester&) = delete;

  // Publishes at QoS 1, not retained. Correlation Data is passed as data() and size(), so embedded
  // NUL bytes survive; its size is cast to uint16_t.
  void request(const std::string& topic, const std::string& payload, const std::string& responseTopic,
               const std::string& correlation) {
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("v5 requester: publish failed");
  }
  // The answer carrying correlation; nullopt at the deadline.
  std::optional<Answer> waitFor(const std::string& correlation,
                                Clock::duration timeout = kDefaultDeadline) const {
    // The predicate rescans every answer on each wake and keeps the last match. An answer that is
    // already in returns at once, and the result is nullopt on timeout.
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Answer> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const Answer& a : answers_)
        if (a.correlation == correlation) found = a;
      return found.has_value();
    });
    return found;
  }
  // Returns a copy taken under the lock, so callers can iterate while the callback keeps
  // appending.
  std::vector<Answer> answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Waits until n answers arrived in all.
  bool waitForCount(size_t n, Clock::duration timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
  }

 private:
  mosquitto* client_ = nullptr;
  // Mutable so that the const waiters can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Answer> answers_;
  size_t subscribed_ = 0;  // SUBACKs received
};

// Service, variable server and broker, connected and subscribed.
struct Running {
  // The broker is declared first, so it exists before config reads its port and is destroyed last,
  // after service and server.
  Broker broker;
  ServiceConfig config;
  std::unique_ptr<VariableServer> server;
  std::unique_ptr<Service> service;

  // Fills in the defaults, lets the test's configure override them, builds the variable server
  // from the resulting tree and starts the service. It then waits for the log line naming the last
  // subscription's topic; subscribes must be non-empty because back() is taken. On timeout it
  // throws with the service's log dump.
  explicit Running(const std::function<void(ServiceConfig&)>& configure) {
    config.brokerPort = broker.port();
    config.plantMembers = kPlant;
    config.activate = 1;
    configure(config);
    server = std::make_unique<VariableServer>(config.treeJson());
    service = std::make_unique<Service>(*server);
    if (!service->waitFor("subscribed to topic '" + config.subscribes.back().topic + "'.", 0, kStartDeadline))
      throw std::runtime_error(service->dump());
  }
};

// Parse errors are not reported here; callers check IsObject before reading members.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

// "member:error" for each refused entry of an answer, in order.
std::vector<std::string> refusals(const rapidjson::Document& answer) {
  std::vector<std::string> out;
  if (!answer.HasMember("refused")) return out;
  for (const auto& entry : answer["refused"].GetArray())
    out.push_back(std::string(entry["member"].GetString()) + ":" + entry["error"].GetString());
  return out;
}

}  // namespace

// The cases run in order and build on each other. The value checks after the loop rely on that:
// Speed becomes 1750.5 and then 1800, Mode becomes 3, and Level stays 0 because both of its values
// are refused.
TEST(ClosedLoop, Mqtt5AnswersEachWriteMemberByMemberWithinTheAllowList) {
  Running run([](ServiceConfig& config) {
    config.extraRootMembers = u32Member("uiProtocolVersion", 5);
    config.subscribes = {{"plant/cmd/setpoints",
                          {"Speed", "Mode", "Level", "Recipe"},
                          0,
                          0,
                          0,
                          u32Member("xReply", 1) + "," + u32Member("uiQoS", 1)}};
  });
  VariableServer& server = *run.server;
  // The default allow-list: the request topic's own prefix, plant/cmd/#.
  V5Requester cloud(run.broker.port(), {"plant/cmd/answers", "elsewhere/#"});

  // written is compared only when the answer carries a "written" member; refused lists
  // "member:error" in the answer's order.
  struct Case {
    const char* name;
    std::string payload;
    const char* result;
    std::vector<std::string> refused;
    size_t written;
  };
  const std::vector<Case> cases = {
      {"setpoint written", "{\"Speed\": 1750.5}", "written", {}, 1},
      {"one bad member among good ones",
       "{\"Mode\": 3, \"Level\": 300, \"Recipe\": 5, \"Nope\": 1, \"Speed\": 1800}",
       "partial",
       {"Level:outOfRange", "Recipe:wrongType", "Nope:unknownMember"},
       2},
      {"nothing written", "{\"Level\": -129}", "refused", {"Level:outOfRange"}, 0},
      {"not JSON", "{\"Speed\": ", "invalid", {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Embeds a NUL byte to check that binary Correlation Data round-trips intact: for n=1 it is
    // "corr-1", NUL, "bin", which is 10 bytes.
    const std::string correlation = "corr-" + std::to_string(++n) + std::string(1, '\0') + "bin";
    cloud.request("plant/cmd/setpoints", c.payload, "plant/cmd/answers", correlation);
    const std::optional<Answer> answer = cloud.waitFor(correlation);
    ASSERT_TRUE(answer) << run.service->dump();
    EXPECT_EQ(answer->topic, "plant/cmd/answers");
    const rapidjson::Document json = parse(answer->payload);
    ASSERT_TRUE(json.IsObject()) << answer->payload;
    EXPECT_STREQ(json["result"].GetString(), c.result) << answer->payload;
    EXPECT_STREQ(json["topic"].GetString(), "plant/cmd/setpoints");
    EXPECT_EQ(refusals(json), c.refused) << answer->payload;
    if (json.HasMember("written")) {
      EXPECT_EQ(json["written"].GetUint64(), c.written) << answer->payload;
    }
    // Each refusal carries the reason the trace gives.
    if (json.HasMember("refused")) {
      for (const auto& entry : json["refused"].GetArray()) {
        EXPECT_GT(entry["reason"].GetStringLength(), 0u);
      }
    }
  }
  // Speed is 1800 because case 2 overwrote case 1's 1750.5. Mode is 3 from case 2. Level is 0
  // because 300 and -129 were both refused.
  EXPECT_EQ(server.get("APPL.Plant.Speed"), "1800");
  EXPECT_EQ(server.get("APPL.Plant.Mode"), "3");
  EXPECT_EQ(server.get("APPL.Plant.Level"), "0");

  // A response topic outside the allow-list gets nothing, with one trace line per topic; the
  // write itself still happens.
  const size_t mark = run.service->mark();
  cloud.request("plant/cmd/setpoints", "{\"Mode\": 7}", "elsewhere/answers", "outside-1");
  cloud.request("plant/cmd/setpoints", "{\"Mode\": 8}", "elsewhere/answers", "outside-2");
  // Sent last, within the allow-list. The test treats its answer as the point by which the two
  // earlier requests have been handled.
  cloud.request("plant/cmd/setpoints", "{\"Mode\": 9}", "plant/cmd/answers", "inside");
  ASSERT_TRUE(cloud.waitFor("inside")) << run.service->dump(mark);
  EXPECT_EQ(server.get("APPL.Plant.Mode"), "9");
  for (const Answer& a : cloud.answers()) EXPECT_NE(a.topic, "elsewhere/answers");
  // Two refused requests share one topic and produce a single trace line, so the count is one per
  // topic, not one per request.
  EXPECT_EQ(run.service->log().count("response topic 'elsewhere/answers'", mark), 1u)
      << run.service->dump(mark);
}

TEST(ClosedLoop, MqttJsCloudApplicationGetsItsSetpointsConfirmed) {
#if !defined(CLOUD_CLIENT_NODE_PATH)
  // Skipped when the build does not define the Node client path.
  GTEST_SKIP() << "no MQTT 5 cloud client (scripts/install-deps --test)";
#else
  // The cloud side is an independent MQTT 5 client (npm mqtt): it gets the answer with its own
  // Correlation Data on its Response Topic.
  Running run([](ServiceConfig& config) {
    // Widens the allow-list to cloud/#, so that cloud/answers/app1 is accepted although it lies
    // outside the request's plant/cmd/ prefix.
    config.extraRootMembers =
        u32Member("uiProtocolVersion", 5) + "," + textMember("strReplyTopicFilter", "cloud/#");
    config.subscribes = {{"plant/cmd/setpoints", {"Speed", "Level"}, 0, 0, 0, u32Member("xReply", 1)}};
  });
  struct Case {
    std::string payload, result;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {{"{\"Speed\": 990.5}", "written", {}},
                                   {"{\"Speed\": 991, \"Level\": 1000}", "partial", {"Level:outOfRange"}}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string correlation = "js-" + std::to_string(++n);
    std::string output;
    // Runs the Node script with the port, the request topic, the payload, the response topic and
    // the correlation. Its output must be a JSON object holding the received answer's topic and
    // payload; a non-zero exit fails the case.
    const int status =
        runCommand({CLOUD_CLIENT_NODE_PATH, CLOUD_CLIENT_REQUEST_PATH, std::to_string(run.broker.port()),
                    "plant/cmd/setpoints", c.payload, "cloud/answers/app1", correlation},
                   &output);
    ASSERT_EQ(status, 0) << output << run.service->dump();
    const rapidjson::Document received = parse(output);
    ASSERT_TRUE(received.IsObject()) << output;
    EXPECT_STREQ(received["topic"].GetString(), "cloud/answers/app1");
    // The answer's payload arrives as a JSON string inside the script's output, so it is parsed a
    // second time.
    const rapidjson::Document answer = parse(received["payload"].GetString());
    ASSERT_TRUE(answer.IsObject()) << output;
    // Compares by content, because one side is a std::string.
    EXPECT_EQ(answer["result"].GetString(), c.result) << output;
    EXPECT_EQ(refusals(answer), c.refused) << output;
  }
  // The second case writes 991 while its Level of 1000 is refused.
  EXPECT_EQ(run.server->get("APPL.Plant.Speed"), "991");
#endif
}

// With no uiProtocolVersion member, the answers here are matched by the requestId in the payload
// rather than by Correlation Data.
TEST(ClosedLoop, Mqtt311AnswersOnTheReplyTopicWithTheRequestId) {
  Running run([](ServiceConfig& config) {
    config.subscribes = {
        {"plant/cmd/json",
         {"Speed", "Level"},
         0,
         0,
         0,
         u32Member("xReply", 1) + "," + textMember("strReplyTopic", "plant/answers")},
        {"plant/cmd/raw",
         {"Command"},
         1,
         0,
         0,
         u32Member("xReply", 1) + "," + textMember("strReplyTopic", "plant/answers/raw")},
    };
    // A 60000 ms period keeps cycles out of the way, so any plant/answers/read message comes from
    // the read request.
    config.publishes = {{60000,
                         {{"plant/state", {"Speed"}}},
                         textMember("strRequestTopic", "plant/read") + "," +
                             textMember("strResponseTopic", "plant/answers/read")}};
  });
  // plant/answers/# also matches plant/answers itself; allAnswers sees only the JSON set's reply
  // topic.
  Subscriber cloud(run.broker.port(), "plant/answers/#");
  Subscriber allAnswers(run.broker.port(), "plant/answers");
  Publisher publisher(run.broker.port());
  const size_t mark = run.service->mark();

  publisher.publish("plant/cmd/json", "{\"requestId\": \"r-17\", \"Speed\": 12.5, \"Level\": \"x\"}");
  const auto answer = allAnswers.waitFor("plant/answers", contains("r-17"));
  ASSERT_TRUE(answer) << run.service->dump(mark);
  const rapidjson::Document json = parse(answer->payload);
  EXPECT_STREQ(json["requestId"].GetString(), "r-17");
  EXPECT_STREQ(json["result"].GetString(), "partial");
  // "x" is a string for the SINT8 Level and is refused as wrongType, while Speed 12.5 is still
  // written, so the result is partial.
  EXPECT_EQ(refusals(json), std::vector<std::string>{"Level:wrongType"});
  EXPECT_EQ(run.server->get("APPL.Plant.Speed"), "12.5");
  // The request id is no variable member: no "no match" line for it.
  EXPECT_EQ(run.service->dump(mark).find("no match found for requestId"), std::string::npos);

  // Raw: written, then refused (not a UINT32 text) with the state of the refusal.
  publisher.publish("plant/cmd/raw", "42");
  ASSERT_TRUE(cloud.waitFor("plant/answers/raw", contains("\"written\""))) << run.service->dump(mark);
  EXPECT_EQ(run.server->get("APPL.Plant.Command"), "42");
  publisher.publish("plant/cmd/raw", "not a number");
  const auto refused = cloud.waitFor("plant/answers/raw", contains("\"refused\""));
  ASSERT_TRUE(refused) << run.service->dump(mark);
  // A raw refusal reports the state as a hex value in its text.
  EXPECT_NE(refused->payload.find("state: 0x"), std::string::npos) << refused->payload;

  // A read request (an empty payload: every set) answered on strResponseTopic.
  publisher.publish("plant/read", "");
  ASSERT_TRUE(cloud.waitFor("plant/answers/read", contains("{\"Speed\":12.5}"))) << run.service->dump(mark);
}

TEST(ClosedLoop, BurstOfRequestsIsAnsweredOnceEachWhilePublishingKeepsItsPeriod) {
  // 1000 requests alternate between 500 writes (even i) and 500 reads (odd i) against a 200 ms
  // publishing period.
  constexpr uint32_t kPeriodMs = 200;
  constexpr int kRequests = 1000;
  Running run([](ServiceConfig& config) {
    config.extraRootMembers = u32Member("uiProtocolVersion", 5);
    config.publishes = {
        {kPeriodMs, {{"plant/state", {"Count"}}}, textMember("strRequestTopic", "plant/cmd/read")}};
    config.subscribes = {{"plant/cmd/setpoints", {"Speed"}, 0, 0, 0, u32Member("xReply", 1)}};
  });
  Subscriber published(run.broker.port(), "plant/state");
  // Waits for the first publish so that the cycle is running before the burst starts.
  ASSERT_TRUE(published.waitFor("plant/state", [](const std::string&) { return true; }));
  // Read requests on plant/cmd/read are also answered to plant/cmd/answers, which falls under the
  // shared plant/cmd/ prefix.
  V5Requester cloud(run.broker.port(), {"plant/cmd/answers"});

  const auto start = Clock::now();
  // Writes and reads in turn.
  for (int i = 0; i < kRequests; ++i) {
    if (i % 2 == 0) {
      cloud.request("plant/cmd/setpoints", "{\"Speed\": " + std::to_string(i) + "}", "plant/cmd/answers",
                    "b" + std::to_string(i));
    } else {
      cloud.request("plant/cmd/read", "", "plant/cmd/answers", "b" + std::to_string(i));
    }
  }
  // This only proves at least 1000 answers; which ones and how often is checked below.
  ASSERT_TRUE(cloud.waitForCount(kRequests, kDefaultDeadline)) << cloud.answers().size() << " answers";
  const auto answered = Clock::now();
  // Publishing is judged over at least five periods from the burst's start; a late duplicate
  // answer would show up meanwhile.
  const size_t before = published.count("plant/state");
  // The result is not asserted; a missing cycle shows up instead in the gap check.
  published.waitForCount("plant/state", before + 5, kDefaultDeadline);
  const auto end = Clock::now();

  std::map<std::string, int> perCorrelation;
  // 1000 distinct correlations, each counted exactly once, means every request got exactly one
  // answer.
  for (const Answer& a : cloud.answers()) ++perCorrelation[a.correlation];
  EXPECT_EQ(perCorrelation.size(), static_cast<size_t>(kRequests));
  for (const auto& [correlation, count] : perCorrelation) EXPECT_EQ(count, 1) << correlation;

  // Publishing went on at its period while the burst was handled: no cycle missing (checked
  // loosely, no gap of three periods).
  std::vector<Clock::time_point> times;
  // Keeps publishes from one period before the burst to one period after the end: with a 200 ms
  // period, from start minus 200 ms.
  for (const Message& m : published.messages("plant/state"))
    if (m.at >= start - std::chrono::milliseconds(kPeriodMs) &&
        m.at <= end + std::chrono::milliseconds(kPeriodMs))
      times.push_back(m.at);
  ASSERT_GE(times.size(), 2u);
  Clock::duration longest{};
  // The largest step between consecutive kept timestamps must stay under 600 ms, which is three
  // periods.
  for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  std::printf(
      "burst of %d requests answered in %lld ms; %zu publishes from its start over %lld ms, longest gap "
      "%lld ms\n",
      kRequests, ms(answered - start), times.size(), ms(end - start), ms(longest));
  EXPECT_LT(ms(longest), 3 * kPeriodMs);
}

// A 3000 ms period leaves a wide window for the read request between two cycles.
TEST(ClosedLoop, ReadRequestAnswersCurrentValuesWithoutTakingTheChangeFromPublishing) {
  // An on-change set with a long period, so that a read request lands between two cycles.
  Running run([](ServiceConfig& config) {
    config.extraRootMembers = u32Member("uiProtocolVersion", 5);
    config.publishes = {
        {3000,
         {{"plant/state", {"Count", "Recipe"}, 0, 1, 0, u32Member("xRetain", 1)}, {"plant/raw", {"Mode"}, 1}},
         textMember("strRequestTopic", "plant/read") + "," + textMember("strTimestampMember", "ts")}};
    config.subscribes = {{"plant/cmd/setpoints", {"Speed"}, 1}};
  });
  // The first cycle's payload, retained: the change test has run once.
  Subscriber published(run.broker.port(), "plant/state");
  // Being retained, the first cycle's payload reaches this subscriber even if it connects after
  // that cycle.
  ASSERT_TRUE(published.waitFor("plant/state", contains("\"Count\":0"))) << run.service->dump();
  V5Requester cloud(run.broker.port(), {"plant/answers"});

  // Count changes between cycles; the read must report the new value 5 before any cycle has
  // published it.
  run.server->set("APPL.Plant.Count", "5");
  cloud.request("plant/read", "{\"topic\": \"plant/state\"}", "plant/answers", "read-1");
  const std::optional<Answer> answer = cloud.waitFor("read-1");
  ASSERT_TRUE(answer) << run.service->dump();
  const rapidjson::Document json = parse(answer->payload);
  ASSERT_TRUE(json.IsObject()) << answer->payload;
  EXPECT_EQ(json["Count"].GetUint(), 5u) << answer->payload;
  EXPECT_STREQ(json["Recipe"].GetString(), "default");
  EXPECT_TRUE(json.HasMember("ts")) << answer->payload;

  // The read left the change test alone: the next cycle still publishes the change.
  EXPECT_TRUE(published.waitFor("plant/state", contains("\"Count\":5"))) << run.service->dump();

  // Without a name, every set: one object by set topic (a raw set's payload as a string).
  cloud.request("plant/read", "", "plant/answers", "read-all");
  const std::optional<Answer> all = cloud.waitFor("read-all");
  ASSERT_TRUE(all) << run.service->dump();
  const rapidjson::Document both = parse(all->payload);
  ASSERT_TRUE(both.IsObject()) << all->payload;
  EXPECT_EQ(both["plant/state"]["Count"].GetUint(), 5u) << all->payload;
  EXPECT_STREQ(both["plant/raw"].GetString(), "1") << all->payload;

  // A request that names nothing known gets an error answer, not silence.
  cloud.request("plant/read", "{\"topic\": \"plant/nothing\"}", "plant/answers", "read-unknown");
  const std::optional<Answer> unknown = cloud.waitFor("read-unknown");
  ASSERT_TRUE(unknown) << run.service->dump();
  EXPECT_NE(unknown->payload.find("\"result\":\"error\""), std::string::npos) << unknown->payload;
  EXPECT_NE(unknown->payload.find("plant/nothing"), std::string::npos) << unknown->payload;
}

// Each case breaks one member of a minimal valid config and runs the service binary with --check
// against a variable server. The default publishes and subscribes each hold one entry, so breakIt
// can index [0]. "cloud/#/x" puts # before the last level and "cloud/a+" uses + inside a level;
// neither is a valid MQTT filter.
TEST(ClosedLoop, BadClosedLoopMembersAreNamedByTheConfigurationCheck) {
  struct Case {
    std::function<void(ServiceConfig&)> breakIt;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {[](ServiceConfig& c) { c.extraRootMembers = textMember("strReplyTopicFilter", "cloud/#/x"); },
       "Bad broker configuration: strReplyTopicFilter is not a topic filter"},
      {[](ServiceConfig& c) { c.extraRootMembers = textMember("strReplyTopicFilter", "cloud/a+"); },
       "Bad broker configuration: strReplyTopicFilter is not a topic filter"},
      {[](ServiceConfig& c) {
         c.subscribes[0].extraMembers =
             u32Member("xReply", 1) + "," + textMember("strReplyTopic", "answers/+");
       },
       "Bad variable-topic set: strReplyTopic must not contain the wildcards + or #."},
      {[](ServiceConfig& c) { c.publishes[0].extraMembers = textMember("strRequestTopic", "plant/read/#"); },
       "Bad publish configuration: strRequestTopic must not contain the wildcards + or #."},
      {[](ServiceConfig& c) {
         c.publishes[0].extraMembers =
             textMember("strRequestTopic", "plant/read") + "," + textMember("strResponseTopic", "a/#");
       },
       "Bad publish configuration: strResponseTopic must not contain the wildcards + or #."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    ServiceConfig config;
    config.plantMembers = kPlant;
    config.publishes = {{1000, {{"plant/state", {"Count"}}}}};
    config.subscribes = {{"plant/cmd", {"Speed"}}};
    c.breakIt(config);
    VariableServer server(config.treeJson());
    std::string output;
    // KALPAPI_SOCKET points the check at this case's variable server. The exit status is ignored
    // and only the output text is checked.
    runCommand({ZAL_SERVICE_PATH, "--check"}, &output, {{"KALPAPI_SOCKET", server.socket()}});
    EXPECT_NE(output.find(c.problem), std::string::npos) << output;
  }
}
