// The way from the service to the broker when a plant's firewall stands between them: a SOCKS5
// proxy, an HTTP CONNECT proxy, and the ALPN protocols offered in the TLS handshake (brokers
// that answer MQTT on port 443 route by them). With none of them configured the MQTT library
// connects directly, exactly as without this folder.
//
// The SOCKS5 proxy is the MQTT library's own. The HTTP CONNECT proxy is not something the
// library can do, and it takes no ready socket either: the service runs a small relay on
// 127.0.0.1 that speaks SOCKS5 towards the library and opens the CONNECT tunnel for each
// connection (HttpConnectRelay.h). The library thus still connects to the broker by its name,
// and TLS runs end to end, checked against that name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;

// Default ports of the two proxies when their port members are absent.
constexpr uint32_t kSocksPortDefault = 1080;
constexpr uint32_t kHttpProxyPortDefault = 3128;

// The connection path members of the configuration root. Immutable once read.
struct ConnectionPathSettings {
  // ALPN protocol names in the order offered; empty: no ALPN.
  std::vector<std::string> alpnProtocols;
  // With ALPN: the certificate-based TLS node's files, for the TLS context that offers them.
  std::string tlsCaFile, tlsCaPath, tlsCertFile, tlsKeyFile;
  // SOCKS5 proxy; host empty: none. User empty: no authentication.
  std::string socksHost;
  uint32_t socksPort = kSocksPortDefault;
  std::string socksUser;
  std::string socksPassword;
  // HTTP CONNECT proxy; host empty: none. The Basic credentials go to the proxy only when
  // httpProxyAllowBasicAuth is set: Basic sends them readable to anything on the way.
  std::string httpProxyHost;
  uint32_t httpProxyPort = kHttpProxyPortDefault;
  std::string httpProxyUser;
  std::string httpProxyPassword;
  bool httpProxyAllowBasicAuth = false;

  bool usesSocks() const { return !socksHost.empty(); }
  bool usesHttpProxy() const { return !httpProxyHost.empty(); }
  bool usesProxy() const { return usesSocks() || usesHttpProxy(); }
  bool sendsHttpProxyCredentials() const { return httpProxyAllowBasicAuth && !httpProxyUser.empty(); }
  // True when anything differs from a direct connection without ALPN.
  bool configured() const { return usesSocks() || usesHttpProxy() || !alpnProtocols.empty(); }
};

// Splits a comma-separated list of ALPN protocol names (blanks around a name are dropped).
// Returns false, with list untouched, when a name is empty or longer than 255 bytes.
bool parseAlpnProtocols(const std::string& text, std::vector<std::string>& list);

// The protocol names joined by ", " for texts.
std::string alpnText(const std::vector<std::string>& list);

// ---- the hooks of the connection set-up and the MQTT library's callbacks --------------------

// Connection set-up (main thread, the library's loop not running): sets up the proxy and the
// ALPN protocols on client, after the TLS configuration. With nothing configured it does
// nothing. Traces the cause and returns false on failure.
bool connectionPathSetUp(mosquitto* client, const ConnectionPathSettings& settings);

// Network thread, once the broker accepted a connection: traces the ALPN protocol the broker
// chose (level 2), when protocols were offered.
void connectionPathConnected(mosquitto* client);

// How a connection attempt through a proxy ended before its tunnel was up: the cause (empty
// when the path knows none) and whether retrying cannot mend it (the proxy refused: an HTTP
// 4xx status, forbidden or credentials missing or wrong; a SOCKS5 login refused).
struct ConnectionPathEnd {
  std::string cause;
  bool permanent = false;
};
// Network thread, when a connection or an attempt ended with the library's error code result.
// Through the HTTP proxy, the relay's account of the attempt (each handed out once); through
// the SOCKS5 proxy, the library's codes of a SOCKS5 failure in its terms.
ConnectionPathEnd connectionPathEnded(int result);

// Network thread: a note on a TLS failure that the path explains (the broker chose none of the
// offered ALPN protocols), appended to the library's text; empty otherwise.
std::string connectionPathTlsNote();
