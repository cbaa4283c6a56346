// The HTTP CONNECT relay: a SOCKS5 front towards the MQTT library, an HTTP CONNECT tunnel
// towards the proxy, and the copying in between.
#include "HttpConnectRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the library's SOCKS5 greeting and the proxy's answer may take, and how often a
// waiting thread looks at the stop flag.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr int kStopCheckMs = 250;
// The proxy's answer up to its empty line; a longer one is not an HTTP proxy's.
constexpr size_t kAnswerLimit = 16 * 1024;

// Waits until fd is ready for events, the deadline passes or the relay stops. True when ready.
bool waitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads exactly size bytes before the deadline. False on end of stream, error or time-out.
bool readExactly(int fd, unsigned char* data, size_t size, Clock::time_point deadline,
                 const std::atomic<bool>& stopping) {
  size_t got = 0;
  while (got < size) {
    if (!waitFor(fd, POLLIN, deadline, stopping)) return false;
    const ssize_t n = recv(fd, data + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size, const std::atomic<bool>& stopping) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const Clock::time_point deadline = Clock::now() + kHandshakeTime;
  while (size > 0) {
    if (!waitFor(fd, POLLOUT, deadline, stopping)) return false;
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void noDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A SOCKS5 reply with the given code (0 success) and an empty IPv4 bound address.
bool socksReply(int fd, unsigned char code, const std::atomic<bool>& stopping) {
  const unsigned char reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return writeAll(fd, reply, sizeof reply, stopping);
}

// Connects to host:port (any address the name has) before the deadline. The socket, or -1 with
// the reason in error.
int connectTo(const std::string& host, uint32_t port, Clock::time_point deadline,
              const std::atomic<bool>& stopping, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (lookup != 0) {
    error = gai_strerror(lookup);
    return -1;
  }
  int fd = -1;
  error = "no address";
  for (addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int result = connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      if (waitFor(fd, POLLOUT, deadline, stopping)) {
        int soError = 0;
        socklen_t length = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        errno = soError;
        result = soError == 0 ? 0 : -1;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (result != 0) {
      error = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd >= 0) noDelay(fd);
  return fd;
}

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Copies bytes both ways until either side closes or the relay stops.
void copyBothWays(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping.load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = poll(p, 2, kStopCheckMs);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || !writeAll(to, buffer, static_cast<size_t>(n), stopping)) return;
    }
  }
}

}  // namespace

HttpConnectRelay& HttpConnectRelay::instance() {
  static HttpConnectRelay relay;
  return relay;
}

HttpConnectRelay::HttpConnectRelay() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) == 1) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : random) {
      secret += digits[byte >> 4];
      secret += digits[byte & 15];
    }
  }
}

HttpConnectRelay::~HttpConnectRelay() {
  stopping = true;
  if (listener.joinable()) listener.join();
  for (auto& session : sessions)
    if (session->thread.joinable()) session->thread.join();
  if (listenFd >= 0) close(listenFd);
}

bool HttpConnectRelay::configure(const ConnectionPathSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    proxy = settings;
    failure = Failure{};
  }
  if (listener.joinable()) return true;
  if (secret.empty()) return false;  // no random password: the relay would be open to anyone
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 8) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenFd);
    listenFd = -1;
    return false;
  }
  listenPort = ntohs(address.sin_port);
  listener = std::thread([this] { listen(); });
  return true;
}

HttpConnectRelay::Failure HttpConnectRelay::takeFailure() {
  std::lock_guard<std::mutex> lock(mutex);
  Failure taken = failure;
  failure = Failure{};
  return taken;
}

void HttpConnectRelay::fail(const std::string& cause, bool permanent) {
  std::lock_guard<std::mutex> lock(mutex);
  failure = Failure{cause, permanent};
}

void HttpConnectRelay::listen() {
  while (!stopping.load()) {
    // Ended connections' threads are joined here, so that they do not pile up.
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, kStopCheckMs) <= 0) continue;
    const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    noDelay(client);
    sessions.push_back(std::make_unique<Session>());
    Session& session = *sessions.back();
    session.thread = std::thread([this, client, &session] {
      relay(client);
      close(client);
      session.done = true;
    });
  }
}

void HttpConnectRelay::relay(int client) {
  const Clock::time_point deadline = Clock::now() + kHandshakeTime;
  unsigned char head[4];

  // Greeting: only user and password authentication (method 2) is accepted.
  if (!readExactly(client, head, 2, deadline, stopping) || head[0] != 5) return;
  unsigned char methods[255];
  if (!readExactly(client, methods, head[1], deadline, stopping)) return;
  const bool offered = std::memchr(methods, 2, head[1]) != nullptr;
  const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? 2 : 0xFF)};
  if (!writeAll(client, choice, sizeof choice, stopping) || !offered) return;

  // The login: the relay's own user and random password.
  unsigned char field[256];
  if (!readExactly(client, head, 2, deadline, stopping) || head[0] != 1) return;
  const size_t userLength = head[1];
  if (!readExactly(client, field, userLength, deadline, stopping)) return;
  const std::string givenUser(reinterpret_cast<char*>(field), userLength);
  if (!readExactly(client, head, 1, deadline, stopping)) return;
  const size_t passwordLength = head[0];
  if (!readExactly(client, field, passwordLength, deadline, stopping)) return;
  const bool loggedIn = givenUser == user() && passwordLength == secret.size() &&
                        CRYPTO_memcmp(field, secret.data(), secret.size()) == 0;
  const unsigned char status[2] = {1, static_cast<unsigned char>(loggedIn ? 0 : 1)};
  if (!writeAll(client, status, sizeof status, stopping) || !loggedIn) return;

  // The request: CONNECT to a name, an IPv4 or an IPv6 address.
  if (!readExactly(client, head, 4, deadline, stopping) || head[0] != 5 || head[1] != 1) return;
  std::string host;
  if (head[3] == 1 || head[3] == 4) {
    const size_t size = head[3] == 1 ? 4 : 16;
    if (!readExactly(client, field, size, deadline, stopping)) return;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(head[3] == 1 ? AF_INET : AF_INET6, field, text, sizeof text);
    host = head[3] == 1 ? text : "[" + std::string(text) + "]";
  } else if (head[3] == 3) {
    if (!readExactly(client, head, 1, deadline, stopping) ||
        !readExactly(client, field, head[0], deadline, stopping))
      return;
    host.assign(reinterpret_cast<char*>(field), head[0]);
  } else {
    return;
  }
  // The name goes into the request line: nothing that could end it or add a header line.
  for (const char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return;
  unsigned char portBytes[2];
  if (!readExactly(client, portBytes, 2, deadline, stopping)) return;
  const std::string target = host + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]);

  ConnectionPathSettings settings;
  {
    std::lock_guard<std::mutex> lock(mutex);
    settings = proxy;
  }
  if (!settings.usesHttpProxy()) return;
  const std::string proxyName = settings.httpProxyHost + ":" + std::to_string(settings.httpProxyPort);

  // A proxy that cannot be reached is a lost connection like a broker that cannot be: the relay
  // closes without a SOCKS5 answer, which the library takes for a lost connection and tries
  // again (a SOCKS5 failure answer can end its network thread for good).
  std::string error;
  const int upstream = connectTo(settings.httpProxyHost, settings.httpProxyPort, deadline, stopping, error);
  if (upstream < 0) {
    fail("HTTP proxy " + proxyName + " not reachable: " + error, false);
    return;
  }
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (settings.sendsHttpProxyCredentials())
    request += "Proxy-Authorization: Basic " +
               base64(settings.httpProxyUser + ":" + settings.httpProxyPassword) + "\r\n";
  request += "\r\n";
  std::string answer;
  bool answered = writeAll(upstream, request.data(), request.size(), stopping);
  OPENSSL_cleanse(&request[0], request.size());
  size_t end = std::string::npos;
  while (answered && end == std::string::npos) {
    char buffer[1024];
    if (!waitFor(upstream, POLLIN, deadline, stopping)) {
      answered = false;
      break;
    }
    const ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      answered = false;
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
    end = answer.find("\r\n\r\n");
    if (end == std::string::npos && answer.size() > kAnswerLimit) answered = false;
  }
  if (!answered) {
    // Closed or silent before its answer: a proxy that is restarting.
    fail("HTTP proxy " + proxyName + " closed the connection before answering the tunnel request", false);
    close(upstream);
    return;
  }
  const std::string statusLine = answer.substr(0, answer.find("\r\n"));
  int code = 0;
  if (statusLine.compare(0, 5, "HTTP/") == 0) {
    const size_t space = statusLine.find(' ');
    if (space != std::string::npos) code = std::atoi(statusLine.c_str() + space + 1);
  }
  if (code < 200 || code > 299) {
    // 4xx: the proxy refuses (forbidden target, wrong or missing credentials), for good. 5xx:
    // the proxy could not reach the broker, which is a broker that cannot be reached.
    const bool permanent = code >= 400 && code <= 499;
    const std::string cause = "the HTTP proxy " + proxyName + (permanent ? " refused" : " could not open") +
                              " the tunnel to " + target + ": " + statusLine;
    if (permanent) TRACE(1, "Error: ", cause);
    fail(cause, permanent);
    if (permanent) socksReply(client, 2, stopping);  // the set-up ends: the library may stop
    close(upstream);
    return;
  }
  TRACE(2, "HTTP proxy tunnel to ", target, " open through ", proxyName, ".");
  // What came after the answer's empty line is already the broker's.
  const std::string early = answer.substr(end + 4);
  if (socksReply(client, 0, stopping) && writeAll(client, early.data(), early.size(), stopping))
    copyBothWays(client, upstream, stopping);
  close(upstream);
}
