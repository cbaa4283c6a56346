// The configuration check: the service's own reading of the configuration, reported instead of
// run. The report is built once as a JSON document; the text form is written from that document,
// so both forms always say the same.
#include "ConfigurationCheck.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ConfigurationProblems.h"
#include "GVPitem.h"
#include "GVPvariable.h"
#include "KalpApi.h"
#include "Trace.h"
#include "VariableServer.h"
#include "ZAL_MQTT_TLS.h"
#include "ZAL_MQTT_VarTopicSet.h"
#include "ZAL_MQTT_item.h"
#include "ZAL_MQTT_lifecycle.h"
#include "ZAL_MQTT_publish.h"

namespace {

using rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Maps the service's type codes to the names shown in the report; any code not listed gives
// nullptr, so that typeText can show the number instead.
const char* typeName(uint32_t type) {
  switch (type) {
    case KALPAPI_TYPE_BOOL: return "BOOL";
    case KALPAPI_TYPE_SINT8: return "SINT8";
    case KALPAPI_TYPE_SINT16: return "SINT16";
    case KALPAPI_TYPE_SINT32: return "SINT32";
    case KALPAPI_TYPE_SINT64: return "SINT64";
    case KALPAPI_TYPE_UINT8: return "UINT8";
    case KALPAPI_TYPE_UINT16: return "UINT16";
    case KALPAPI_TYPE_UINT32: return "UINT32";
    case KALPAPI_TYPE_UINT64: return "UINT64";
    case KALPAPI_TYPE_REAL: return "REAL";
    case KALPAPI_TYPE_LREAL: return "LREAL";
    case KALPAPI_TYPE_BYTE: return "BYTE";
    case KALPAPI_TYPE_WORD: return "WORD";
    case KALPAPI_TYPE_DWORD: return "DWORD";
    case KALPAPI_TYPE_LWORD: return "LWORD";
    case KALPAPI_TYPE_TIME: return "TIME";
    case KALPAPI_TYPE_DATE: return "DATE";
    case KALPAPI_TYPE_TIME_OF_DAY: return "TIME_OF_DAY";
    case KALPAPI_TYPE_DATE_AND_TIME: return "DATE_AND_TIME";
    case KALPAPI_TYPE_STRING: return "STRING";
    case KALPAPI_TYPE_ARRAY: return "ARRAY";
    case KALPAPI_TYPE_STRUCT: return "STRUCT";
    case KALPAPI_TYPE_DIRECTORY: return "DIRECTORY";
    default: return nullptr;
  }
}

// Falls back to the numeric code for an unnamed type, so a code of 42 is shown as "type 42".
std::string typeText(uint32_t type) {
  const char* name = typeName(type);
  return name != nullptr ? name : "type " + std::to_string(type);
}

// Copies the string into the document's allocator with its explicit length, so the value stays
// valid after s goes away and a string with an embedded NUL keeps its full length.
Value text(const std::string& s, Allocator& a) { return Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a); }

// A variable and its members. An array gives its element count and its first element only: an
// array of thousands of values would otherwise bury the report.
Value variableView(GVPvariable& variable, Allocator& a) {
  Value view(rapidjson::kObjectType);
  view.AddMember("name", text(variable.getName(), a), a);
  view.AddMember("type", text(typeText(variable.getType()), a), a);
  std::vector<std::shared_ptr<GVPvariable>>& children = variable.getChildren();
  // An array of 1000 elements gives "elements": 1000 and one "element" view of children.front();
  // an empty array gives only the count. Other types list every child under "members", recursing
  // into each one.
  if (variable.getType() == KALPAPI_TYPE_ARRAY) {
    view.AddMember("elements", static_cast<uint64_t>(children.size()), a);
    if (!children.empty()) view.AddMember("element", variableView(*children.front(), a), a);
  } else if (!children.empty()) {
    Value members(rapidjson::kArrayType);
    for (const std::shared_ptr<GVPvariable>& child : children) members.PushBack(variableView(*child, a), a);
    view.AddMember("members", members, a);
  }
  return view;
}

// One entry per variable of the set, in the set's order, each built by variableView.
Value variablesView(const ZAL_MQTT_VarTopicSet& set, Allocator& a) {
  Value list(rapidjson::kArrayType);
  for (const std::shared_ptr<GVPvariable>& variable : set.getVariables()) list.PushBack(variableView(*variable, a), a);
  return list;
}

// Any stat failure (missing path, no permission) counts as not found. A path that exists with the
// wrong kind also counts as not found: a regular file asked for as a folder, or a folder asked for
// as a file.
bool exists(const std::string& path, bool directory) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  return directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// Gathers problems and warnings in plain vectors while the views are built; runConfigurationCheck
// turns them into the document's lists only at the end, after every view has had its chance to add
// one.
class Report {
 public:
  // The allocator reference is bound to the document, which is declared before it and so is
  // constructed first; every Value built for the report must use this allocator, since they all
  // end up in document.
  Report() : document(rapidjson::kObjectType), a(document.GetAllocator()) {}

  void problem(const std::string& path, const std::string& message) { add("problems", path, message); }
  void warning(const std::string& path, const std::string& message) { add("warnings", path, message); }
  // Linear search for an exact path and message pair; scanChildrenAfterRootFailure uses it so that
  // a child problem already recorded through the root is not listed twice.
  bool hasProblem(const std::string& path, const std::string& message) const {
    for (const ConfigurationProblem& p : problemList)
      if (p.path == path && p.message == message) return true;
    return false;
  }

  // Holds the finished report; its members are added only in runConfigurationCheck.
  rapidjson::Document document;
  Allocator& a;
  // The entries in the order they were raised; problemList later copies them, in that order, into
  // the "problems" and "warnings" arrays.
  std::vector<ConfigurationProblem> problemList, warningList;
  // A problem of a configuration that builds but that the service refuses when it sets up the
  // connection (error state): the check says it would not start.
  bool stopsAtConnecting = false;

 private:
  // Picks the list by the first letter of kind, so only "problems" goes to problemList and any
  // other kind goes to warningList.
  void add(const char* kind, const std::string& path, const std::string& message) {
    (kind[0] == 'p' ? problemList : warningList).push_back({path, message});
  }
};

// A file or folder the TLS node names: its path and whether the check could find it.
Value fileView(const std::string& path, bool directory, const std::string& node, const char* what,
               Report& report) {
  Value view(rapidjson::kObjectType);
  view.AddMember("path", text(path, report.a), report.a);
  // The file is only looked up here and is not opened, so an unreadable file that exists still
  // shows as found.
  const bool found = exists(path, directory);
  view.AddMember("found", found, report.a);
  // A missing file is a warning and not a problem: it leaves wouldStart unchanged.
  if (!found) report.warning(node, std::string(what) + " " + path + " not found: the connection would fail.");
  return view;
}

// The view's "kind" is "none", "certificate" or "psk"; writeText reads the optional file members
// and "identity" from it.
Value tlsView(const ZAL_MQTT_item& item, Report& report) {
  Allocator& a = report.a;
  Value view(rapidjson::kObjectType);
  const std::shared_ptr<ZAL_MQTT_TLS> tls = item.getTLS();
  if (!tls) {
    view.AddMember("kind", "none", a);
    return view;
  }
  const std::string node = tls->getName();
  // Only the value 1 selects certificate TLS; any other value of a configured TLS node is shown as
  // PSK. Each certificate path is listed only when it is set.
  if (tls->getUseCertificateBasedTLS() == 1) {
    view.AddMember("kind", "certificate", a);
    if (!tls->getCAfilename().empty())
      view.AddMember("caFile", fileView(tls->getCAfilename(), false, node, "CA file", report), a);
    if (!tls->getCAfilepath().empty())
      view.AddMember("caPath", fileView(tls->getCAfilepath(), true, node, "CA folder", report), a);
    if (!tls->getCertfileName().empty())
      view.AddMember("certFile", fileView(tls->getCertfileName(), false, node, "certificate file", report), a);
    if (!tls->getKeyfileName().empty())
      view.AddMember("keyFile", fileView(tls->getKeyfileName(), false, node, "key file", report), a);
  } else {
    view.AddMember("kind", "psk", a);  // the key itself is a secret: never shown
    view.AddMember("identity", text(tls->getIdentity(), a), a);
    // The MQTT library takes a key only as hexadecimal digits; the service stops at connecting
    // with any other.
    const std::string psk = tls->getPSK();
    // An empty key passes this test; "12ab" passes, and "12G4" fails on the 'G'. Raising
    // stopsAtConnecting here is what makes wouldStart false even though the item was built.
    if (!psk.empty() && psk.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      report.stopsAtConnecting = true;
      report.problem(node,
                     "Bad PSK-TLS configuration: the pre-shared key is not hexadecimal (only 0-9, a-f and A-F); "
                     "the service refuses it when it connects (\"Error: TLS PSK configuration is invalid or not "
                     "enough memory available.\").");
    }
  }
  return view;
}

// ---- cloud brokers ---------------------------------------------------------------------------

// What the broker profile says the broker will refuse, as warnings on the nodes that configure
// it; and the profile and the token authentication (the key never) for the report.
class ProfileCheck {
 public:
  // Keeps references to item and report, so both must outlive the check; run is meant to be called
  // once per item.
  ProfileCheck(const ZAL_MQTT_item& item, Report& report)
      : item(item), profile(item.getBrokerProfile()), report(report) {}

  // The profile name and any token settings are always reported. The limit checks below run only
  // for a non-generic profile.
  Value run() {
    Allocator& a = report.a;
    Value view(rapidjson::kObjectType);
    view.AddMember("profile", text(profile.name(), a), a);
    if (item.getUseSasToken()) {
      Value token(rapidjson::kObjectType);
      token.AddMember("resourceUri", text(item.getSasResourceUri(), a), a);
      token.AddMember("lifetimeS", item.getSasTokenLifetimeS(), a);
      if (!item.getSasKeyName().empty()) token.AddMember("keyName", text(item.getSasKeyName(), a), a);
      view.AddMember("tokenAuthentication", token, a);
    }
    // A generic profile declares no broker limits, so nothing further is checked.
    if (profile.isGeneric()) return view;
    const std::string root = item.getName();
    for (const std::shared_ptr<ZAL_MQTT_publish>& publish : item.getPublishConfigurations()) {
      for (const std::shared_ptr<ZAL_MQTT_VarTopicSet>& set : publish->getVariableTopicSets()) {
        // A set's own QoS and retain override the publish node's values. For example, a set
        // without a QoS under a publish node with QoS 2 is checked as QoS 2.
        qos(set->getName(), set->getQoS().value_or(publish->getQoS()));
        if (set->getRetain().value_or(publish->getRetain()) != 0) retain(set->getName());
        topic(set->getName(), profile.publishTopicProblem(set->getTopic(), item.getClientID()),
              set->getTopic());
      }
    }
    for (const std::shared_ptr<ZAL_MQTT_VarTopicSet>& set : item.getSubscribeConfigurations()) {
      // A subscribe set without its own QoS is not checked against the QoS limit.
      if (set->getQoS()) qos(set->getName(), *set->getQoS());
      topic(set->getName(), profile.subscribeFilterProblem(set->getTopic(), item.getClientID()),
            set->getTopic());
    }
    // The status topic is published retained, so it is checked both for retain support and against
    // the publish topic rules.
    const std::string status = item.getStatusTopic();
    if (!status.empty()) {
      retain(root + ".strStatusTopic");  // the status messages are retained
      topic(root + ".strStatusTopic", profile.publishTopicProblem(status, item.getClientID()), status);
    }
    if (!item.getSparkplugGroupId().empty()) {
      // Checks the birth topic of the Sparkplug node. Group "g1" and edge node "n1" give
      // "spBv1.0/g1/NBIRTH/n1".
      const std::string birth =
          "spBv1.0/" + item.getSparkplugGroupId() + "/NBIRTH/" + item.getSparkplugEdgeNodeId();
      topic(root + ".strSparkplugGroupId", profile.publishTopicProblem(birth, item.getClientID()), birth);
    }
    return view;
  }

 private:
  // Every broker-limit finding goes through here as a warning on the node path given, so none of
  // them changes wouldStart.
  void warn(const std::string& path, const std::string& what) {
    report.warning(path, "broker profile " + profile.name() + ": " + what +
                             "; the broker refuses it (it closes the connection or drops the message).");
  }
  // For example, QoS 2 against a profile whose highest QoS is 1 gives "QoS 2 is above the highest
  // QoS 1".
  void qos(const std::string& path, uint32_t value) {
    if (value > profile.limits().highestQoS)
      warn(path, "QoS " + std::to_string(value) + " is above the highest QoS " +
                     std::to_string(profile.limits().highestQoS));
  }
  void retain(const std::string& path) {
    if (!profile.limits().retainSupported) warn(path, "retained messages are not supported");
  }
  void topic(const std::string& path, const std::string& problem, const std::string& name) {
    if (!problem.empty()) warn(path, "topic \"" + name + "\": " + problem);
  }

  // References only; the check builds no copies of the item's settings.
  const ZAL_MQTT_item& item;
  const cloud::BrokerProfile& profile;
  Report& report;
};
// The way to the broker when a proxy or ALPN protocols are configured: the proxy (never its
// password), the protocols offered, and the route in one line; warnings where the combination
// will not do what the operator likely wants.
Value connectionPathView(const ZAL_MQTT_item& item, Report& report) {
  Allocator& a = report.a;
  // Called only when the path is configured. The HTTP settings are used when usesHttpProxy is
  // true, and the SOCKS settings otherwise.
  const ConnectionPathSettings path = item.getConnectionPath();
  const bool tls = item.getTLS() != nullptr;
  Value view(rapidjson::kObjectType);
  std::string route = "service";
  if (path.usesProxy()) {
    Value proxy(rapidjson::kObjectType);
    const bool http = path.usesHttpProxy();
    // The user name, but never a password, appears in the view and in the route.
    const std::string host = http ? path.httpProxyHost : path.socksHost;
    const uint32_t port = http ? path.httpProxyPort : path.socksPort;
    const std::string user = http ? path.httpProxyUser : path.socksUser;
    proxy.AddMember("kind", rapidjson::StringRef(http ? "http" : "socks5"), a);
    proxy.AddMember("host", text(host, a), a);
    proxy.AddMember("port", port, a);
    if (!user.empty()) proxy.AddMember("user", text(user, a), a);
    route += std::string(" -> ") + (http ? "HTTP CONNECT" : "SOCKS5") + " proxy " + host + ":" +
             std::to_string(port);
    // The route tells whether the HTTP proxy credentials go out. For example, HTTP proxy h:3128
    // with user "u" and Basic auth off gives "service -> HTTP CONNECT proxy h:3128 (credentials of
    // "u" not sent) -> broker m:1883 (no TLS)".
    if (!user.empty()) {
      if (!http)
        route += " (login as \"" + user + "\")";
      else if (path.httpProxyAllowBasicAuth)
        route += " (Basic credentials of \"" + user + "\" sent)";
      else
        route += " (credentials of \"" + user + "\" not sent)";
    }
    // "basicAuth" is reported only for an HTTP proxy; a SOCKS5 proxy has no such member.
    if (http) {
      proxy.AddMember("basicAuth", path.sendsHttpProxyCredentials(), a);
      if (!user.empty() && !path.httpProxyAllowBasicAuth)
        report.warning(
            item.getName(),
            "strHttpProxyUser is set but xHttpProxyAllowBasicAuth is not 1: the credentials are never "
            "sent, and a proxy that asks for them refuses the tunnel (407).");
    }
    // This warning is given only when a proxy is used; a direct connection without TLS raises no
    // warning here.
    if (!tls)
      report.warning(
          item.getName(),
          "the MQTT connection runs without TLS through the proxy: the proxy and every network after it "
          "see the messages and the MQTT credentials.");
    view.AddMember("proxy", proxy, a);
  }
  route += " -> broker " + item.getBrokerURL() + ":" + std::to_string(item.getBrokerPort());
  // The route shows only the first broker; any failover brokers are mentioned in words, not
  // listed.
  if (item.getBrokers().size() > 1) route += " (and each broker of the failover list the same way)";
  route += tls ? " (TLS" : " (no TLS";
  if (!path.alpnProtocols.empty()) {
    Value alpn(rapidjson::kArrayType);
    for (const std::string& name : path.alpnProtocols) alpn.PushBack(text(name, a), a);
    view.AddMember("alpn", alpn, a);
    route += ", ALPN offered: " + alpnText(path.alpnProtocols);
  }
  route += ")";
  view.AddMember("route", text(route, a), a);
  return view;
}

// "onChange", "onlyChanged" and "deadband" are added only for published sets, and writeText reads
// "onChange" only for publish sets. "qos" and "retain" appear only when the set overrides its
// parent.
Value setView(const ZAL_MQTT_VarTopicSet& set, bool published, Allocator& a) {
  Value view(rapidjson::kObjectType);
  view.AddMember("path", text(set.getName(), a), a);
  view.AddMember("topic", text(set.getTopic(), a), a);
  view.AddMember("raw", set.getRaw() != 0, a);
  // The deadband is shown only when it is above zero.
  if (published) {
    view.AddMember("onChange", set.getSendOnValueChange() != 0, a);
    view.AddMember("onlyChanged", set.getSendOnlyChanged() != 0, a);
    if (set.getDeadband() > 0) view.AddMember("deadband", set.getDeadband(), a);
  }
  if (set.getQoS()) view.AddMember("qos", *set.getQoS(), a);
  if (set.getRetain()) view.AddMember("retain", *set.getRetain() != 0, a);
  view.AddMember("variables", variablesView(set, a), a);
  return view;
}

// The member order here is the order of the JSON output. tlsView and ProfileCheck can add problems
// and warnings to report while this view is built.
Value configurationView(const ZAL_MQTT_item& item, Report& report) {
  Allocator& a = report.a;
  Value view(rapidjson::kObjectType);
  Value broker(rapidjson::kObjectType);
  broker.AddMember("host", text(item.getBrokerURL(), a), a);
  broker.AddMember("port", item.getBrokerPort(), a);
  broker.AddMember("clientId", text(item.getClientID(), a), a);
  broker.AddMember("keepAliveS", item.getKeepAliveTime(), a);
  broker.AddMember("cleanSession", item.getCleanSession() != 0, a);
  broker.AddMember("userAuthentication", item.getUseUserAuthentication() != 0, a);
  if (item.getUseUserAuthentication() != 0) broker.AddMember("username", text(item.getUsername(), a), a);
  view.AddMember("broker", broker, a);
  view.AddMember("tls", tlsView(item, report), a);
  // The cloud section appears for a non-generic profile or when SAS token authentication is on;
  // otherwise ProfileCheck does not run.
  if (!item.getBrokerProfile().isGeneric() || item.getUseSasToken())
    view.AddMember("cloud", ProfileCheck(item, report).run(), a);
  if (item.getConnectionPath().configured())
    view.AddMember("connectionPath", connectionPathView(item, report), a);
  view.AddMember("traceLevel", item.getTraceLevel(), a);
  view.AddMember("subscribeQueueMemLimitKB", item.getSubscribeQueueMemLimitKB(), a);
  // A value of 1 is shown as Latin-1, and any other value as UTF-8.
  view.AddMember("stringEncoding", rapidjson::StringRef(item.getStringEncoding() == 1 ? "Latin-1" : "UTF-8"), a);
  view.AddMember("browsePauseMs", item.getBrowsePauseMs(), a);
  if (!item.getStatusTopic().empty()) view.AddMember("statusTopic", text(item.getStatusTopic(), a), a);
  if (item.getStatusPeriodS() != 0) view.AddMember("statusPeriodS", item.getStatusPeriodS(), a);
  if (item.getErrorRetryS() != 0) view.AddMember("errorRetryS", item.getErrorRetryS(), a);
  if (!item.getSparkplugGroupId().empty()) {
    view.AddMember("sparkplugGroupId", text(item.getSparkplugGroupId(), a), a);
    view.AddMember("sparkplugEdgeNodeId", text(item.getSparkplugEdgeNodeId(), a), a);
    if (!item.getSparkplugPrimaryHostId().empty())
      view.AddMember("sparkplugPrimaryHostId", text(item.getSparkplugPrimaryHostId(), a), a);
  }

  // One entry per publish node, each with its sets; an item without publish nodes still gets an
  // empty "publish" array, which writeText iterates.
  Value publishes(rapidjson::kArrayType);
  for (const std::shared_ptr<ZAL_MQTT_publish>& publish : item.getPublishConfigurations()) {
    Value p(rapidjson::kObjectType);
    p.AddMember("path", text(publish->getName(), a), a);
    p.AddMember("periodMs", publish->getPublishPeriodms(), a);
    p.AddMember("qos", publish->getQoS(), a);
    p.AddMember("retain", publish->getRetain() != 0, a);
    if (publish->getFullOnConnect() != 0) p.AddMember("fullOnConnect", true, a);
    if (!publish->getTimestampMember().empty())
      p.AddMember("timestampMember", text(publish->getTimestampMember(), a), a);
    if (publish->getOfflineBufferKB() != 0) p.AddMember("offlineBufferKB", publish->getOfflineBufferKB(), a);
    if (publish->getMaxSilenceS() != 0) p.AddMember("maxSilenceS", publish->getMaxSilenceS(), a);
    Value sets(rapidjson::kArrayType);
    for (const std::shared_ptr<ZAL_MQTT_VarTopicSet>& set : publish->getVariableTopicSets())
      sets.PushBack(setView(*set, true, a), a);
    p.AddMember("sets", sets, a);
    publishes.PushBack(p, a);
  }
  view.AddMember("publish", publishes, a);
  Value subscribes(rapidjson::kArrayType);
  for (const std::shared_ptr<ZAL_MQTT_VarTopicSet>& set : item.getSubscribeConfigurations())
    subscribes.PushBack(setView(*set, false, a), a);
  view.AddMember("subscribe", subscribes, a);
  return view;
}

// Reads the publish and subscribe configurations under the root with the service's classes,
// when the root itself failed before it reached them, so that their problems are listed too.
class ChildScan : public GVPitem {
 public:
  // The child patterns must be registered before scanChildren, which walks the root and calls
  // createChild for each matching child. The whole scan happens in the constructor.
  ChildScan(const std::string& root, std::string applicationName)
      : GVPitem(root), applicationName(std::move(applicationName)) {
    addChildPattern("ZAL_MQTT_subscribe:\\d+");
    addChildPattern("ZAL_MQTT_publish:\\d+");
    scanChildren();
  }
  ~ChildScan() = default;

  // uiIndex 0 is read as a subscribe set and any other index as a publish node. The object is
  // built only to run its own validation and is dropped at once; a runtime_error becomes a logged
  // configuration problem, so the scan goes on with the next child.
  void createChild(std::string name, unsigned int uiIndex) override {
    try {
      if (uiIndex == 0) {
        ZAL_MQTT_VarTopicSet set(name, applicationName);
      } else {
        ZAL_MQTT_publish publish(name, applicationName);
      }
    } catch (const std::runtime_error& error) {
      reportConfigurationProblem(name, error.what());
    }
  }

 private:
  std::string applicationName;
};

// Does nothing when the ApplicationName member cannot be read, is too long or is empty, because
// the children need that name to be built.
void scanChildrenAfterRootFailure(const std::string& root, Report& report) {
  // A name too long to be read whole is the root's own problem, listed already.
  const TextMember name = readTextMember(root + ".ApplicationName");
  // For example, an empty ApplicationName stops the scan here and adds nothing to the report.
  if (name.status != KALPAPI_OK || name.tooLong || name.text.empty()) return;
  // The same member pause as the root would have applied, when it is a valid one.
  std::optional<GVPvariable::MemberPauseScope> pause;
  uint32_t pauseMs = 0;
  // A pause above 1000 ms, or one that cannot be read, is ignored and the scan runs with no pause;
  // the scope object stays active until the function returns.
  if (readVariableByName(root + ".uiBrowsePauseMs", &pauseMs, sizeof pauseMs) == KALPAPI_OK && pauseMs <= 1000)
    pause.emplace(std::chrono::milliseconds(pauseMs));
  ConfigurationProblemLog log;
  // The log must exist before the scan starts so that it receives the problems the children report
  // during construction.
  try {
    ChildScan scan(root, name.text);
  } catch (const std::runtime_error&) {
    return;  // the root node itself cannot be walked: its own problem is listed already
  }
  // Only the problems not listed yet are added, so a child problem that the root already passed on
  // appears once.
  for (const ConfigurationProblem& p : log.problems())
    if (!report.hasProblem(p.path, p.message)) report.problem(p.path, p.message);
}

// ---- the text form ---------------------------------------------------------------------------

void writeVariable(std::ostream& out, const Value& v, int depth) {
  // Indents two spaces per depth level. The keys read here are always present, because
  // variableView writes "name" and "type" for every variable.
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << v["name"].GetString() << ": ";
  // "elements" is present only for arrays. An array of 10 structs prints "x: ARRAY[10] of STRUCT"
  // and then, one level deeper, the first element with its members; an array of scalars stops
  // after the type.
  if (v.HasMember("elements")) {
    out << "ARRAY[" << v["elements"].GetUint64() << "]";
    if (v.HasMember("element")) {
      const Value& e = v["element"];
      out << " of " << e["type"].GetString() << "\n";
      // Recursing on the element repeats its name and type on its own line before its members.
      if (e.HasMember("members") || e.HasMember("elements")) writeVariable(out, e, depth + 1);
      return;
    }
    out << "\n";
    return;
  }
  out << v["type"].GetString() << "\n";
  if (v.HasMember("members"))
    for (const Value& m : v["members"].GetArray()) writeVariable(out, m, depth + 1);
}

const char* onOff(bool value) { return value ? "on" : "off"; }

// Appends to the current TLS line; the caller ends the line.
void writeFile(std::ostream& out, const char* what, const Value& file) {
  out << "; " << what << " " << file["path"].GetString() << (file["found"].GetBool() ? " (found)" : " (not found)");
}

// Reads only the keys that runConfigurationCheck and the views always write. Optional members are
// tested with HasMember first, so the text shows exactly what the JSON holds.
void writeText(std::ostream& out, const rapidjson::Document& d) {
  out << "Configuration check of " << d["root"].GetString() << "\n";
  // An empty list prints nothing, not even its heading.
  for (const char* kind : {"problems", "warnings"}) {
    const Value& list = d[kind];
    if (list.Empty()) continue;
    out << (kind[0] == 'p' ? "Problems" : "Warnings") << " (" << list.Size() << "):\n";
    for (const Value& p : list.GetArray())
      out << "  " << p["path"].GetString() << ": " << p["message"].GetString() << "\n";
  }
  const Value& c = d["configuration"];
  // "configuration" is null when the service would not start, and then only the problems, the
  // warnings and the result line are printed.
  if (c.IsObject()) {
    const Value& b = c["broker"];
    out << "Broker: " << b["host"].GetString() << ":" << b["port"].GetUint() << ", client ID \""
        << b["clientId"].GetString() << "\", keep-alive " << b["keepAliveS"].GetUint() << " s, clean session "
        << onOff(b["cleanSession"].GetBool()) << ", user authentication " << onOff(b["userAuthentication"].GetBool());
    if (b.HasMember("username")) out << " (user \"" << b["username"].GetString() << "\")";
    out << "\n";
    const Value& t = c["tls"];
    out << "TLS: " << t["kind"].GetString();
    if (t.HasMember("caFile")) writeFile(out, "CA file", t["caFile"]);
    if (t.HasMember("caPath")) writeFile(out, "CA folder", t["caPath"]);
    if (t.HasMember("certFile")) writeFile(out, "certificate", t["certFile"]);
    if (t.HasMember("keyFile")) writeFile(out, "key", t["keyFile"]);
    if (t.HasMember("identity")) out << "; identity \"" << t["identity"].GetString() << "\"";
    out << "\n";
    if (c.HasMember("cloud")) {
      const Value& cloud = c["cloud"];
      out << "Broker profile: " << cloud["profile"].GetString();
      if (cloud.HasMember("tokenAuthentication")) {
        const Value& token = cloud["tokenAuthentication"];
        out << "; token authentication for \"" << token["resourceUri"].GetString() << "\", lifetime "
            << token["lifetimeS"].GetUint() << " s";
        if (token.HasMember("keyName")) out << ", key name \"" << token["keyName"].GetString() << "\"";
      }
      out << "\n";
    }
    if (c.HasMember("connectionPath"))
      out << "Connection path: " << c["connectionPath"]["route"].GetString() << "\n";
    out << "Trace level " << c["traceLevel"].GetUint() << ", subscribe queue " << c["subscribeQueueMemLimitKB"].GetUint()
        << " KB, strings " << c["stringEncoding"].GetString() << ", browse pause " << c["browsePauseMs"].GetUint()
        << " ms";
    if (c.HasMember("statusTopic")) out << ", status topic \"" << c["statusTopic"].GetString() << "\"";
    if (c.HasMember("statusPeriodS")) out << ", statistics every " << c["statusPeriodS"].GetUint() << " s";
    if (c.HasMember("errorRetryS")) out << ", automatic retry after " << c["errorRetryS"].GetUint() << " s";
    out << "\n";
    for (const Value& p : c["publish"].GetArray()) {
      out << "Publish " << p["path"].GetString() << ": period " << p["periodMs"].GetUint() << " ms, QoS "
          << p["qos"].GetUint() << ", retain " << onOff(p["retain"].GetBool());
      if (p.HasMember("fullOnConnect")) out << ", full payload after connect";
      if (p.HasMember("timestampMember")) out << ", sample time as \"" << p["timestampMember"].GetString() << "\"";
      if (p.HasMember("offlineBufferKB")) out << ", offline buffer " << p["offlineBufferKB"].GetUint() << " KB";
      if (p.HasMember("maxSilenceS")) out << ", heartbeat after " << p["maxSilenceS"].GetUint() << " s of silence";
      out << "\n";
      for (const Value& s : p["sets"].GetArray()) {
        out << "  Set " << s["path"].GetString() << ": topic \"" << s["topic"].GetString() << "\", "
            << (s["raw"].GetBool() ? "raw" : "JSON") << ", ";
        // "onChange" exists only for publish sets, which is why this line is written only in the
        // publish loop.
        if (!s["onChange"].GetBool())
          out << "every period";
        else
          out << (s["onlyChanged"].GetBool() ? "on change, changed members only" : "on change, all members");
        if (s.HasMember("deadband")) out << ", deadband " << s["deadband"].GetDouble();
        if (s.HasMember("qos")) out << ", QoS " << s["qos"].GetUint();
        if (s.HasMember("retain")) out << ", retain " << onOff(s["retain"].GetBool());
        out << "\n";
        for (const Value& v : s["variables"].GetArray()) writeVariable(out, v, 2);
      }
    }
    for (const Value& s : c["subscribe"].GetArray()) {
      out << "Subscribe " << s["path"].GetString() << ": topic \"" << s["topic"].GetString() << "\", "
          << (s["raw"].GetBool() ? "raw" : "JSON");
      if (s.HasMember("qos")) out << ", QoS " << s["qos"].GetUint();
      out << "\n";
      for (const Value& v : s["variables"].GetArray()) writeVariable(out, v, 2);
    }
  }
  // Also printed on its own when configuration is null, so the text always ends with the verdict.
  out << (d["wouldStart"].GetBool() ? "Result: the service would start with this configuration.\n"
                                    : "Result: the service would not start with this configuration.\n");
}

// Copies each entry into the document's allocator as a {"path", "message"} object, keeping the
// order of the list.
Value problemList(const std::vector<ConfigurationProblem>& list, Allocator& a) {
  Value array(rapidjson::kArrayType);
  for (const ConfigurationProblem& p : list) {
    Value entry(rapidjson::kObjectType);
    entry.AddMember("path", text(p.path, a), a);
    entry.AddMember("message", text(p.message, a), a);
    array.PushBack(entry, a);
  }
  return array;
}

}  // namespace

// Without --check the other arguments are not examined, and the service runs normally. With
// --check, each argument must be --check or --json, each at most once. For example, "--check
// --json" gives kJson, "--check" gives kText, "--check -v" gives a usage error, and "--json" alone
// gives kNone.
CheckRequest parseCheckRequest(int argc, const char* const* argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check") check = true;
  // Checked first so that any argument without --check is left to the service.
  if (!check) return CheckRequest::kNone;
  int checks = 0, jsons = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--check") {
      ++checks;
    } else if (argument == "--json") {
      ++jsons;
    } else {
      return CheckRequest::kUsageError;
    }
  }
  // A repeated flag is a usage error even when it is otherwise valid.
  if (checks > 1 || jsons > 1) return CheckRequest::kUsageError;
  return jsons == 1 ? CheckRequest::kJson : CheckRequest::kText;
}

void writeCheckUsage(std::ostream& out) {
  out << "usage: ZAL_CLOUD_MQTT_OOP [--check [--json]]\n"
         "  --check   read the configuration from the variable server, list its problems and the\n"
         "            resolved configuration, and end (0: the service would start, 1: it would not)\n"
         "  --json    with --check: the same as one JSON document\n";
}

// Returns 0 when the service would start and 1 otherwise; the same verdict is written into the
// report.
int runConfigurationCheck(bool json, std::ostream& out) {
  // The service's reading traces as it goes; the check reports instead.
  setTraceLevel(0);
  Report report;
  const std::string root = kConfigurationRoot;
  std::shared_ptr<ZAL_MQTT_item> item;

  // One look at the variable server instead of the service's wait of up to 70 s.
  uint32_t state = 0, word = 0;
  // Only a failed connection is tested through status. In any other case the state decides, and
  // anything but RUNNING is reported with its numeric state.
  const uint32_t status = KalpApiDeviceGetStateA(&state, &word, 0, 0, 0, 0, 0, 0, 0, 0);
  if (status == KALPAPI_E_NO_COMMUNICATION) {
    report.problem("variable server", "no communication with the variable server.");
  } else if (state != KALPAPI_DEVICE_STATE_RUNNING) {
    report.problem("variable server", "the device is not running (state " + std::to_string(state) +
                                          "): the service waits for it.");
  } else {
    ConfigurationProblemLog log;
    std::string rootError;
    // Building the item is the service's own reading of the configuration; a runtime_error means
    // the root could not be built.
    try {
      item = std::make_shared<ZAL_MQTT_item>(root);
    } catch (const std::runtime_error& error) {
      rootError = error.what();
    }
    // Problems logged while the item was built are listed even when construction succeeded.
    for (const ConfigurationProblem& p : log.problems()) report.problem(p.path, p.message);
    if (!item) {
      // A problem a child reported and the root passed on (the TLS node) is listed once.
      if (log.problems().empty() || log.problems().back().message != rootError) report.problem(root, rootError);
      scanChildrenAfterRootFailure(root, report);
    }
  }

  rapidjson::Document& d = report.document;
  Allocator& a = report.a;
  // A default-constructed Value is null, and stays null when no item was built.
  Value configuration;  // null unless the configuration could be built and can work
  // The view must be built before wouldStart is decided, because tlsView can raise
  // stopsAtConnecting while it builds.
  if (item) configuration = configurationView(*item, report);
  // A PSK problem found in the view discards the view as well, so the report then shows no
  // configuration.
  const bool wouldStart = item != nullptr && !report.stopsAtConnecting;
  if (!wouldStart) configuration.SetNull();
  d.AddMember("root", text(root, a), a);
  d.AddMember("wouldStart", wouldStart, a);
  d.AddMember("problems", problemList(report.problemList, a), a);
  d.AddMember("warnings", problemList(report.warningList, a), a);
  d.AddMember("configuration", configuration, a);
  {
    // Handles of the configuration are closed before the report goes out.
    GVPvariable::ReleaseSummary summary;
    item.reset();
  }

  // The JSON form is pretty-printed and followed by a newline; the text form is produced from the
  // same document.
  if (json) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    out << buffer.GetString() << "\n";
  } else {
    writeText(out, d);
  }
  out.flush();
  // The exit code is read from the document, so it always matches the "wouldStart" member and the
  // result line.
  return d["wouldStart"].GetBool() ? 0 : 1;
}
