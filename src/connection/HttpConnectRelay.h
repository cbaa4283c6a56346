// The HTTP CONNECT relay: how the MQTT library reaches a broker through an HTTP proxy.
//
// The library can use a SOCKS5 proxy but no HTTP proxy, and it cannot be handed a socket that
// is already connected. So the relay listens on 127.0.0.1 (an ephemeral port) and answers the
// library as a SOCKS5 proxy would: for each connection the library asks for (broker name and
// port), it opens a tunnel with "CONNECT host:port" at the configured HTTP proxy and, once the
// proxy answers 200, copies bytes both ways until either side closes. The library keeps the
// broker's name as its peer, so TLS runs end to end and is checked against that name, exactly
// as on a direct connection; the relay sees only TLS records.
//
// Only the service's own client may use the relay: the library logs in with a random password
// made at start (SOCKS5 user and password authentication), anything else is turned away.
//
// Threads: one listener thread, started on first use, and one thread per relayed connection;
// all are stopped and joined when the process ends. Every blocking wait is bounded, so they
// notice the stop within a quarter of a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionPath.h"

class HttpConnectRelay {
 public:
  // How a relayed connection ended before its tunnel was up, for the connection's end in the
  // MQTT library: cause empty when nothing is known.
  struct Failure {
    std::string cause;
    bool permanent = false;  // the proxy refused (an HTTP 4xx status): retrying cannot mend it
  };

  // The process's relay.
  static HttpConnectRelay& instance();

  // Uses settings' HTTP proxy for the connections that follow; starts listening on first use.
  // Forgets an unclaimed failure of an earlier set-up. False when the relay cannot listen.
  bool configure(const ConnectionPathSettings& settings);
  // The relay's port on 127.0.0.1, and the SOCKS5 user and password the library logs in with.
  uint16_t port() const { return listenPort; }
  static const char* user() { return "zal-relay"; }
  const std::string& password() const { return secret; }
  // The failure of the last relayed connection that ended before its tunnel was up, once.
  Failure takeFailure();

  ~HttpConnectRelay();
  HttpConnectRelay(const HttpConnectRelay&) = delete;
  HttpConnectRelay& operator=(const HttpConnectRelay&) = delete;

 private:
  HttpConnectRelay();
  struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void listen();
  void relay(int client);
  void fail(const std::string& cause, bool permanent);

  // The proxy of the connections to come and the failure of the last one. Guarded by mutex
  // (taken for a copy or an assignment, nothing else held while it is).
  mutable std::mutex mutex;
  ConnectionPathSettings proxy;
  Failure failure;
  // Immutable once the listener runs.
  std::string secret;
  int listenFd = -1;
  uint16_t listenPort = 0;
  // Set when the process ends; every thread of the relay watches it.
  std::atomic<bool> stopping{false};
  std::thread listener;
  // The listener thread's own: the relayed connections' threads (joined once done).
  std::vector<std::unique_ptr<Session>> sessions;
};
