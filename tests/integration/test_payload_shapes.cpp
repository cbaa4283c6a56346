// Payload shapes end to end (strPayloadLayout, xQuality, uiBatchSamples, xGzip): every layout of
// a tree with nested arrays, checked and rebuilt by python3's json; a failing read and a stopped
// variable server give marked payloads, not silence; a batch of ordered samples; a gzip payload
// that python3's zlib inflates to the plain one; a template with a fault refused at start.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include "OutageSupport.h"

using namespace zaltest;

namespace {

// Builds one member of the tree configuration as JSON text, with type UINT32 and the value in
// decimal. Callers join several such members with ", ", and use it for flags set to 1 (xQuality,
// xGzip) as well as for counts.
std::string u32Member(const std::string& name, uint32_t value) {
  return "\"" + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
// The value goes through jsonString, so quotes inside a payload template stay escaped in the tree
// file rather than ending the string early.
std::string textMember(const std::string& name, const std::string& value) {
  return "\"" + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}

// A struct holding an array (from 1) of structs that hold arrays, a string with escapes and
// non-ASCII text, and a scalar at the top.
ServiceConfig shapesTree(int port) {
  ServiceConfig config;
  config.brokerPort = port;
  config.activate = 1;
  // Cells starts at index 1, and the second hist starts at index 3, which is why kRebuilt has
  // Cells[1], Cells[2], hist[3] and hist[4]. Count holds the largest 64-bit unsigned value, which
  // a double cannot hold exactly, so the expected text 18446744073709551615 shows it was written
  // as an integer without rounding.
  config.plantMembers = R"(
    "Line": {"type": "STRUCT", "members": {
      "Cells": {"type": "ARRAY", "lowerBound": 1, "elements": [
        {"type": "STRUCT", "members": {"t": {"type": "REAL", "value": 0.5}, "on": {"type": "BOOL", "value": 1},
          "hist": {"type": "ARRAY", "elementType": "SINT16", "values": [-1, 2]}}},
        {"type": "STRUCT", "members": {"t": {"type": "REAL", "value": -2.5}, "on": {"type": "BOOL", "value": 0},
          "hist": {"type": "ARRAY", "lowerBound": 3, "elementType": "SINT16", "values": [3, 4]}}}]},
      "Label": {"type": "STRING", "value": "a \"b\" \u00b0C"}}},
    "Count": {"type": "UINT64", "value": 18446744073709551615})";
  // Publishes are left empty here; each test adds the configurations it needs.
  return config;
}

// What every layout must give back, as python3 prints it: "<member path>\t<json value>".
const char* kRebuilt =
    "Count\t18446744073709551615\n"
    "Line.Cells[1].hist[0]\t-1\n"
    "Line.Cells[1].hist[1]\t2\n"
    "Line.Cells[1].on\ttrue\n"
    "Line.Cells[1].t\t0.5\n"
    "Line.Cells[2].hist[3]\t3\n"
    "Line.Cells[2].hist[4]\t4\n"
    "Line.Cells[2].on\tfalse\n"
    "Line.Cells[2].t\t-2.5\n"
    "Line.Label\t\"a \\\"b\\\" \xc2\xb0" "C\"\n";

// A consumer of each layout, in python3: strict UTF-8 and strict JSON (no NaN or Infinity), then
// the values by member path; "gunzip" inflates the payload and compares it with the file given.
const char* kConsumer = R"(import json, sys, zlib
def refuse(constant):
    raise ValueError("not JSON: " + constant)
layout, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if layout == "gunzip":
    same = zlib.decompress(data, 16 + 15) == open(sys.argv[3], "rb").read()
    print("same" if same else "differ")
    sys.exit(0)
doc = json.loads(data.decode("utf-8", "strict"), parse_constant=refuse)
out = {}
def tree(value, path):
    if isinstance(value, dict):
        for name, member in value.items():
            if name.startswith(("LowerBound_", "UpperBound_")):
                continue
            child = name if not path else path + "." + name
            if isinstance(member, list):
                first = value.get("LowerBound_" + name, 0)
                for i, element in enumerate(member):
                    tree(element, "%s[%d]" % (child, first + i))
            else:
                tree(member, child)
    else:
        out[path] = value
if layout == "tree":
    tree(doc, "")
elif layout == "flat":
    out = doc
elif layout == "samples":
    out = {s["name"]: s["value"] for s in doc}
elif layout == "template":
    assert doc["set"] == "ZAL_MQTT_publish:3.VariableTopicSet:0" and doc["client"] == "zal-it", doc
    out = {m["n"]: m["v"] for m in doc["m"]}
for name in sorted(out):
    print(name + "\t" + json.dumps(out[name], ensure_ascii=False))
)";

// The first of the two fixed paths that is executable wins. If neither is, the test fails with an
// exception instead of being skipped.
std::string python3() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(candidate, X_OK) == 0) return candidate;
  throw std::runtime_error("no python3 (scripts/install-deps --test installs it)");
}

// Runs the consumer on payload; its output (and exit status in *status).
std::string consume(const TempDir& dir, const std::string& layout, const std::string& payload, int* status,
                    const std::string& plain = "") {
  // All three files are rewritten on every call, so one TempDir can serve several layouts in turn.
  // plain is written even when empty, so the fifth argument always names an existing file,
  // although only the gunzip branch reads it.
  writeFile(dir.file("consumer.py"), kConsumer);
  writeFile(dir.file("payload"), payload);
  writeFile(dir.file("plain"), plain);
  std::string out;
  *status = runCommand({python3(), dir.file("consumer.py"), layout, dir.file("payload"), dir.file("plain")}, &out);
  return out;
}

// A predicate that accepts every payload, for waits where only the arrival of a message matters.
auto any() {
  return [](const std::string&) { return true; };
}
// The text is captured by value, so the predicate outlives its argument. The match is a plain
// substring search, so it depends on the exact spelling the service writes, with no space after
// the colon.
auto has(const std::string& text) {
  return [text](const std::string& payload) { return payload.find(text) != std::string::npos; };
}

// The Content Type and Payload Format Indicator (-1: absent) of the first message on topic, as
// an MQTT 5 subscriber sees them.
struct V5Properties {
  // Stays empty when the message carries no Content Type.
  std::string contentType;
  // A real indicator is a byte from 0 to 255, so -1 can only mean the property was absent.
  int formatIndicator = -1;
  // Tells a message without these properties apart from no message before the deadline.
  bool received = false;
};
// Acts as a one-shot MQTT 5 subscriber: it connects, subscribes at QoS 1, waits up to
// kStartDeadline for the first message and returns its properties. If the connect fails, it
// returns the defaults with received false.
V5Properties v5PropertiesOf(int port, const std::string& topic) {
  // This state is shared between the library's loop thread, which runs the callback, and the
  // caller, which waits on it. The mutex guards it.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    V5Properties properties;
  } state;
  // A null id with a clean session lets the library choose a client id. The address of state comes
  // back as the callback's self.
  mosquitto* client = mosquitto_new(nullptr, true, &state);
  // The version is sent in the CONNECT packet, so it must be set before mosquitto_connect. Under
  // MQTT 3.1.1 messages carry no properties at all.
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_message_v5_callback_set(
      client, [](mosquitto*, void* self, const mosquitto_message*, const mosquitto_property* props) {
        auto* st = static_cast<State*>(self);
        std::lock_guard<std::mutex> lock(st->mutex);
        // Only the first message counts, so a later message cannot overwrite what was recorded.
        if (st->properties.received) return;
        char* type = nullptr;
        // The library allocates the copy it returns in type; when the property is absent, type
        // stays null, and free(nullptr) does nothing.
        if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &type, false)) st->properties.contentType = type;
        free(type);
        uint8_t indicator = 0;
        if (mosquitto_property_read_byte(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &indicator, false))
          st->properties.formatIndicator = indicator;
        // This is set even when neither property was present, so absence is still reported as a
        // received message.
        st->properties.received = true;
        st->changed.notify_all();
      });
  // The subscribe goes out on the socket that is already connected. loop_start then starts the
  // thread that reads messages and runs the callback.
  if (mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
    mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    mosquitto_loop_start(client);
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate covers a message that arrived before the wait began, as well as spurious
    // wakeups.
    state.changed.wait_for(lock, kStartDeadline, [&] { return state.properties.received; });
    // The lock is released before stopping because the loop thread takes the same mutex in the
    // callback. Holding it while loop_stop waits for that thread could block both.
    lock.unlock();
    mosquitto_disconnect(client);
    // Not forced: the disconnect above is what lets the loop thread end.
    mosquitto_loop_stop(client, false);
  }
  // Runs on the failed-connect path too, so the client is never leaked.
  mosquitto_destroy(client);
  // state lives on this stack frame, which is safe only because the loop thread has been stopped
  // before the return.
  return state.properties;
}

}  // namespace

TEST(PayloadShapes, EveryLayoutIsStrictJsonThatAConsumerRebuildsTheValuesFrom) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  // Each entry becomes one publish configuration in this order, so the template layout is index 3.
  // That is why the consumer expects the set name ZAL_MQTT_publish:3.VariableTopicSet:0.
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"tree", ""},
      {"flat", ""},
      {"samples", ""},
      {"template", textMember("strPayloadTemplate", "{\"set\":{set},\"client\":{client},\"m\":[{members}]}") +
                       ", " + textMember("strMemberTemplate", "{\"n\":{name},\"v\":{value},\"ts\":{ts}}")},
      {"topic-per-member", ""}};
  for (const auto& [layout, extra] : layouts) {
    // Each configuration uses a 200 ms cycle, the topic shapes/<layout>, the members Line and
    // Count, and strPayloadLayout plus any template members.
    config.publishes.push_back({200,
                                {{"shapes/" + layout, {"Line", "Count"}}},
                                textMember("strPayloadLayout", layout) + (extra.empty() ? "" : ", " + extra)});
  }
  // The tree is built only after all publishes have been pushed.
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "shapes/#");
  Service service(server);
  TempDir dir;

  for (const auto& [layout, extra] : layouts) {
    // Labels any failure inside this iteration with its layout.
    SCOPED_TRACE(layout);
    // This layout sends one raw value per message rather than a JSON document, so the values are
    // checked directly instead of through the consumer. hist[4] is the second element of the hist
    // that starts at 3.
    if (layout == "topic-per-member") {
      // One raw value per member path; a string as its text.
      const auto label = subscriber.waitFor("shapes/topic-per-member/Line.Label", any(), 0, kStartDeadline);
      ASSERT_TRUE(label) << service.dump();
      EXPECT_EQ(label->payload, "a \"b\" \xc2\xb0" "C");
      const auto hist = subscriber.waitFor("shapes/topic-per-member/Line.Cells[2].hist[4]", any());
      ASSERT_TRUE(hist);
      EXPECT_EQ(hist->payload, "4");
      const auto count = subscriber.waitFor("shapes/topic-per-member/Count", any());
      ASSERT_TRUE(count);
      EXPECT_EQ(count->payload, "18446744073709551615");
      continue;
    }
    const auto message = subscriber.waitFor("shapes/" + layout, any(), 0, kStartDeadline);
    ASSERT_TRUE(message) << service.dump();
    int status = -1;
    // Exit status 0 means strict parsing succeeded. The output must equal kRebuilt byte for byte:
    // paths sorted, values in json.dumps form, and no ASCII escaping.
    const std::string rebuilt = consume(dir, layout, message->payload, &status);
    EXPECT_EQ(status, 0) << rebuilt << "\n" << message->payload;
    EXPECT_EQ(rebuilt, kRebuilt) << message->payload;
  }
}

TEST(PayloadShapes, FailingReadsAndAStoppedServerGiveMarkedPayloadsNotSilence) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  // One 100 ms configuration with two sets: a cyclic one with Line and Count, and one the test
  // treats as publishing on change, with only Count. xQuality adds the quality fields.
  config.publishes = {{100,
                       {{"shapes/cyclic", {"Line", "Count"}}, {"shapes/onchange", {"Count"}, 0, 1}},
                       u32Member("xQuality", 1)}};
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "shapes/#");
  Service service(server);

  const auto good = subscriber.waitFor("shapes/cyclic", has("\"quality\":\"good\""), 0, kStartDeadline);
  ASSERT_TRUE(good) << service.dump();
  // A good payload carries no qualityReason member.
  EXPECT_EQ(good->payload.find("qualityReason"), std::string::npos) << good->payload;
  ASSERT_TRUE(subscriber.waitFor("shapes/onchange", has("\"quality\":\"good\"")));

  // A fault on one read: the set still comes, with the last value read and the reason; the
  // on-change set publishes the news although the value did not change.
  size_t cyclic = subscriber.count("shapes/cyclic");
  // The counts taken here are passed to waitFor as the start, so only messages after the fault
  // injection can satisfy it. The same is done before the clear and before the stop.
  size_t onChange = subscriber.count("shapes/onchange");
  // Asks the variable server to fail reads of Count with the given code; 0 means the command
  // succeeded.
  ASSERT_EQ(server.kalpvar({"fault", "APPL.Plant.Count", "read", "0x81000501"}), 0);
  const auto bad = subscriber.waitFor("shapes/cyclic", has("\"quality\":\"bad\""), cyclic);
  ASSERT_TRUE(bad) << service.dump();
  // Count still carries the value read before the fault, and the reason names the member and
  // includes the code.
  EXPECT_NE(bad->payload.find("\"Count\":18446744073709551615"), std::string::npos) << bad->payload;
  EXPECT_NE(bad->payload.find("\"qualityReason\":\"Count: "), std::string::npos) << bad->payload;
  EXPECT_NE(bad->payload.find("81000501"), std::string::npos) << bad->payload;
  EXPECT_NE(bad->payload.find("\"Line\":{"), std::string::npos) << bad->payload;
  // The on-change set must publish even though Count's value is unchanged, because only its
  // quality changed.
  ASSERT_TRUE(subscriber.waitFor("shapes/onchange", has("\"quality\":\"bad\""), onChange)) << service.dump();

  // Cleared: good again, on both.
  cyclic = subscriber.count("shapes/cyclic");
  onChange = subscriber.count("shapes/onchange");
  ASSERT_EQ(server.kalpvar({"fault", "APPL.Plant.Count", "read", "clear"}), 0);
  ASSERT_TRUE(subscriber.waitFor("shapes/cyclic", has("\"quality\":\"good\""), cyclic)) << service.dump();
  ASSERT_TRUE(subscriber.waitFor("shapes/onchange", has("\"quality\":\"good\""), onChange)) << service.dump();

  // The variable server stops: stale, with the values last read.
  cyclic = subscriber.count("shapes/cyclic");
  // With the whole server gone the quality is stale rather than bad, and the payload still holds
  // the last values read.
  server.process().stop();
  const auto stale = subscriber.waitFor("shapes/cyclic", has("\"quality\":\"stale\""), cyclic);
  ASSERT_TRUE(stale) << service.dump();
  EXPECT_NE(stale->payload.find("\"Count\":18446744073709551615"), std::string::npos) << stale->payload;
}

TEST(PayloadShapes, BatchOfTenSamplesInOneMessageWithOrderedTimes) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  // A 30 ms cycle with 10 samples a batch gives about one message every 300 ms.
  config.publishes = {{30, {{"shapes/batch", {"Count"}}}, u32Member("uiBatchSamples", 10)}};
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "shapes/#");
  Service service(server);

  const auto batch = subscriber.waitFor("shapes/batch", any(), 0, kStartDeadline);
  ASSERT_TRUE(batch) << service.dump();
  rapidjson::Document document;
  document.Parse(batch->payload.c_str());
  ASSERT_TRUE(document.IsArray()) << batch->payload;
  ASSERT_EQ(document.Size(), 10u) << batch->payload;
  std::string previous;
  for (const rapidjson::Value& sample : document.GetArray()) {
    ASSERT_TRUE(sample["ts"].IsString()) << batch->payload;
    const std::string ts = sample["ts"].GetString();
    // Comparing strings works only because the timestamps share one fixed-width UTC form. The
    // strict comparison means no two samples share a time, and the empty initial value sorts
    // before any of them.
    EXPECT_GT(ts, previous) << batch->payload;  // RFC 3339 UTC texts order as their times
    previous = ts;
    // Count never changes, so every sample must carry its exact largest value.
    EXPECT_EQ(sample["payload"]["Count"].GetUint64(), 18446744073709551615u);
  }
}

TEST(PayloadShapes, BatchesSampledWhileTheBrokerIsAwayArriveAsKeptPayloads) {
  TempDir sessions;
  const int port = freePort();
  auto broker = std::make_unique<BrokerOnPort>(port, sessions.path());
  ServiceConfig config = shapesTree(port);
  // Tick advances every 100 ms and serves as the plant's own clock for timing the outage.
  config.plantMembers +=
      ", \"Tick\": {\"type\": \"UINT32\", \"value\": 0, \"simulate\": {\"kind\": \"counter\", \"periodMs\": 100}}";
  // A short keep-alive, so the loss is noticed soon after the broker stops.
  config.keepAlive = 5;
  config.publishes = {{100,
                       {{"plant/batch", {"Count"}}},
                       u32Member("uiBatchSamples", 5) + ", " + u32Member("uiOfflineBufferKB", 64)}};
  VariableServer server(config.treeJson());
  SessionSubscriber subscriber(port);
  Service service(server);
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
  // The first batch proves the path works before the broker is taken away.
  ASSERT_TRUE(pollUntil([&] { return !subscriber.payloads("plant/batch").empty(); }, kStartDeadline, 50ms))
      << service.dump();

  const size_t mark = service.mark();
  const auto lostAt = std::chrono::system_clock::now();
  // The broker stops, but its session directory stays, so the restarted broker keeps the
  // subscriber's session.
  broker.reset();
  ASSERT_TRUE(service.waitFor("EntryConnectionLost", mark)) << service.dump(mark);
  // The outage lasts 20 ticks of the plant's own counter (about 2 s), sampled by the offline buffer.
  const auto tick = [&] { return std::stoll(server.get("APPL.Plant.Tick").value_or("0")); };
  const long long atLoss = tick();
  ASSERT_TRUE(pollUntil([&] { return tick() >= atLoss + 20; }, 60s, 50ms));
  broker = std::make_unique<BrokerOnPort>(port, sessions.path());
  const auto backAt = std::chrono::system_clock::now();
  ASSERT_TRUE(service.waitFor("state: Connected", mark, 60s)) << service.dump(mark);

  // Every message is one whole batch; the samples of the outage come as kept batches, and the
  // sample times never go back (a byte-for-byte repeat is the MQTT library's own resend).
  size_t duringOutage = 0;
  ASSERT_TRUE(pollUntil(
      [&] {
        // Recounted from zero on each poll, because the list of payloads grows between polls. Ten
        // samples means at least two batches of 5 from the outage.
        duringOutage = 0;
        for (const std::string& p : subscriber.payloads("plant/batch")) {
          rapidjson::Document d;
          d.Parse(p.c_str());
          if (!d.IsArray()) continue;
          for (const rapidjson::Value& sample : d.GetArray()) {
            // sampleTimeOf reads the SampleTime member, so each batch ts is wrapped in a
            // one-member object to reuse it.
            const auto time = sampleTimeOf("{\"SampleTime\":\"" + std::string(sample["ts"].GetString()) + "\"}");
            if (time && *time > lostAt && *time < backAt) ++duringOutage;
          }
        }
        return duringOutage >= 10;
      },
      60s, 100ms))
      << service.dump(mark);
  std::string previousPayload, previousTs;
  for (const std::string& p : subscriber.payloads("plant/batch")) {
    rapidjson::Document d;
    d.Parse(p.c_str());
    ASSERT_TRUE(d.IsArray()) << p;
    // Every message, kept or live, holds exactly 5 samples, so buffering neither splits nor merges
    // batches.
    EXPECT_EQ(d.Size(), 5u) << p;
    // Only a payload identical to the one just before it is skipped, as the library's own resend;
    // any other repeat would fail the time order below.
    if (p == previousPayload) continue;
    for (const rapidjson::Value& sample : d.GetArray()) {
      EXPECT_GT(std::string(sample["ts"].GetString()), previousTs) << p;
      previousTs = sample["ts"].GetString();
    }
    previousPayload = p;
  }
  EXPECT_TRUE(service.waitFor("Offline buffer of ZAL_MQTT_publish:0", mark)) << service.dump(mark);
}

TEST(PayloadShapes, GzipPayloadInflatesToThePlainOneAndIsCounted) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  // Both configurations have the same members, so the plain payload is the reference for the
  // inflated gzip one.
  config.publishes = {{100, {{"shapes/plain", {"Line", "Count"}}}},
                      {100, {{"shapes/gzip", {"Line", "Count"}}}, u32Member("xGzip", 1)}};
  // Status messages every second under shapes/status, with the statistics on shapes/status/stats.
  config.extraRootMembers = textMember("strStatusTopic", "shapes/status") + ",\n" + u32Member("uiStatusPeriodS", 1);
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "shapes/#");
  Service service(server);
  TempDir dir;

  const auto plain = subscriber.waitFor("shapes/plain", any(), 0, kStartDeadline);
  const auto gzip = subscriber.waitFor("shapes/gzip", any(), 0, kStartDeadline);
  ASSERT_TRUE(plain && gzip) << service.dump();
  int status = -1;
  // "same\n" because print adds a newline; "differ" would mean the inflated bytes do not match the
  // plain payload.
  EXPECT_EQ(consume(dir, "gunzip", gzip->payload, &status, plain->payload), "same\n");
  EXPECT_EQ(status, 0);

  // The statistics message counts the bytes before and after compression.
  const auto stats = subscriber.waitFor("shapes/status/stats", has("\"gzipBytesIn\":"), 0, kStartDeadline);
  ASSERT_TRUE(stats) << service.dump();
  rapidjson::Document document;
  document.Parse(stats->payload.c_str());
  ASSERT_TRUE(document.IsObject()) << stats->payload;
  // Counted over every compressed message since start, so bytes in is at least one plain payload's
  // size.
  EXPECT_GE(document["gzipBytesIn"].GetUint64(), plain->payload.size()) << stats->payload;
  EXPECT_GT(document["gzipBytesOut"].GetUint64(), 0u) << stats->payload;
}

TEST(PayloadShapes, GzipPayloadIsMarkedByItsContentTypeUnderMqtt5) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  config.extraRootMembers = u32Member("uiProtocolVersion", 5);
  config.publishes = {{100, {{"shapes/gzip", {"Count"}}}, u32Member("xGzip", 1)}};
  VariableServer server(config.treeJson());
  Service service(server);
  // The subscription is made only after the service is connected; the first message after it is
  // the one inspected.
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
  const V5Properties properties = v5PropertiesOf(broker.port(), "shapes/gzip");
  ASSERT_TRUE(properties.received) << service.dump();
  EXPECT_EQ(properties.contentType, "application/json+gzip");
  // The payload is binary, so the UTF-8 indicator must be absent.
  EXPECT_EQ(properties.formatIndicator, -1);  // binary: no UTF-8 indicator
}

TEST(PayloadShapes, TemplateWithAFaultIsRefusedAtStartNamingItsPosition) {
  Broker broker;
  ServiceConfig config = shapesTree(broker.port());
  // {valeu} is no known placeholder. In {"v":{valeu}} the brace that opens it is character 5,
  // counting from 0, which is the position the log line must name.
  config.publishes = {{100,
                       {{"shapes/template", {"Count"}}},
                       textMember("strPayloadLayout", "template") + ", " +
                           textMember("strPayloadTemplate", "[{members}]") + ", " +
                           textMember("strMemberTemplate", "{\"v\":{valeu}}")},
                      {100, {{"shapes/tree", {"Count"}}}}};
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "shapes/#");
  Service service(server);

  // The other configuration runs; the bad one is named with the position of its fault.
  ASSERT_TRUE(subscriber.waitFor("shapes/tree", any(), 0, kStartDeadline)) << service.dump();
  EXPECT_GE(service.log().count("strMemberTemplate has the unknown placeholder {valeu} at position 5"), 1u)
      << service.dump();
  // Checked after shapes/tree has arrived, so the refused configuration had time to publish had it
  // run.
  EXPECT_EQ(subscriber.count("shapes/template"), 0u);
}
