// Tests of the cloud broker parts: shared-access signature tokens checked against an independent
// computation (python3's hmac, base64 and urllib.parse, following the published token format),
// the key's decoding, the configuration members, and the broker profiles' topic and size rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrokerProfile.h"
#include "KalpInproc.h"
#include "SasToken.h"
#include "Trace.h"
#include "TraceLines.h"
#include "ZAL_MQTT_item.h"
#include "ZAL_MQTT_publish.h"

namespace {

// The token as the published format builds it, written without the service's code.
const char* const kIndependentToken = R"(import base64, hashlib, hmac, sys, urllib.parse
key, uri, expiry, name = sys.argv[1:5]
to_sign = urllib.parse.quote_plus(uri) + "\n" + expiry
sig = base64.b64encode(hmac.new(base64.b64decode(key, validate=True), to_sign.encode(), hashlib.sha256).digest())
fields = {"sr": uri, "sig": sig, "se": expiry}
if name:
    fields["skn"] = name
print("SharedAccessSignature " + urllib.parse.urlencode(fields))
)";

// Tries the two usual absolute paths first. Otherwise it falls back to the bare name, which works
// because popen runs the command through the shell.
std::string python3() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "python3";  // found through PATH by the shell
}

// Runs the Python script on the four inputs and returns what it printed, without trailing
// newlines. If python3 cannot run, the result is empty or an error text; the caller's prefix check
// catches that rather than a token comparison.
std::string independentToken(const std::string& key, const std::string& uri, int64_t expiry,
                             const std::string& name) {
  char scriptPath[] = "/tmp/zal-sas-XXXXXX";
  // mkstemp makes a unique, empty file, so concurrent test runs do not overwrite each other's
  // script; the descriptor is only needed to reserve the name.
  const int fd = mkstemp(scriptPath);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  // The temporary ofstream is flushed and closed at the end of this statement, so the script is
  // complete on disk before popen starts python3.
  std::ofstream(scriptPath) << kIndependentToken;
  // The inputs of the table hold no single quote.
  const std::string command = python3() + " " + scriptPath + " '" + key + "' '" + uri + "' " +
                              std::to_string(expiry) + " '" + name + "'";
  // Each argument sits in single quotes so spaces, '&' and '?' in the URI reach Python as one
  // argument. When popen fails, the loop below is skipped and the result stays empty.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  // The script is removed only after pclose has waited for python3, so the interpreter never finds
  // it missing.
  std::remove(scriptPath);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SasToken, EqualsTheIndependentComputation) {
  struct Case {
    std::string key, uri;
    int64_t expiry;
    std::string keyName;
  };
  const std::vector<Case> cases = {
      {"c2VjcmV0LWtleS1mb3ItdGVzdHM=", "myhub.example.net/devices/dev-1", 1700000000, ""},
      // Every kind of byte the encoding treats apart: space, reserved characters, UTF-8.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "hub.example.net/devices/dev 1/\xc3\xa4?x=y&z~_.-+%",
       4102444800, "device owner"},
      {"YQ==", "h/devices/d", 1, "iothubowner"},
  };
  for (const Case& c : cases) {
    // Python decodes the key text itself, so both sides sign with the same bytes only if
    // decodeBase64 agrees with Python's strict decoder.
    const std::optional<std::vector<unsigned char>> key = cloud::decodeBase64(c.key);
    ASSERT_TRUE(key) << c.key;
    const std::string expected = independentToken(c.key, c.uri, c.expiry, c.keyName);
    // A prefix check via rfind at position 0: a missing interpreter then fails with a clear
    // message instead of a confusing token mismatch.
    ASSERT_EQ(expected.rfind("SharedAccessSignature sr=", 0), 0u) << "python3 did not run: " << expected;
    EXPECT_EQ(cloud::sasToken(*key, c.uri, c.expiry, c.keyName), expected) << c.uri;
  }
}

// The table pins the decoder's rules. Empty input is refused, as is a length that is not a
// multiple of four ("YWJ"). A space inside ("YW Jj") and the URL-safe characters '-' and '_' are
// refused. '=' is accepted only as one or two trailing pads: "YQ=a", "Y===" and "====" all fail.
TEST(SasToken, KeyIsStrictBase64) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"YWJj", std::string("abc")}, {"YWI=", std::string("ab")},  {"YQ==", std::string("a")},
      {"", std::nullopt},           {"YWJ", std::nullopt},        {"YW Jj", std::nullopt},
      {"YQ=a", std::nullopt},       {"Y===", std::nullopt},       {"YW-_", std::nullopt},
      {"====", std::nullopt},       {"not a key!", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    const std::optional<std::vector<unsigned char>> decoded = cloud::decodeBase64(text);
    // ASSERT stops before a decoded value that is absent would be dereferenced below.
    ASSERT_EQ(decoded.has_value(), bytes.has_value()) << "\"" << text << "\"";
    if (bytes) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *bytes) << text;
    }
  }
}

// ---- configuration members ------------------------------------------------------------------

const std::string kRoot = "SYS.CAT.Application.ZAL_Cloud:0.ZAL_MQTT:0";

// u32 and str return one JSON member such as "BrokerPort": {"type": "UINT32", "value": 8883}. str
// puts the value in quotes without escaping, so values must hold no quote or backslash.
std::string u32(const char* name, uint32_t value) {
  return std::string("\"") + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
std::string str(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": {\"type\": \"STRING\", \"value\": \"" + value + "\"}";
}

// A valid root with one publish configuration, and extra root members.
void loadRoot(const std::string& extra) {
  // The minimal root the item accepts: connection members plus one publish configuration that
  // sends Counter on topic "out" every 100 ms.
  std::string root =
      str("ApplicationName", "App") + "," + str("strClientID", "dev-1") + "," + u32("xConnectedToBroker", 0) +
      "," + u32("xErrorRetry", 0) + "," + str("BrokerURL", "hub.example.net") + "," +
      u32("BrokerPort", 8883) + "," + u32("keepAliveTime", 10) + "," + u32("xCleanSession", 1) + "," +
      u32("xUseUserAuthentication", 0) + "," + u32("xActivateConnection", 0) + "," + u32("uiTraceLevel", 3) +
      ",\"ZAL_MQTT_publish:0\": {\"type\": \"STRUCT\", \"members\": {" + u32("uiPublishPeriodms", 100) +
      ", \"VariableTopicSet:0\": {\"type\": \"STRUCT\", \"members\": {" + str("topic", "out") + "," +
      str("variable:0", "Counter") + "}}}}";
  // The comma is added only for a non-empty extra, since a trailing comma would make the JSON
  // invalid.
  if (!extra.empty()) root += "," + extra;
  // The tree holds the application variable Counter, which the publish configuration names, and
  // the root struct under kRoot.
  kalpinproc::loadTree(
      R"({"deviceState": 300, "variables": {"APPL.App.Counter": {"type": "UINT32", "value": 1},
    ")" +
      kRoot + R"(": {"type": "STRUCT", "members": {)" + root + "}}}}");
}

// Builds the root at trace level 3; the exception text ("" when it built) and the trace.
std::string build(const std::string& extra, std::shared_ptr<ZAL_MQTT_item>* item, std::string* trace) {
  // Trace level 3 is set only while the item is built, then reset to 0, so later tests print
  // nothing. Only runtime_error is caught; on it, *item stays as it was.
  loadRoot(extra);
  setTraceLevel(3);
  testing::internal::CaptureStderr();
  std::string error;
  try {
    *item = std::make_shared<ZAL_MQTT_item>(kRoot);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  *trace = testing::internal::GetCapturedStderr();
  setTraceLevel(0);
  return error;
}

TEST(CloudConfiguration, MembersAreReadAndBadOnesAreConfigurationErrors) {
  const std::string key = "c2VjcmV0LWtleS1mb3ItdGVzdHM=";
  struct Case {
    std::string extra, error;
  };
  const std::vector<Case> cases = {
      {str("strSasKey", ""), "Bad broker configuration: strSasKey is empty."},
      {str("strSasKey", "not base64!"), "Bad broker configuration: strSasKey is not base64."},
      {str("strSasKey", key) + "," + u32("uiSasTokenLifetimeS", 0),
       "Bad broker configuration: uiSasTokenLifetimeS is zero."},
      {str("strBrokerProfile", "mosquitto"),
       "Bad broker configuration: strBrokerProfile is none of generic, azure-iot-hub and aws-iot-core."},
  };
  // Each bad member must produce exactly its message.
  for (const Case& c : cases) {
    std::shared_ptr<ZAL_MQTT_item> item;
    std::string trace;
    EXPECT_EQ(build(c.extra, &item, &trace), c.error) << c.extra;
  }

  // Absent: no token, the generic profile.
  std::shared_ptr<ZAL_MQTT_item> item;
  std::string trace;
  ASSERT_EQ(build("", &item, &trace), "");
  // Without strSasKey no token is used, and without strBrokerProfile the generic profile applies.
  EXPECT_FALSE(item->getUseSasToken());
  EXPECT_TRUE(item->getBrokerProfile().isGeneric());

  // Present: the defaults, and neither the key nor its bytes anywhere in the trace.
  ASSERT_EQ(build(str("strSasKey", key) + "," + str("strBrokerProfile", "azure-iot-hub"), &item, &trace), "");
  EXPECT_TRUE(item->getUseSasToken());
  // The resource URI is built from BrokerURL and strClientID: "hub.example.net" and "dev-1" give
  // "hub.example.net/devices/dev-1". The lifetime defaults to 3600 s when uiSasTokenLifetimeS is
  // absent.
  EXPECT_EQ(item->getSasResourceUri(), "hub.example.net/devices/dev-1");
  EXPECT_EQ(item->getSasTokenLifetimeS(), 3600u);
  EXPECT_EQ(item->getBrokerProfile().name(), "azure-iot-hub");
  EXPECT_EQ(std::string(item->getSasKey().begin(), item->getSasKey().end()), "secret-key-for-tests");
  // A non-empty trace proves the capture worked, so the two absence checks below cannot pass
  // merely because nothing was recorded.
  EXPECT_FALSE(traceBodies(trace).empty());
  EXPECT_EQ(trace.find(key), std::string::npos) << trace;
  EXPECT_EQ(trace.find("secret-key-for-tests"), std::string::npos) << trace;
}

// ---- broker profiles -------------------------------------------------------------------------

TEST(BrokerProfile, TopicRulesAndPayloadLimits) {
  const auto token = cloud::BrokerProfile::byName("azure-iot-hub");
  const auto certificate = cloud::BrokerProfile::byName("aws-iot-core");
  // An empty name selects the generic profile. Names are matched exactly, so "Generic" is refused.
  const auto generic = cloud::BrokerProfile::byName("");
  ASSERT_TRUE(token && certificate && generic);
  EXPECT_FALSE(cloud::BrokerProfile::byName("Generic"));
  EXPECT_EQ(generic->name(), "generic");

  struct Case {
    const cloud::BrokerProfile& profile;
    bool publish;
    std::string topic;
    bool allowed;
  };
  // Eight slashes: the certificate profile refuses this many levels, the generic profile accepts
  // them.
  const std::string deep = "a/b/c/d/e/f/g/h/i";  // 8 slashes
  // The token profile allows publishing only under this device's events topic, with or without a
  // trailing slash or properties, and subscribing only to its own devicebound or $iothub topics.
  // The certificate profile refuses $SYS and filters longer than 256 characters, but accepts $aws
  // topics.
  const std::vector<Case> cases = {
      {*token, true, "devices/dev-1/messages/events/", true},
      {*token, true, "devices/dev-1/messages/events/kind=counter", true},
      {*token, true, "devices/dev-1/messages/events", true},
      {*token, true, "devices/dev-2/messages/events/", false},  // another device's topic
      {*token, true, "plant/values", false},
      {*token, false, "devices/dev-1/messages/devicebound/#", true},
      {*token, false, "$iothub/methods/POST/#", true},
      {*token, false, "plant/#", false},
      {*certificate, true, "plant/values", true},
      {*certificate, true, "$SYS/x", false},
      {*certificate, true, "$aws/things/dev-1/shadow/update", true},
      {*certificate, true, deep, false},
      {*certificate, false, std::string(257, 'x'), false},
      {*certificate, false, std::string(256, 'x'), true},
      {*generic, true, deep, true},
  };
  for (const Case& c : cases) {
    // An empty problem text means the topic is allowed; otherwise the text explains the refusal
    // and is printed on failure.
    const std::string problem = c.publish ? c.profile.publishTopicProblem(c.topic, "dev-1")
                                          : c.profile.subscribeFilterProblem(c.topic, "dev-1");
    EXPECT_EQ(problem.empty(), c.allowed) << c.profile.name() << " " << c.topic << ": " << problem;
  }

  // The limits are inclusive: exactly 256 KiB passes for the token profile, one byte more fails.
  // The certificate profile fails above 128 KiB. The generic profile sets no limit, even at 1 GiB.
  EXPECT_FALSE(token->payloadTooLarge(256 * 1024));
  EXPECT_TRUE(token->payloadTooLarge(256 * 1024 + 1));
  EXPECT_TRUE(certificate->payloadTooLarge(128 * 1024 + 1));
  EXPECT_FALSE(generic->payloadTooLarge(size_t{1} << 30));
  // The user name joins host and device ID, followed by a fixed api-version query.
  EXPECT_EQ(cloud::tokenBrokerUserName("hub.example.net", "dev-1"),
            "hub.example.net/dev-1/?api-version=2021-04-12");
}

}  // namespace

namespace {

// The example trees of the two cloud brokers build, and nothing they configure is refused by
// their profile.
TEST(CloudExamples, BuildAndKeepTheirProfilesLimits) {
  for (const auto& [file, profileName] : std::vector<std::pair<std::string, std::string>>{
           {"cloud-token-broker.json", "azure-iot-hub"}, {"cloud-certificate-broker.json", "aws-iot-core"}}) {
    // ZAL_SOURCE_DIR is a compile definition naming the source tree that holds the shipped
    // examples.
    std::ifstream in(std::string(ZAL_SOURCE_DIR) + "/examples/" + file);
    ASSERT_TRUE(in) << file;
    std::ostringstream tree;
    tree << in.rdbuf();
    kalpinproc::loadTree(tree.str());
    std::shared_ptr<ZAL_MQTT_item> item;
    ASSERT_NO_THROW(item = std::make_shared<ZAL_MQTT_item>(kRoot)) << file;
    const cloud::BrokerProfile& profile = item->getBrokerProfile();
    EXPECT_EQ(profile.name(), profileName);
    // Only the token profile's example authenticates with a SAS token.
    EXPECT_EQ(item->getUseSasToken(), profileName == "azure-iot-hub") << file;
    for (const auto& publish : item->getPublishConfigurations()) {
      // Every publish configuration must stay within the profile's highest QoS and must not set
      // retain.
      EXPECT_LE(publish->getQoS(), profile.limits().highestQoS) << file;
      EXPECT_EQ(publish->getRetain(), 0u) << file;
      for (const auto& set : publish->getVariableTopicSets())
        EXPECT_EQ(profile.publishTopicProblem(set->getTopic(), item->getClientID()), "") << file;
    }
    // Subscribe filters are checked against the same profile with the item's own client ID, as the
    // device topic rules require.
    for (const auto& set : item->getSubscribeConfigurations())
      EXPECT_EQ(profile.subscribeFilterProblem(set->getTopic(), item->getClientID()), "") << file;
  }
}

}  // namespace
