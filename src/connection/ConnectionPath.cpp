// The connection path: the proxy and the ALPN protocols set up on the MQTT library's client,
// and what its callbacks learn about them.
#include "ConnectionPath.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

#include "HttpConnectRelay.h"
#include "Trace.h"

namespace {

// The ALPN protocols of the current connection set-up, as text, empty when none are offered;
// the SOCKS5 proxy as host:port, empty when none. Written by the connection set-up, read by
// the network thread. Guarded by pathMutex (held for a copy or an assignment, nothing else
// held).
std::mutex pathMutex;
std::string alpnOffered;
std::string socksProxy;
// Set by the handshake when the broker completed it without choosing one of the offered
// protocols, which the service refuses; taken by the library's error report that follows.
std::atomic<bool> alpnNoneChosen{false};
// The current set-up goes through the HTTP proxy relay. Written by the set-up, read by the
// network thread.
std::atomic<bool> httpRelayInUse{false};

std::string offeredText() {
  std::lock_guard<std::mutex> lock(pathMutex);
  return alpnOffered;
}

// Certificate check of a connection that offers ALPN protocols: the chain against the
// configured CA, the broker's name (the library names the broker in the handshake's server name
// indication, also through a proxy, so that is the name to check), and then the broker must
// have chosen one of the offered protocols. A TLS front that routes by ALPN and finds none it
// knows completes the handshake and closes; refusing it here ends the attempt before any MQTT
// byte, credentials included, is sent. The broker's choice is known at this point: it comes in
// the server's hello (TLS 1.2) or its encrypted extensions (TLS 1.3), both before its
// certificate.
int verifyWithAlpn(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* broker = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (broker == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, broker) != 1 &&
      X509_VERIFY_PARAM_set1_host(param, broker, 0) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  const int verified = X509_verify_cert(store);
  if (verified <= 0) return verified;
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  if (length != 0) return verified;
  alpnNoneChosen = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// OpenSSL's reason for the last failure, for the trace.
std::string openSslReason() {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// The library takes one ALPN protocol only (its option sends the whole text as one name), so
// the list is set on a TLS context of the service's own. The library's defaults cannot complete
// such a context in 2.0.11 (its certificate check then fails every server), so the context is
// whole here: CA, client certificate and key of the TLS node, TLS 1.2 or later, the peer
// verified by verifyWithAlpn. Traces the cause and returns false on failure.
bool setAlpnProtocols(mosquitto* client, const ConnectionPathSettings& settings) {
  std::string wire;
  for (const std::string& name : settings.alpnProtocols) {
    wire += static_cast<char>(name.size());
    wire += name;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return false;
  auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
  const char* step = "TLS context";
  bool set = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
  if (set) {
    step = "CA file or folder";
    set = settings.tlsCaFile.empty() && settings.tlsCaPath.empty()
              ? SSL_CTX_set_default_verify_paths(context) == 1
              : SSL_CTX_load_verify_locations(context, orNull(settings.tlsCaFile),
                                              orNull(settings.tlsCaPath)) == 1;
  }
  if (set && !settings.tlsCertFile.empty()) {
    step = "certificate file";
    set = SSL_CTX_use_certificate_chain_file(context, settings.tlsCertFile.c_str()) == 1;
  }
  if (set && !settings.tlsKeyFile.empty()) {
    step = "key file";
    set = SSL_CTX_use_PrivateKey_file(context, settings.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_check_private_key(context) == 1;
  }
  if (set) {
    step = "ALPN protocols";
    // SSL_CTX_set_alpn_protos returns 0 on success.
    set = SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned int>(wire.size())) == 0;
  }
  if (!set) {
    TRACE(1, "Error: cannot set up TLS with ALPN protocols (", step, "): ", openSslReason());
    SSL_CTX_free(context);
    return false;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, verifyWithAlpn, nullptr);
  // The library takes its own reference to the context and frees it with the client.
  set = mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) == MOSQ_ERR_SUCCESS &&
        mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, context) == MOSQ_ERR_SUCCESS;
  SSL_CTX_free(context);
  if (!set) TRACE(1, "Error: cannot set the TLS ALPN protocols.");
  return set;
}

}  // namespace

bool parseAlpnProtocols(const std::string& text, std::vector<std::string>& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (name.empty() || name.size() > 255) return false;
    names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  list = names;
  return true;
}

std::string alpnText(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& name : list) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool connectionPathSetUp(mosquitto* client, const ConnectionPathSettings& settings) {
  alpnNoneChosen = false;
  httpRelayInUse = settings.usesHttpProxy();
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    alpnOffered = alpnText(settings.alpnProtocols);
    socksProxy = settings.usesSocks() ? settings.socksHost + ":" + std::to_string(settings.socksPort) : "";
  }
  if (settings.usesHttpProxy()) {
    // The library connects to the relay as to a SOCKS5 proxy, and names the broker to it.
    HttpConnectRelay& relay = HttpConnectRelay::instance();
    TRACE(1, "Connecting through the HTTP proxy ", settings.httpProxyHost, ":", settings.httpProxyPort, ".");
    if (!relay.configure(settings) ||
        mosquitto_socks5_set(client, "127.0.0.1", relay.port(), HttpConnectRelay::user(),
                             relay.password().c_str()) != MOSQ_ERR_SUCCESS) {
      TRACE(1, "Error: cannot set up the HTTP proxy relay.");
      return false;
    }
  } else if (settings.usesSocks()) {
    TRACE(1, "Connecting through the SOCKS5 proxy ", settings.socksHost, ":", settings.socksPort, ".");
    const bool login = !settings.socksUser.empty();
    if (mosquitto_socks5_set(client, settings.socksHost.c_str(), static_cast<int>(settings.socksPort),
                             login ? settings.socksUser.c_str() : nullptr,
                             login ? settings.socksPassword.c_str() : nullptr) != MOSQ_ERR_SUCCESS) {
      TRACE(1, "Error: cannot set up the SOCKS5 proxy.");
      return false;
    }
  }
  if (!settings.alpnProtocols.empty()) {
    TRACE(1, "TLS ALPN protocols offered: ", alpnText(settings.alpnProtocols), ".");
    if (!setAlpnProtocols(client, settings)) return false;
  }
  return true;
}

void connectionPathConnected(mosquitto* client) {
  if (offeredText().empty()) return;
  const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(client));
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  if (ssl != nullptr) SSL_get0_alpn_selected(ssl, &chosen, &length);
  TRACE(2, "TLS ALPN protocol chosen by the broker: ",
        std::string(reinterpret_cast<const char*>(chosen), length));
}

ConnectionPathEnd connectionPathEnded(int result) {
  if (httpRelayInUse.load()) {
    const HttpConnectRelay::Failure failure = HttpConnectRelay::instance().takeFailure();
    return ConnectionPathEnd{failure.cause, failure.permanent};
  }
  std::string socks;
  {
    std::lock_guard<std::mutex> lock(pathMutex);
    socks = socksProxy;
  }
  if (socks.empty()) return ConnectionPathEnd{};
  // The library ends a SOCKS5 login that the proxy refused with MOSQ_ERR_AUTH, and a connection
  // the proxy could not open to the broker with MOSQ_ERR_NO_CONN or MOSQ_ERR_PROXY (as the
  // proxy answers or closes).
  if (result == MOSQ_ERR_AUTH)
    return ConnectionPathEnd{"the SOCKS5 proxy " + socks + " refused the login", true};
  if (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_PROXY)
    return ConnectionPathEnd{"the SOCKS5 proxy " + socks + " could not open the connection to the broker",
                             false};
  return ConnectionPathEnd{};
}

std::string connectionPathTlsNote() {
  if (!alpnNoneChosen.exchange(false)) return std::string();
  return " (the broker chose none of the offered ALPN protocols: " + offeredText() + ")";
}
