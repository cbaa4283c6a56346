// Through plant firewalls: the service reaches its broker through a real HTTP CONNECT proxy
// (tinyproxy) and a real SOCKS5 proxy (microsocks), and offers ALPN protocols to a real TLS
// front (HAProxy) that routes by them, as brokers answering MQTT on port 443 do. Every
// process is started on loopback by the test and stopped by PID.
#include <gtest/gtest.h>

#include <set>

#include "OutageSupport.h"

using namespace zaltest;

namespace {

// A counter the variable server advances every 500 ms, published on change: a sampler held back
// for a few hundred milliseconds on a loaded machine cannot pass for a lost payload.
const char* const kPlant =
    "\"Counter\": {\"type\": \"UINT32\", \"value\": 0, \"simulate\": {\"kind\": \"counter\", \"periodMs\": "
    "500}}";
const char* const kProxyUser = "zal-proxy";
const char* const kProxyPassword = "proxy-secret-4711";

std::string textMember(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": {\"type\": \"STRING\", \"value\": " + jsonString(value) + "}";
}
std::string numberMember(const char* name, uint32_t value) {
  return std::string("\"") + name + "\": {\"type\": \"UINT32\", \"value\": " + std::to_string(value) + "}";
}
std::string joined(const std::vector<std::string>& members) {
  std::string out;
  for (const std::string& m : members) out += (out.empty() ? "" : ",\n") + m;
  return out;
}

ServiceConfig plantConfig(int brokerPort) {
  ServiceConfig config;
  config.brokerPort = brokerPort;
  config.plantMembers = kPlant;
  config.activate = 1;
  config.keepAlive = 5;
  config.publishes = {{50,
                       {{"plant/counter", {"Counter"}, 0, 1, 0}},
                       numberMember("uiOfflineBufferKB", 64) + ", " + numberMember("uiQoS", 1)}};
  return config;
}

// A client certificate of the test CA (its key lies beside the CA file).
struct ClientCertificate {
  std::string cert, key;
  ClientCertificate(const TempDir& dir) {
    cert = dir.file("client.crt");
    key = dir.file("client.key");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{OPENSSL_PATH, "req", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                   dir.file("client.csr"), "-subj", "/CN=zal-client"},
          std::vector<std::string>{OPENSSL_PATH, "x509", "-req", "-in", dir.file("client.csr"), "-CA",
                                   dir.file("ca.crt"), "-CAkey", dir.file("ca.key"), "-CAcreateserial",
                                   "-out", cert, "-days", "2"}}) {
      std::string out;
      if (runCommand(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
    }
  }
};

enum class ProxyKind { Http, Socks };

const char* programOf(ProxyKind kind) { return kind == ProxyKind::Http ? TINYPROXY_PATH : MICROSOCKS_PATH; }

// A real proxy on a loopback port that asks for kProxyUser and kProxyPassword; start() again
// after stop() brings it back on the same port.
class Proxy {
 public:
  explicit Proxy(ProxyKind kind) : kind_(kind), port_(freePort()) { start(); }
  ~Proxy() { stop(); }
  void start() {
    if (kind_ == ProxyKind::Http) {
      writeFile(dir_.file("tinyproxy.conf"), "Port " + std::to_string(port_) +
                                                 "\nListen 127.0.0.1\nTimeout 600\nLogLevel Info\n"
                                                 "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                                                 "BasicAuth " +
                                                 kProxyUser + " " + kProxyPassword + "\n");
      process_ =
          startListening({TINYPROXY_PATH, "-d", "-c", dir_.file("tinyproxy.conf")}, {port_}, "tinyproxy");
    } else {
      process_ = startListening({MICROSOCKS_PATH, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                                 kProxyUser, "-P", kProxyPassword},
                                {port_}, "microsocks");
    }
  }
  void stop() {
    if (!process_) return;
    output_ += process_->log().dump();
    process_->stop();
    process_.reset();
  }
  int port() const { return port_; }
  // The proxy's own account of the connections it opened.
  size_t tunnels() const {
    const std::string log = output_ + (process_ ? process_->log().dump() : "");
    const std::string mark =
        kind_ == ProxyKind::Http ? "Established connection to host" : "connected to 127.0.0.1:";
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
    return count;
  }
  // The configuration root's members for this proxy, logging in with password.
  std::string members(const std::string& password, bool allowBasicAuth = true) const {
    if (kind_ == ProxyKind::Socks)
      return joined({textMember("strSocksHost", "127.0.0.1"), numberMember("uiSocksPort", port_),
                     textMember("strSocksUser", kProxyUser), textMember("strSocksPassword", password)});
    return joined({textMember("strHttpProxyHost", "127.0.0.1"), numberMember("uiHttpProxyPort", port_),
                   textMember("strHttpProxyUser", kProxyUser), textMember("strHttpProxyPassword", password),
                   numberMember("xHttpProxyAllowBasicAuth", allowBasicAuth ? 1 : 0)});
  }

 private:
  ProxyKind kind_;
  int port_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string output_;  // what the stopped runs wrote
};

// The proxies this machine can run; a missing program skips its cases with the reason.
void skipWithoutProxy(ProxyKind kind) {
  if (std::string(programOf(kind)).empty())
    GTEST_SKIP() << (kind == ProxyKind::Http ? "tinyproxy" : "microsocks")
                 << " not found (scripts/install-deps --test installs it)";
}

}  // namespace

// Logging in at the proxy: a TLS connection with a client certificate to a broker that
// requires one goes through the proxy when the credentials are right, and values arrive; wrong
// credentials, or HTTP Basic credentials the configuration does not allow to be sent, end in
// the error state with the proxy's answer, and the broker never sees a connection. The proxy's
// password never appears in the trace.
struct LoginCase {
  const char* name;
  ProxyKind kind;
  const char* password;
  bool allowBasicAuth;
  const char* expected;  // a trace line's text; "state: Connected" when the login works
  const char* cause;     // what that line says of the proxy's answer
};
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class ProxyLogin : public testing::TestWithParam<LoginCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Proxy, ProxyLogin, testing::Values(
  //        name              proxy             password          Basic  expected trace, and the proxy's answer in it
  LoginCase{"HttpRight",      ProxyKind::Http,  kProxyPassword,   true,  "state: Connected", ""},
  LoginCase{"HttpWrong",      ProxyKind::Http,  "wrong-password", true,  "Error: the HTTP proxy 127.0.0.1:",
                                                                         ": HTTP/1.0 401 Unauthorized"},
  LoginCase{"HttpNotAllowed", ProxyKind::Http,  kProxyPassword,   false, "Error: the HTTP proxy 127.0.0.1:",
                                                                         ": HTTP/1.0 407 Proxy Authentication Required"},
  LoginCase{"SocksRight",     ProxyKind::Socks, kProxyPassword,   true,  "state: Connected", ""},
  LoginCase{"SocksWrong",     ProxyKind::Socks, "wrong-password", true,  "Error: the connection to the broker failed: "
                                                                         "the SOCKS5 proxy 127.0.0.1:", "refused the login"}),
  [](const testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_P(ProxyLogin, TlsWithClientCertificate) {
  const LoginCase& c = GetParam();
  skipWithoutProxy(c.kind);
  TempDir dir;
  TestCertificates certificates(dir.path());
  ClientCertificate client(dir);
  BrokerOptions options;
  options.tls = &certificates;
  options.requireClientCertificate = true;
  Broker broker(options);
  Proxy proxy(c.kind);
  ServiceConfig config = plantConfig(broker.port());
  config.tls = TlsSpec{1, 0, certificates.caFile, "", client.cert, client.key, "", ""};
  config.extraRootMembers = proxy.members(c.password, c.allowBasicAuth);
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.plainPort(), "plant/counter");
  Service service(server);

  const bool connects = std::string(c.expected) == "state: Connected";
  const auto line = service.waitFor(c.expected, 0, kStartDeadline);
  ASSERT_TRUE(line) << service.dump();
  if (connects) {
    ASSERT_EQ(subscriber.waitForCount("plant/counter", 3).size(), 3u) << service.dump();
    EXPECT_GE(proxy.tunnels(), 1u);  // through the proxy, not past it
    if (c.kind == ProxyKind::Http) {
      EXPECT_TRUE(service.waitFor("HTTP proxy tunnel to 127.0.0.1:", 0, 0s));
    }
  } else {
    ASSERT_TRUE(service.waitFor("state: Error", *line)) << service.dump();
    const std::string text = Service::body(service.log().line(*line));
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(proxy.tunnels(), 0u);
    EXPECT_EQ(broker.log().count(" as zal-it ", 0), 0u) << broker.log().dump();
    EXPECT_EQ(service.log().count("state: Connected", 0), 0u) << service.dump();
  }
  EXPECT_EQ(service.log().count(kProxyPassword, 0), 0u) << "the proxy's password was traced";
}

// The proxy, or the broker behind it, restarts during a connection: an outage like a broker
// restart on a direct connection. The service keeps reconnecting through the proxy, keeps what
// it samples meanwhile in its offline buffer and sends it once the way is open again: every
// value arrives, each once (QoS 2 in a session the broker keeps, so that a message in flight
// when the connection went is not delivered twice; across a broker restart the test
// subscriber's own QoS 1 leg may repeat one).
struct RestartCase {
  const char* name;
  ProxyKind kind;
  bool broker;  // the broker restarts, else the proxy
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class Restart : public testing::TestWithParam<RestartCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Proxy, Restart, testing::Values(
  //          name           proxy             what restarts
  RestartCase{"HttpProxy",   ProxyKind::Http,  false},
  RestartCase{"SocksProxy",  ProxyKind::Socks, false},
  RestartCase{"HttpBroker",  ProxyKind::Http,  true},
  RestartCase{"SocksBroker", ProxyKind::Socks, true}),
  [](const testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_P(Restart, IsTransientAndLosesNothing) {
  const RestartCase& c = GetParam();
  skipWithoutProxy(c.kind);
  TempDir sessions;
  const int brokerPort = freePort();
  auto broker = std::make_unique<BrokerOnPort>(brokerPort, sessions.path());
  Proxy proxy(c.kind);
  ServiceConfig config = plantConfig(brokerPort);
  config.cleanSession = 0;
  config.publishes[0].extraMembers = numberMember("uiOfflineBufferKB", 64) + ", " + numberMember("uiQoS", 2);
  config.extraRootMembers = proxy.members(kProxyPassword);
  VariableServer server(config.treeJson());
  auto subscriber = std::make_unique<SessionSubscriber>(brokerPort);
  Service service(server);
  ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
  ASSERT_TRUE(subscriber->waitFor("plant/counter", counterAtLeast(0))) << service.dump();
  const long long first = counterOf(subscriber->payloads("plant/counter").front());

  const size_t mark = service.mark();
  if (c.broker)
    broker.reset();
  else
    proxy.stop();
  ASSERT_TRUE(service.waitFor("connection to the broker lost: ", mark)) << service.dump(mark);
  // Values sampled while the way is closed, and several attempts that find it closed.
  ASSERT_TRUE(waitForCounter(server, counterNow(server) + 10)) << service.dump(mark);
  if (c.broker)
    broker = std::make_unique<BrokerOnPort>(brokerPort, sessions.path());
  else
    proxy.start();
  ASSERT_TRUE(waitForSequence(service, {"connection to the broker re-established after ", "state: Connected"},
                              mark, 60s))
      << service.dump(mark);

  const long long now = counterNow(server);
  ASSERT_TRUE(subscriber->waitFor("plant/counter", counterAtLeast(now))) << service.dump(mark);
  std::multiset<long long> values;
  for (const std::string& payload : subscriber->payloads("plant/counter")) values.insert(counterOf(payload));
  // Across a broker restart the test subscriber's own QoS 1 leg may repeat a message.
  for (long long v = first; v <= now; ++v) {
    if (c.broker)
      EXPECT_GE(values.count(v), 1u) << "value " << v;
    else
      EXPECT_EQ(values.count(v), 1u) << "value " << v;
  }
  EXPECT_EQ(service.log().count("connection to the broker lost: ", mark), 1u) << service.dump(mark);
  EXPECT_EQ(service.log().count("state: Error", mark), 0u) << service.dump(mark);
}

// A failover list under MQTT 5 through the proxy: the first broker cannot be reached behind
// the proxy (the HTTP proxy answers 5xx, the SOCKS5 proxy fails the request), which is an
// outage like any other, so the service moves on to the next broker of the list, again through
// the proxy, and publishes there.
class FailoverThroughProxy : public testing::TestWithParam<ProxyKind> {};

INSTANTIATE_TEST_SUITE_P(Proxy, FailoverThroughProxy, testing::Values(ProxyKind::Http, ProxyKind::Socks),
                         [](const testing::TestParamInfo<ProxyKind>& info) {
                           return std::string(info.param == ProxyKind::Http ? "Http" : "Socks");
                         });

TEST_P(FailoverThroughProxy, ReachesTheNextBrokerUnderMqtt5) {
  skipWithoutProxy(GetParam());
  Broker second;
  Proxy proxy(GetParam());
  const int nothing = freePort();  // no broker listens there
  ServiceConfig config = plantConfig(nothing);
  config.extraRootMembers = joined({proxy.members(kProxyPassword), numberMember("uiProtocolVersion", 5),
                                    numberMember("uiFailoverAfterS", 1),
                                    "\"ZAL_MQTT_broker:1\": {\"type\": \"STRUCT\", \"members\": {" +
                                        textMember("BrokerURL", "127.0.0.1") + ", " +
                                        numberMember("BrokerPort", second.port()) + "}}"});
  VariableServer server(config.treeJson());
  Subscriber subscriber(second.port(), "plant/counter");
  Service service(server);
  ASSERT_TRUE(
      service.waitFor("connected to broker 127.0.0.1:" + std::to_string(second.port()), 0, kStartDeadline))
      << service.dump();
  EXPECT_GE(subscriber.waitForCount("plant/counter", 3).size(), 3u) << service.dump();
  EXPECT_GE(proxy.tunnels(), 1u);
  EXPECT_EQ(service.log().count("state: Error", 0), 0u) << service.dump();
  EXPECT_NE(second.log().dump().find("as zal-it (p5"), std::string::npos) << second.log().dump();
}

// ALPN on port 443: a TLS front (HAProxy) that, like a cloud broker, answers MQTT only under
// the protocol name x-amzn-mqtt-ca and turns away a connection without it. The service offers
// its list in the handshake, traces the broker's choice, and refuses a front that chose none
// of them, with OpenSSL's reason, before it sends a byte of MQTT. Through the HTTP proxy's
// relay TLS still runs end to end and checks the broker's own name: the front's certificate is
// for 127.0.0.1, so the same front reached as 127.0.0.2 is refused.
struct AlpnCase {
  const char* name;
  const char* offered;
  const char* broker;   // the front's address as the configuration names it
  bool httpProxy;       // through the HTTP proxy
  const char* outcome;  // the protocol chosen, or a text of the error line
};
void PrintTo(const AlpnCase& c, std::ostream* out) { *out << c.name; }

class Alpn : public testing::TestWithParam<AlpnCase> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Proxy, Alpn, testing::Values(
  //       name         offered                 broker       proxy  chosen protocol, or the error's text
  AlpnCase{"One",       "x-amzn-mqtt-ca",       "127.0.0.1", false, "x-amzn-mqtt-ca"},
  AlpnCase{"List",      "mqtt, x-amzn-mqtt-ca", "127.0.0.1", false, "x-amzn-mqtt-ca"},
  AlpnCase{"Refused",   "mqtt",                 "127.0.0.1", false,
           "certificate verify failed (the broker chose none of the offered ALPN protocols: mqtt)"},
  AlpnCase{"HttpProxy", "x-amzn-mqtt-ca",       "127.0.0.1", true,  "x-amzn-mqtt-ca"},
  AlpnCase{"WrongName", "x-amzn-mqtt-ca",       "127.0.0.2", true,  "certificate verify failed"}),
  [](const testing::TestParamInfo<AlpnCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_P(Alpn, RoutedByTheFront) {
  const AlpnCase& c = GetParam();
  if (std::string(HAPROXY_PATH).empty()) GTEST_SKIP() << "haproxy not found (scripts/install-deps --test)";
  if (c.httpProxy) skipWithoutProxy(ProxyKind::Http);
  TempDir dir;
  TestCertificates certificates(dir.path());
  Broker broker;
  // HAProxy's certificate file holds the key too.
  std::ifstream cert(certificates.serverCert), key(certificates.serverKey);
  std::ostringstream pem;
  pem << cert.rdbuf() << key.rdbuf();
  writeFile(dir.file("front.pem"), pem.str());
  const int front = freePort();
  std::string binds;
  for (const char* address : {"127.0.0.1", "127.0.0.2"})
    binds += std::string("  bind ") + address + ":" + std::to_string(front) + " ssl crt " +
             dir.file("front.pem") + " alpn x-amzn-mqtt-ca\n";
  writeFile(
      dir.file("haproxy.cfg"),
      "global\n  log stderr format raw local0 info\n"
      "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
      "frontend mqtt443\n" +
          binds +
          "  tcp-request content reject unless { ssl_fc_alpn -m str x-amzn-mqtt-ca }\n"
          "  default_backend broker\n"
          "backend broker\n  server broker 127.0.0.1:" +
          std::to_string(broker.port()) + "\n");
  auto haproxy = startListening({HAPROXY_PATH, "-f", dir.file("haproxy.cfg"), "-db"}, {front}, "haproxy");
  std::unique_ptr<Proxy> proxy = c.httpProxy ? std::make_unique<Proxy>(ProxyKind::Http) : nullptr;
  ServiceConfig config = plantConfig(front);
  config.brokerUrl = c.broker;
  config.tls = TlsSpec{1, 0, certificates.caFile, "", "", "", "", ""};
  config.extraRootMembers = textMember("strAlpnProtocols", c.offered);
  if (proxy) config.extraRootMembers += ",\n" + proxy->members(kProxyPassword);
  VariableServer server(config.treeJson());
  Subscriber subscriber(broker.port(), "plant/counter");
  Service service(server);

  if (std::string(c.outcome).find(' ') == std::string::npos) {
    ASSERT_TRUE(service.waitFor("state: Connected", 0, kStartDeadline)) << service.dump();
    EXPECT_TRUE(service.waitFor(std::string("TLS ALPN protocol chosen by the broker: ") + c.outcome, 0, 0s))
        << service.dump();
    EXPECT_EQ(subscriber.waitForCount("plant/counter", 3).size(), 3u) << service.dump();
    if (proxy) {
      EXPECT_GE(proxy->tunnels(), 1u);
    }
    return;
  }
  // The library reports the failed handshake with OpenSSL's reason (during the connect call or
  // after it, as the handshake's timing has it).
  const auto failed = service.waitFor("OpenSSL Error", 0, kStartDeadline);
  ASSERT_TRUE(failed) << service.dump();
  const std::string text = Service::body(service.log().line(*failed));
  EXPECT_NE(text.find(c.outcome), std::string::npos) << text;
  ASSERT_TRUE(service.waitFor("state: Error", *failed)) << service.dump();
  // Nothing reached the broker behind the front.
  EXPECT_EQ(broker.log().count(" as zal-it ", 0), 0u) << broker.log().dump();
}

// The configuration check shows the way to the broker in one line, warns where a combination
// will not do what it seems to, refuses what cannot work, and never shows a proxy's password.
struct CheckCase {
  const char* name;
  std::string members;  // the root's connection path members
  bool tls;
  bool starts;
  std::vector<std::string> expected;  // texts of the check's output
};
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class ConnectionPathCheck : public testing::TestWithParam<CheckCase> {};

const std::string kHttpProxy =
    joined({textMember("strHttpProxyHost", "127.0.0.1"), numberMember("uiHttpProxyPort", 3128),
            textMember("strHttpProxyUser", kProxyUser), textMember("strHttpProxyPassword", kProxyPassword)});
const std::string kSocksProxy =
    joined({textMember("strSocksHost", "127.0.0.1"), textMember("strSocksUser", kProxyUser),
            textMember("strSocksPassword", kProxyPassword)});

INSTANTIATE_TEST_SUITE_P(
    Proxy, ConnectionPathCheck,
    testing::Values(
        CheckCase{"HttpWithAlpn",
                  joined({kHttpProxy, numberMember("xHttpProxyAllowBasicAuth", 1),
                          textMember("strAlpnProtocols", "x-amzn-mqtt-ca, mqtt")}),
                  true,
                  true,
                  {"Connection path: service -> HTTP CONNECT proxy 127.0.0.1:3128 (Basic credentials of "
                   "\"zal-proxy\" "
                   "sent) -> broker 127.0.0.1:443 (TLS, ALPN offered: x-amzn-mqtt-ca, mqtt)\n"}},
        CheckCase{"HttpCredentialsWithheld",
                  kHttpProxy,
                  true,
                  true,
                  {"(credentials of \"zal-proxy\" not sent)",
                   "xHttpProxyAllowBasicAuth is not 1: the credentials are never sent"}},
        CheckCase{
            "SocksWithoutTls",
            kSocksProxy,
            false,
            true,
            {"Connection path: service -> SOCKS5 proxy 127.0.0.1:1080 (login as \"zal-proxy\") -> broker "
             "127.0.0.1:443 (no TLS)\n",
             "the MQTT connection runs without TLS through the proxy"}},
        CheckCase{"BothProxies",
                  joined({kHttpProxy, kSocksProxy}),
                  true,
                  false,
                  {"strSocksHost and strHttpProxyHost cannot be combined (one proxy at a time)."}},
        CheckCase{"AlpnWithoutTls",
                  textMember("strAlpnProtocols", "mqtt"),
                  false,
                  false,
                  {"Bad broker configuration: strAlpnProtocols needs certificate-based TLS."}},
        CheckCase{"AlpnEmptyName",
                  textMember("strAlpnProtocols", "mqtt,,x"),
                  true,
                  false,
                  {"Bad broker configuration: strAlpnProtocols holds an empty protocol name."}},
        CheckCase{"SocksPortOutOfRange",
                  joined({kSocksProxy, numberMember("uiSocksPort", 70000)}),
                  true,
                  false,
                  {"Bad broker configuration: uiSocksPort is not in 1..65535."}}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_P(ConnectionPathCheck, ShowsTheWayToTheBroker) {
  const CheckCase& c = GetParam();
  TempDir dir;
  ServiceConfig config = plantConfig(443);
  if (c.tls) config.tls = TlsSpec{1, 0, dir.file("ca.crt"), "", "", "", "", ""};
  config.extraRootMembers = c.members;
  VariableServer server(config.treeJson());
  std::string output;
  const int status =
      runCommand({ZAL_SERVICE_PATH, "--check"}, &output, {{"KALPAPI_SOCKET", server.socket()}});
  EXPECT_EQ(status == 0, c.starts) << output;
  for (const std::string& text : c.expected)
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  EXPECT_EQ(output.find(kProxyPassword), std::string::npos) << output;
  std::string json;
  runCommand({ZAL_SERVICE_PATH, "--check", "--json"}, &json, {{"KALPAPI_SOCKET", server.socket()}});
  EXPECT_EQ(json.find(kProxyPassword), std::string::npos) << json;
}
