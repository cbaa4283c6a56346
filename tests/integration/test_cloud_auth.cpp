// Cloud brokers without a cloud: token authentication against a real mosquitto behind a gate
// that admits only a current token, computed independently (python3's hmac, base64 and
// urllib.parse, following the published token format); renewal before expiry without a lost
// value; --check against each broker profile; a payload above a profile's limit refused locally.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "OutageSupport.h"

using namespace zaltest;

namespace {

// The broker's side of token authentication, in front of mosquitto: reads the CONNECT packet
// (MQTT 3.1.1), admits it only when the user name is the expected one and the password is the
// token this script computes for the expiry the token names, with that expiry still ahead and
// no further than the lifetime; then it forwards the connection both ways. Anything else gets a
// CONNACK "not authorised" and is closed. One line per decision on standard output.
const char* const kGate = R"(import base64, hashlib, hmac, socket, sys, threading, time, urllib.parse
port, target, key, uri, user, name, lifetime = sys.argv[1:8]
port, target, lifetime = int(port), int(target), int(lifetime)

def token(se):
    to_sign = urllib.parse.quote_plus(uri) + "\n" + str(se)
    sig = base64.b64encode(hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest())
    fields = {"sr": uri, "sig": sig, "se": str(se)}
    if name:
        fields["skn"] = name
    return "SharedAccessSignature " + urllib.parse.urlencode(fields)

def exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data

def packet(sock):
    head = exact(sock, 1)
    length, shift = 0, 0
    while True:
        b = exact(sock, 1)
        head += b
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            return head, exact(sock, length)

def field(body, at):
    n = int.from_bytes(body[at:at + 2], "big")
    return body[at + 2:at + 2 + n], at + 2 + n

def credentials(body):
    _, at = field(body, 0)
    flags = body[at + 1]
    at += 4
    _, at = field(body, at)
    if flags & 0x04:
        _, at = field(body, at)
        _, at = field(body, at)
    user_name = password = b""
    if flags & 0x80:
        user_name, at = field(body, at)
    if flags & 0x40:
        password, at = field(body, at)
    return user_name.decode(), password.decode()

def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client):
    try:
        head, body = packet(client)
        user_name, password = credentials(body)
        se = int(dict(urllib.parse.parse_qsl(password.split(" ", 1)[-1])).get("se", "0"))
        now = time.time()
        if user_name != user or password != token(se):
            print("refused: wrong user name or token", flush=True)
        elif not now < se <= now + lifetime + 2:
            print("refused: expiry %d outside (%d, %d]" % (se, now, now + lifetime + 2), flush=True)
        else:
            print("accepted se=%d at %.3f" % (se, time.time()), flush=True)
            upstream = socket.create_connection(("127.0.0.1", target))
            upstream.sendall(head + body)
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
            pump(client, upstream)
            print("closed at %.3f" % time.time(), flush=True)
            return
        client.sendall(b"\x20\x02\x00\x05")
    except (EOFError, OSError, ValueError):
        pass
    client.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
print("gate listening", flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";

std::string python3() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (access(candidate, X_OK) == 0) return candidate;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':'))
      if (access((folder + "/python3").c_str(), X_OK) == 0) return folder + "/python3";
  }
  throw std::runtime_error("no python3 (scripts/install-deps --test installs it)");
}

const std::string kKey = "c2VjcmV0LWtleS1mb3ItdGVzdHM=";  // "secret-key-for-tests"
const std::string kResource = "127.0.0.1/devices/dev-1";
const std::string kUser = "127.0.0.1/dev-1/?api-version=2021-04-12";

class Gate {
 public:
  Gate(int targetPort, uint32_t lifetimeS, const std::string& keyName) : port_(freePort()) {
    writeFile(dir_.file("gate.py"), kGate);
    process_ = std::make_unique<Process>(std::vector<std::string>{
        python3(), dir_.file("gate.py"), std::to_string(port_), std::to_string(targetPort), kKey, kResource,
        kUser, keyName, std::to_string(lifetimeS)});
    if (!process_->log().waitFor(contains("gate listening"), 0, kDefaultDeadline))
      throw std::runtime_error("the gate did not start:\n" + process_->log().dump());
  }
  int port() const { return port_; }
  const LineLog& log() const { return process_->log(); }
  // The expiries of the tokens admitted so far.
  std::set<long long> accepted() const {
    std::set<long long> expiries;
    std::istringstream lines(log().dump());
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("accepted se=");
      if (at != std::string::npos) expiries.insert(std::stoll(line.substr(at + 12)));
    }
    return expiries;
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// A counter the variable server advances every 300 ms; sampled every 50 ms on change, so that
// every value is published once even when a loaded machine holds a worker back for a while.
const char* const kCounter =
    "\"Counter\": {\"type\": \"UINT32\", \"value\": 0, \"simulate\": {\"kind\": \"counter\", \"periodMs\": "
    "300}}";

std::string text(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}
std::string u32(const char* name, uint32_t value) {
  return std::string("\"") + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}

// The counter published on change to plant/count, with an offline buffer and sample times, and
// token authentication with a lifetime of lifetimeS seconds.
ServiceConfig tokenConfig(int port, const std::string& key, uint32_t lifetimeS) {
  ServiceConfig config;
  config.clientId = "dev-1";
  config.brokerPort = port;
  config.plantMembers = kCounter;
  config.activate = 1;
  config.keepAlive = 5;
  config.publishes = {{50,
                       {{"plant/count", {"Counter"}, 0, 1, 0}},
                       text("strTimestampMember", "SampleTime") + ", " + u32("uiOfflineBufferKB", 64)}};
  config.extraRootMembers = text("strSasKey", key) + ",\n" + text("strSasResourceUri", kResource) + ",\n" +
                            u32("uiSasTokenLifetimeS", lifetimeS) + ",\n" + text("strSasKeyName", "device");
  return config;
}

// The expiry of each "SAS token ... valid until <s>." line of the service, in order.
std::vector<long long> tracedExpiries(const Service& service) {
  std::vector<long long> expiries;
  std::istringstream lines(service.dump());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("valid until ");
    if (line.find("SAS token ") != std::string::npos && at != std::string::npos)
      expiries.push_back(std::stoll(line.substr(at + 12)));
  }
  return expiries;
}

}  // namespace

TEST(CloudAuth, TokenRenewedBeforeItExpiresWithoutLosingAValue) {
  const int brokerPort = freePort();
  BrokerOnPort broker(brokerPort);
  const uint32_t lifetimeS = 5;  // renewed every 4 s
  Gate gate(brokerPort, lifetimeS, "device");
  SessionSubscriber subscriber(brokerPort);
  VariableServer server(tokenConfig(gate.port(), kKey, lifetimeS).treeJson());
  Service service(server);
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump() << gate.log().dump();

  // Three renewals, each a reconnection the gate admitted with a token it computed itself.
  ASSERT_TRUE(pollUntil([&] { return gate.accepted().size() >= 4; }, 60s, 100ms))
      << service.dump() << gate.log().dump();
  const long long last = counterNow(server);
  ASSERT_TRUE(subscriber.waitFor("plant/count", counterAtLeast(last + 3))) << service.dump();

  const std::vector<long long> traced = tracedExpiries(service);
  const std::set<long long> accepted = gate.accepted();
  for (long long expiry : accepted)
    EXPECT_NE(std::find(traced.begin(), traced.end(), expiry), traced.end()) << expiry;
  EXPECT_EQ(service.log().count("SAS token made, valid until "), 1u);
  EXPECT_GE(service.log().count("SAS token renewed, valid until "), 3u);
  EXPECT_EQ(service.log().count("SAS token due for renewal: reconnecting to the broker with a new token."),
            service.log().count("SAS token renewed, valid until "));
  EXPECT_EQ(gate.log().dump().find("refused"), std::string::npos) << gate.log().dump();
  // How long a renewal keeps the device away from the broker: from the end of one connection
  // to the gate's admission of the next (reported, not judged).
  {
    std::istringstream lines(gate.log().dump());
    std::string line;
    double closedAt = 0, longest = 0;
    while (std::getline(lines, line)) {
      const size_t at = line.find(" at ");
      if (at == std::string::npos) continue;
      const double when = std::stod(line.substr(at + 4));
      if (line.rfind("closed", 0) == 0) closedAt = when;
      if (line.rfind("accepted", 0) == 0 && closedAt != 0) longest = std::max(longest, when - closedAt);
    }
    RecordProperty("longestRenewalGapMs", std::to_string(static_cast<long>(longest * 1000)));
    std::printf("longest gap between two connections of a renewal: %.0f ms\n", longest * 1000);
  }
  // A renewal is no outage, and the token is never traced.
  EXPECT_EQ(service.log().count("connection to the broker lost"), 0u) << service.dump();
  EXPECT_EQ(service.dump().find("SharedAccessSignature"), std::string::npos);
  EXPECT_EQ(service.dump().find(kKey), std::string::npos);

  // Every value once and in order across the renewals; a repeat is only the MQTT library's
  // retransmission of the very same payload.
  std::map<long long, std::string> seen;
  std::vector<long long> values;
  for (const std::string& p : subscriber.payloads("plant/count")) {
    const auto earlier = seen.find(counterOf(p));
    if (earlier != seen.end()) {
      EXPECT_EQ(p, earlier->second) << "a value published twice";
      continue;
    }
    seen.emplace(counterOf(p), p);
    values.push_back(counterOf(p));
  }
  ASSERT_GE(values.size(), 12u);
  std::string gaps;
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] != values[i - 1] + 1)
      gaps += std::to_string(values[i - 1]) + "->" + std::to_string(values[i]) + " ";
  EXPECT_EQ(gaps, "") << service.dump();
}

TEST(CloudAuth, WrongKeyIsRefusedByTheGate) {
  const int brokerPort = freePort();
  BrokerOnPort broker(brokerPort);
  Gate gate(brokerPort, 60, "device");
  // Valid base64, but not the device's key.
  VariableServer server(tokenConfig(gate.port(), "b3RoZXIta2V5", 60).treeJson());
  Service service(server);
  ASSERT_TRUE(service.waitFor("Error: the broker refused the connection: not authorised.", 0, kStartDeadline))
      << service.dump() << gate.log().dump();
  EXPECT_TRUE(gate.log().waitFor(contains("refused: wrong user name or token"), 0, kDefaultDeadline));
}

namespace {

struct ProfileCase {
  const char* name;
  std::string profile;
  std::function<void(ServiceConfig&)> configure;
  std::vector<std::string> warnings;  // "<path>: <message>" lines the check must list
};
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

std::vector<ProfileCase> profileCases() {
  const std::string root = kRoot;
  const std::string set = root + ".ZAL_MQTT_publish:0.VariableTopicSet:0";
  const std::string tail = "; the broker refuses it (it closes the connection or drops the message).";
  return {
      {"TokenBroker",
       "azure-iot-hub",
       [](ServiceConfig& c) {
         c.publishes[0].sets[0].extraMembers = u32("uiQoS", 2) + ", " + u32("xRetain", 1);
         c.subscribes = {{"plant/in", {"Counter"}}};
       },
       {set + ": broker profile azure-iot-hub: QoS 2 is above the highest QoS 1" + tail,
        set + ": broker profile azure-iot-hub: retained messages are not supported" + tail,
        set +
            ": broker profile azure-iot-hub: topic \"plant/count\": the broker takes messages of this device "
            "only on topics that begin with \"devices/dev-1/messages/events/\"" +
            tail,
        root +
            ".ZAL_MQTT_subscribe:0: broker profile azure-iot-hub: topic \"plant/in\": the broker lets this "
            "device subscribe only to filters that begin with \"devices/dev-1/messages/devicebound/\"" +
            tail}},
      {"CertificateBroker",
       "aws-iot-core",
       [](ServiceConfig& c) {
         c.publishes[0].sets[0].topic = "a/b/c/d/e/f/g/h/i";
         c.publishes[0].sets[0].extraMembers = u32("uiQoS", 2);
       },
       {set + ": broker profile aws-iot-core: QoS 2 is above the highest QoS 1" + tail,
        set +
            ": broker profile aws-iot-core: topic \"a/b/c/d/e/f/g/h/i\": the topic has 8 slashes, more than "
            "the 7 the broker takes" +
            tail}},
  };
}

class CheckAgainstProfile : public ::testing::TestWithParam<ProfileCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Profile, CheckAgainstProfile, ::testing::ValuesIn(profileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CheckAgainstProfile, ListsEveryRefusedFeatureAndNeverTheKey) {
  const ProfileCase& c = GetParam();
  ServiceConfig config = tokenConfig(1883, kKey, 3600);
  config.publishes[0].extraMembers.clear();
  config.extraRootMembers += ",\n" + text("strBrokerProfile", c.profile);
  c.configure(config);
  VariableServer server(config.treeJson());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{ZAL_SERVICE_PATH, "--check"}, {ZAL_SERVICE_PATH, "--check", "--json"}}) {
    std::string out;
    const int status = runCommand(arguments, &out, {{"KALPAPI_SOCKET", server.socket()}});
    EXPECT_EQ(status, 0) << out;  // the service would start: the broker is what refuses
    EXPECT_EQ(out.find(kKey), std::string::npos) << out;
    if (arguments.size() == 3) {
      EXPECT_NE(out.find("\"profile\": \"" + c.profile + "\""), std::string::npos) << out;
      continue;
    }
    for (const std::string& warning : c.warnings)
      EXPECT_NE(out.find("  " + warning + "\n"), std::string::npos) << warning << "\n" << out;
    EXPECT_NE(out.find("Warnings (" + std::to_string(c.warnings.size()) + "):"), std::string::npos) << out;
    EXPECT_NE(out.find("Broker profile: " + c.profile + "; token authentication for \"" + kResource +
                       "\", lifetime 3600 s, key name \"device\"\n"),
              std::string::npos)
        << out;
  }
}

TEST(CloudAuth, PayloadAboveTheProfileLimitIsRefusedLocallyOncePerRun) {
  Broker broker;
  Subscriber subscriber(broker.plainPort(), "plant/#");
  ServiceConfig config;
  config.brokerPort = broker.port();
  config.activate = 1;
  // 12,000 values of 11 characters and a comma: about 144 KB of JSON, above the 128 KB of the
  // certificate-authenticated cloud broker.
  config.browsePauseMs = 0;
  std::string values;
  for (int i = 0; i < 12000; ++i) values += (i == 0 ? "" : ",") + std::string("1234567.125");
  config.plantMembers = std::string(kCounter) +
                        ", \"Big\": {\"type\": \"ARRAY\", \"elementType\": \"LREAL\", "
                        "\"values\": [" +
                        values + "]}";
  config.publishes = {{200, {{"plant/big", {"Big"}}, {"plant/small", {"Counter"}}}}};
  config.extraRootMembers = text("strBrokerProfile", "aws-iot-core");
  VariableServer server(config.treeJson());
  Service service(server);
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
  const std::string refused =
      "Set " + std::string(kRoot) + ".ZAL_MQTT_publish:0.VariableTopicSet:0: payload of ";
  ASSERT_TRUE(service.waitFor(refused)) << service.dump();
  // Several cycles later: the small set goes on, the big one never reached the broker, and its
  // line stood once.
  const long long now = counterNow(server);
  ASSERT_TRUE(subscriber.waitFor("plant/small", counterAtLeast(now + 5))) << service.dump();
  EXPECT_EQ(service.log().count(refused), 1u) << service.dump();
  EXPECT_TRUE(
      service.waitFor(" bytes not published, above the 131072 bytes of broker profile aws-iot-core."));
  EXPECT_EQ(subscriber.count("plant/big"), 0u);
  EXPECT_EQ(service.log().count("connection to the broker lost"), 0u);
}
