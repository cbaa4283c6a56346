// ZAL_MQTT_item: reading and validating the configuration root and building its children.
#include "ZAL_MQTT_item.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "BindProgress.h"
#include "ConfigurationProblems.h"
#include "KalpApi.h"
#include "SasToken.h"
#include "Trace.h"
#include "VariableServer.h"

namespace {

// Reads a required text member (up to the first NUL of a 256-byte buffer); any failure throws
// message, a text that fills the buffer is refused as too long.
std::string readRequiredText(const std::string& path, const char* message) {
  TextMember member = readTextMember(path);
  if (member.status != KALPAPI_OK) throw std::runtime_error(message);
  if (member.tooLong) throw std::runtime_error(textTooLongMessage(message, path));
  return std::move(member.text);
}

// Reads a required 4-byte member (of a 4-byte integer type); any failure throws message.
uint32_t readRequiredUint32(const std::string& path, const char* message) {
  uint32_t value = 0;
  if (readUint32Member(path, value) != KALPAPI_OK) throw std::runtime_error(message);
  return value;
}

// Reads an optional 4-byte member: absent gives fallback with the trace line absentTrace (none
// when it is null), any other failure throws message.
uint32_t readOptionalUint32(const std::string& path, uint32_t fallback, const char* absentTrace,
                            const char* message) {
  uint32_t value = 0;
  const uint32_t status = readUint32Member(path, value);
  if (status == KALPAPI_E_NOT_FOUND) {
    if (absentTrace != nullptr) TRACE(1, absentTrace);
    return fallback;
  }
  if (status != KALPAPI_OK) throw std::runtime_error(message);
  return value;
}

// Reads an optional text member (up to the first NUL of a 256-byte buffer): absent gives an
// empty text, without a trace line; any other failure throws message, a text that fills the
// buffer is refused as too long.
std::string readOptionalText(const std::string& path, const char* message) {
  TextMember member = readTextMember(path);
  if (member.status == KALPAPI_E_NOT_FOUND) return std::string();
  if (member.status != KALPAPI_OK) throw std::runtime_error(message);
  if (member.tooLong) throw std::runtime_error(textTooLongMessage(message, path));
  return std::move(member.text);
}

// True when the variable server reports that no node exists at path.
bool nodeAbsent(const std::string& path) {
  uint32_t handle = 0;
  const uint32_t status = KalpApiVarOpenHdlA(path.c_str(), &handle);
  if (status == KALPAPI_OK) KalpApiVarCloseHdl(&handle);
  return status == KALPAPI_E_NOT_FOUND;
}

// Byte width of a flag variable's value; the control flags are read and written at their own
// width, so that a BOOL or BYTE flag works as well as a DWORD one.
unsigned int flagWidth(uint32_t type) {
  switch (type) {
    case KALPAPI_TYPE_BOOL:
    case KALPAPI_TYPE_SINT8:
    case KALPAPI_TYPE_UINT8:
    case KALPAPI_TYPE_BYTE:
      return 1;
    case KALPAPI_TYPE_SINT16:
    case KALPAPI_TYPE_UINT16:
    case KALPAPI_TYPE_WORD:
      return 2;
    default:
      return 4;
  }
}

}  // namespace

ZAL_MQTT_item::ZAL_MQTT_item(std::string path) : GVPitem(path) {
  const std::string base = getName() + ".";
  // Progress lines while the variables are bound (none for a bind shorter than their interval).
  BindProgress bindProgress(getName());

  ApplicationName =
      readRequiredText(base + "ApplicationName", "Bad broker configuration: cannot read application name.");
  strClientID =
      readRequiredText(base + "strClientID", "Bad broker configuration: cannot read MQTT client ID.");

  xConnectedToBroker = std::make_shared<GVPvariable>(getName(), ".xConnectedToBroker", false);
  xErrorRetry = std::make_shared<GVPvariable>(getName(), ".xErrorRetry", false);

  BrokerURL = readRequiredText(base + "BrokerURL", "Bad broker configuration: cannot read broker URL.");
  BrokerPort = readRequiredUint32(base + "BrokerPort", "Bad broker configuration: cannot read broker port.");
  keepAliveTime =
      readRequiredUint32(base + "keepAliveTime", "Bad broker configuration: cannot read keep-alive time.");
  xCleanSession =
      readRequiredUint32(base + "xCleanSession", "Bad broker configuration: cannot read clean session flag.");
  xUseUserAuthentication = readRequiredUint32(
      base + "xUseUserAuthentication", "Bad broker configuration: cannot read user authentication flag.");
  if (xUseUserAuthentication != 0) {
    strUsername = readRequiredText(base + "strUsername", "Bad broker configuration: cannot read user name.");
    strPassword = readRequiredText(base + "strPassword", "Bad broker configuration: cannot read password.");
  }

  xActivateConnection = std::make_shared<GVPvariable>(getName(), ".xActivateConnection", false);

  // A missing TLS node, or one that selects neither kind of TLS, means: connect without TLS.
  // A node that selects a kind but cannot be used fails the whole configuration with its own
  // message: the service never falls back to cleartext, which would send the credentials
  // unprotected.
  const std::string tlsPath = base + "ZAL_MQTT_TLS:0";
  if (nodeAbsent(tlsPath)) {
    TRACE(1, "No TLS configuration or TLS configuration is invalid.");
  } else {
    try {
      tls = std::make_shared<ZAL_MQTT_TLS>(tlsPath);
    } catch (const ZAL_MQTT_TLS::NotSelected&) {
      tls.reset();
      TRACE(1, "No TLS configuration or TLS configuration is invalid.");
    } catch (const std::runtime_error& error) {
      reportConfigurationProblem(tlsPath, error.what());
      throw;
    }
  }

  uiTraceLevel = readOptionalUint32(base + "uiTraceLevel", 0,
                                    "Broker configuration: No uiTraceLevel defined. Defaulting to zero.",
                                    "Bad broker configuration: access to uiTraceLevel failed.");
  uiSubscribeQueueMemLimitKB =
      readOptionalUint32(base + "uiSubscribeQueueMemLimitKB", 1024,
                         "Broker configuration: No uiSubscribeQueueMemLimitKB defined. Defaulting to 1024.",
                         "Bad broker configuration: access to uiSubscribeQueueMemLimitKB failed.");
  // Optional and silent when absent: 0 (UTF-8) keeps payloads as they were.
  readOptionalFlag(base + "uiStringEncoding", uiStringEncoding,
                   "Bad broker configuration: access to uiStringEncoding failed.");
  if (uiStringEncoding > 1) {
    throw std::runtime_error(
        "Bad broker configuration: uiStringEncoding is neither 0 (UTF-8) nor 1 (Latin-1).");
  }

  // The pause of the member walks that bind the publish and subscribe variables. Absent: the
  // walks keep the default pause, untraced. A long pause would hold start-up for minutes
  // without need, so more than a second is refused.
  std::optional<GVPvariable::MemberPauseScope> browsePause;
  uint32_t browsePauseMs = 0;
  const uint32_t browseStatus =
      readUint32Member(base + "uiBrowsePauseMs", browsePauseMs);
  if (browseStatus == KALPAPI_OK) {
    if (browsePauseMs > 1000)
      throw std::runtime_error("Bad broker configuration: uiBrowsePauseMs is above 1000 ms.");
    uiBrowsePauseMs = browsePauseMs;
    browsePause.emplace(std::chrono::milliseconds(uiBrowsePauseMs));
  } else if (browseStatus != KALPAPI_E_NOT_FOUND) {
    throw std::runtime_error("Bad broker configuration: access to uiBrowsePauseMs failed.");
  }

  // Opt-in members: absent means off, without a trace line.
  strStatusTopic =
      readOptionalText(base + "strStatusTopic", "Bad broker configuration: access to strStatusTopic failed.");
  if (strStatusTopic.find_first_of("+#") != std::string::npos)
    throw std::runtime_error(
        "Bad broker configuration: strStatusTopic must not contain the wildcards + or #.");
  uiStatusPeriodS = readOptionalUint32(base + "uiStatusPeriodS", 0, nullptr,
                                       "Bad broker configuration: access to uiStatusPeriodS failed.");
  uiErrorRetryS = readOptionalUint32(base + "uiErrorRetryS", 0, nullptr,
                                     "Bad broker configuration: access to uiErrorRetryS failed.");
  uiReconnectMaxS = readOptionalUint32(base + "uiReconnectMaxS", 0, nullptr,
                                       "Bad broker configuration: access to uiReconnectMaxS failed.");
  // More than an hour between two attempts would leave a plant without its broker for hours
  // after the broker is back.
  if (uiReconnectMaxS > kReconnectMaxSLimit)
    throw std::runtime_error("Bad broker configuration: uiReconnectMaxS is above 3600 s.");
  uiMaxInflightMessages =
      readOptionalUint32(base + "uiMaxInflightMessages", 0, nullptr,
                         "Bad broker configuration: access to uiMaxInflightMessages failed.");
  if (uiMaxInflightMessages > 65535)
    throw std::runtime_error("Bad broker configuration: uiMaxInflightMessages is above 65535.");
  uiProtocolVersion = readOptionalUint32(base + "uiProtocolVersion", kProtocolVersion311, nullptr,
                                         "Bad broker configuration: access to uiProtocolVersion failed.");
  if (uiProtocolVersion != kProtocolVersion311 && uiProtocolVersion != kProtocolVersion5)
    throw std::runtime_error(
        "Bad broker configuration: uiProtocolVersion is neither 4 (MQTT 3.1.1) nor 5 (MQTT 5).");
  uiSessionExpiryS = readOptionalUint32(base + "uiSessionExpiryS", kDefaultSessionExpiryS, nullptr,
                                        "Bad broker configuration: access to uiSessionExpiryS failed.");
  // The command journal: off when absent; its age limit is read only with it.
  strCommandJournalFile = readOptionalText(
      base + "strCommandJournalFile", "Bad broker configuration: access to strCommandJournalFile failed.");
  if (!strCommandJournalFile.empty()) {
    uiCommandJournalMaxAgeS =
        readOptionalUint32(base + "uiCommandJournalMaxAgeS", kCommandJournalMaxAgeSDefault, nullptr,
                           "Bad broker configuration: access to uiCommandJournalMaxAgeS failed.");
    if (uiCommandJournalMaxAgeS == 0 || uiCommandJournalMaxAgeS > kCommandJournalMaxAgeSLimit)
      throw std::runtime_error(
          "Bad broker configuration: uiCommandJournalMaxAgeS is not between 1 and 86400 s.");
  }

  // Closed loop: the allow-list of response topics; absent: each request's own topic prefix.
  strReplyTopicFilter = readOptionalText(base + "strReplyTopicFilter",
                                         "Bad broker configuration: access to strReplyTopicFilter failed.");
  if (!strReplyTopicFilter.empty()) {
    // A filter: "+" and "#" only as whole levels, "#" only as the last one.
    bool valid = true;
    std::string::size_type start = 0;
    for (;;) {
      const std::string::size_type slash = strReplyTopicFilter.find('/', start);
      const std::string level =
          strReplyTopicFilter.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (level.find_first_of("+#") != std::string::npos && level.size() != 1) valid = false;
      if (level == "#" && slash != std::string::npos) valid = false;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!valid)
      throw std::runtime_error(
          "Bad broker configuration: strReplyTopicFilter is not a topic filter (+ and # only as whole "
          "levels, # only last).");
  }

  // Sparkplug B: the group switches the payloads and topics over; the edge node id defaults to
  // the client ID. Both are topic levels of their own, so they hold no "/", "+" or "#". The
  // node's death certificate is its last will, which the status topic's will would replace.
  strSparkplugGroupId = readOptionalText(base + "strSparkplugGroupId",
                                         "Bad broker configuration: access to strSparkplugGroupId failed.");
  if (!strSparkplugGroupId.empty()) {
    strSparkplugEdgeNodeId =
        readOptionalText(base + "strSparkplugEdgeNodeId",
                         "Bad broker configuration: access to strSparkplugEdgeNodeId failed.");
    if (strSparkplugEdgeNodeId.empty()) strSparkplugEdgeNodeId = strClientID;
    strSparkplugPrimaryHostId =
        readOptionalText(base + "strSparkplugPrimaryHostId",
                         "Bad broker configuration: access to strSparkplugPrimaryHostId failed.");
    if (strSparkplugPrimaryHostId.find_first_of("/+#") != std::string::npos)
      throw std::runtime_error(
          "Bad broker configuration: strSparkplugPrimaryHostId must not contain /, + or #.");
    if (strSparkplugGroupId.find_first_of("/+#") != std::string::npos)
      throw std::runtime_error("Bad broker configuration: strSparkplugGroupId must not contain /, + or #.");
    if (strSparkplugEdgeNodeId.find_first_of("/+#") != std::string::npos)
      throw std::runtime_error(
          "Bad broker configuration: the Sparkplug edge node id (strSparkplugEdgeNodeId, else strClientID) "
          "must not contain /, + or #.");
    if (!strStatusTopic.empty())
      throw std::runtime_error(
          "Bad broker configuration: strSparkplugGroupId and strStatusTopic cannot be combined (each needs "
          "the "
          "last will).");
  }

  readCloudMembers(base);
  // The way through a plant's firewall: the ALPN protocols offered in the TLS handshake and a
  // SOCKS5 or an HTTP CONNECT proxy. Opt-in, silent when absent; a proxy's port and credentials
  // are read only with its host.
  {
    const std::string alpn = readOptionalText(base + "strAlpnProtocols",
                                              "Bad broker configuration: access to strAlpnProtocols failed.");
    if (!alpn.empty()) {
      if (!parseAlpnProtocols(alpn, connectionPath.alpnProtocols))
        throw std::runtime_error("Bad broker configuration: strAlpnProtocols holds an empty protocol name.");
      // Offered in a TLS handshake that checks the broker's certificate (the context that
      // offers them is the service's own, built from the certificate files); without it there
      // is no handshake to offer them in.
      if (!tls || tls->getUseCertificateBasedTLS() == 0 || tls->getUsePSKBasedTLS() != 0)
        throw std::runtime_error("Bad broker configuration: strAlpnProtocols needs certificate-based TLS.");
      connectionPath.tlsCaFile = tls->getCAfilename();
      connectionPath.tlsCaPath = tls->getCAfilepath();
      connectionPath.tlsCertFile = tls->getCertfileName();
      connectionPath.tlsKeyFile = tls->getKeyfileName();
    }
    ConnectionPathSettings& path = connectionPath;
    path.socksHost =
        readOptionalText(base + "strSocksHost", "Bad broker configuration: access to strSocksHost failed.");
    if (path.usesSocks()) {
      path.socksPort = readOptionalUint32(base + "uiSocksPort", kSocksPortDefault, nullptr,
                                          "Bad broker configuration: access to uiSocksPort failed.");
      if (path.socksPort == 0 || path.socksPort > 65535)
        throw std::runtime_error("Bad broker configuration: uiSocksPort is not in 1..65535.");
      path.socksUser =
          readOptionalText(base + "strSocksUser", "Bad broker configuration: access to strSocksUser failed.");
      path.socksPassword = readOptionalText(base + "strSocksPassword",
                                            "Bad broker configuration: access to strSocksPassword failed.");
      if (path.socksUser.empty() && !path.socksPassword.empty())
        throw std::runtime_error("Bad broker configuration: strSocksPassword needs strSocksUser.");
    }
    path.httpProxyHost = readOptionalText(base + "strHttpProxyHost",
                                          "Bad broker configuration: access to strHttpProxyHost failed.");
    if (path.usesHttpProxy()) {
      path.httpProxyPort = readOptionalUint32(base + "uiHttpProxyPort", kHttpProxyPortDefault, nullptr,
                                              "Bad broker configuration: access to uiHttpProxyPort failed.");
      if (path.httpProxyPort == 0 || path.httpProxyPort > 65535)
        throw std::runtime_error("Bad broker configuration: uiHttpProxyPort is not in 1..65535.");
      path.httpProxyUser = readOptionalText(base + "strHttpProxyUser",
                                            "Bad broker configuration: access to strHttpProxyUser failed.");
      path.httpProxyPassword = readOptionalText(
          base + "strHttpProxyPassword", "Bad broker configuration: access to strHttpProxyPassword failed.");
      if (path.httpProxyUser.empty() && !path.httpProxyPassword.empty())
        throw std::runtime_error("Bad broker configuration: strHttpProxyPassword needs strHttpProxyUser.");
      if (path.httpProxyUser.find(':') != std::string::npos)
        throw std::runtime_error("Bad broker configuration: strHttpProxyUser must not contain a colon.");
      uint32_t allowBasicAuth = 0;
      readOptionalFlag(base + "xHttpProxyAllowBasicAuth", allowBasicAuth,
                       "Bad broker configuration: access to xHttpProxyAllowBasicAuth failed.");
      if (allowBasicAuth > 1)
        throw std::runtime_error("Bad broker configuration: xHttpProxyAllowBasicAuth is neither 0 nor 1.");
      path.httpProxyAllowBasicAuth = allowBasicAuth == 1;
    }
    if (path.usesSocks() && path.usesHttpProxy())
      throw std::runtime_error(
          "Bad broker configuration: strSocksHost and strHttpProxyHost cannot be combined (one proxy at a time).");
  }

  // The members are read first, so that the children get the application name.
  addChildPattern("ZAL_MQTT_subscribe:\\d+");
  addChildPattern("ZAL_MQTT_publish:\\d+");
  addChildPattern("ZAL_MQTT_broker:\\d+");
  scanChildren();
  std::stable_sort(failoverBrokers.begin(), failoverBrokers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Read only with a failover list; silent when absent, as the other opt-in members.
  if (!failoverBrokers.empty()) {
    uiFailoverAfterS = readOptionalUint32(base + "uiFailoverAfterS", kFailoverAfterSDefault, nullptr,
                                          "Bad broker configuration: access to uiFailoverAfterS failed.");
    if (uiFailoverAfterS > kFailoverAfterSLimit)
      throw std::runtime_error("Bad broker configuration: uiFailoverAfterS is above 3600 s.");
  }

  if (ApplicationName.empty())
    throw std::runtime_error("Bad broker configuration: application name is empty.");
  if (BrokerURL.empty()) throw std::runtime_error("Bad broker configuration: broker URL is empty.");
  if (keepAliveTime == 0) throw std::runtime_error("Bad broker configuration: keep-alive time is zero.");
  if (xUseUserAuthentication == 1 && strUsername.empty()) {
    throw std::runtime_error("Bad broker configuration: user name is empty in user authentication.");
  }
  if (publishConfigurations.empty() && subscribeConfigurations.empty()) {
    throw std::runtime_error(
        "Bad ZAL_MQTT configuration: neither publish- nor subscribe configuration found.");
  }
}

namespace {

// One further broker of the failover list: BrokerURL and BrokerPort, as at the root. Throws
// std::runtime_error naming the problem.
BrokerAddress readFailoverBroker(const std::string& name) {
  BrokerAddress broker;
  broker.host = readRequiredText(name + ".BrokerURL", "Bad failover broker: cannot read broker URL.");
  broker.port = readRequiredUint32(name + ".BrokerPort", "Bad failover broker: cannot read broker port.");
  if (broker.host.empty()) throw std::runtime_error("Bad failover broker: broker URL is empty.");
  if (broker.port == 0 || broker.port > 65535)
    throw std::runtime_error("Bad failover broker: broker port is not in 1..65535.");
  return broker;
}

}  // namespace

std::vector<BrokerAddress> ZAL_MQTT_item::getBrokers() const {
  std::vector<BrokerAddress> brokers{BrokerAddress{BrokerURL, BrokerPort}};
  for (const auto& entry : failoverBrokers) brokers.push_back(entry.second);
  return brokers;
}

void ZAL_MQTT_item::createChild(std::string name, unsigned int uiIndex) {
  if (uiIndex > 2) {
    TRACE(1, "Error: ZAL_MQTT_item::createChild() called with unexpected uiIndex ", uiIndex, " !");
    assert(!"ZAL_MQTT_item::createChild() called with an index of no registered pattern");
    std::abort();
  }
  BindProgress::setCurrent(name);
  try {
    if (uiIndex == 2) {
      const unsigned long index = std::strtoul(name.c_str() + name.rfind(':') + 1, nullptr, 10);
      failoverBrokers.emplace_back(index, readFailoverBroker(name));
    } else if (uiIndex == 0) {
      subscribeConfigurations.push_back(std::make_shared<ZAL_MQTT_VarTopicSet>(name, ApplicationName));
    } else {
      publishConfigurations.push_back(std::make_shared<ZAL_MQTT_publish>(name, ApplicationName));
    }
  } catch (const std::runtime_error& error) {
    // One bad child costs only that child; the configuration as a whole fails only when no
    // publish or subscribe configuration survives.
    TRACE(1, "ZAL_MQTT child item exception: ");
    TRACE(1, error.what());
    TRACE(1, "Skipped configuration node: ", name);
    reportConfigurationProblem(name, error.what());
  }
}

uint32_t ZAL_MQTT_item::readActivateConnection() const {
  switch (flagWidth(xActivateConnection->getType())) {
    case 1:
      return xActivateConnection->readUint8();
    case 2:
      return xActivateConnection->readUint16();
    default:
      return xActivateConnection->readUint32();
  }
}

void ZAL_MQTT_item::writeConnectedToBroker(uint32_t value) const {
  switch (flagWidth(xConnectedToBroker->getType())) {
    case 1:
      xConnectedToBroker->writeUint8(static_cast<uint8_t>(value));
      break;
    case 2:
      xConnectedToBroker->writeUint16(static_cast<uint16_t>(value));
      break;
    default:
      xConnectedToBroker->writeUint32(value);
      break;
  }
}

// Opt-in members of cloud brokers, silent when absent. The key is checked here, so that a key
// that cannot sign is a configuration error and not a refused connection later; its text is
// kept nowhere and appears in no message.
void ZAL_MQTT_item::readCloudMembers(const std::string& base) {
  const std::string profileName = readOptionalText(
      base + "strBrokerProfile", "Bad broker configuration: access to strBrokerProfile failed.");
  const std::optional<cloud::BrokerProfile> profile = cloud::BrokerProfile::byName(profileName);
  if (!profile)
    throw std::runtime_error(
        "Bad broker configuration: strBrokerProfile is none of generic, azure-iot-hub and aws-iot-core.");
  brokerProfile = *profile;

  TextMember key = readTextMember(base + "strSasKey");
  if (key.status == KALPAPI_E_NOT_FOUND) return;
  if (key.status != KALPAPI_OK)
    throw std::runtime_error("Bad broker configuration: access to strSasKey failed.");
  if (key.tooLong)
    throw std::runtime_error(
        textTooLongMessage("Bad broker configuration: access to strSasKey failed.", base + "strSasKey"));
  if (key.text.empty()) throw std::runtime_error("Bad broker configuration: strSasKey is empty.");
  std::optional<std::vector<unsigned char>> bytes = cloud::decodeBase64(key.text);
  std::fill(key.text.begin(), key.text.end(), '\0');
  if (!bytes) throw std::runtime_error("Bad broker configuration: strSasKey is not base64.");
  strSasResourceUri = readOptionalText(base + "strSasResourceUri",
                                       "Bad broker configuration: access to strSasResourceUri failed.");
  if (strSasResourceUri.empty()) strSasResourceUri = cloud::defaultTokenResourceUri(BrokerURL, strClientID);
  uiSasTokenLifetimeS = readOptionalUint32(base + "uiSasTokenLifetimeS", kDefaultSasTokenLifetimeS, nullptr,
                                           "Bad broker configuration: access to uiSasTokenLifetimeS failed.");
  if (uiSasTokenLifetimeS == 0)
    throw std::runtime_error("Bad broker configuration: uiSasTokenLifetimeS is zero.");
  strSasKeyName =
      readOptionalText(base + "strSasKeyName", "Bad broker configuration: access to strSasKeyName failed.");
  sasKey = std::move(*bytes);
}

ZAL_MQTT_item::~ZAL_MQTT_item() = default;
