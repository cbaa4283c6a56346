// Token authentication's hooks: the token's credentials, the renewal timer and its job.
#include "TokenRenewal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BrokerProfile.h"
#include "MainThreadPost.h"
#include "SasToken.h"
#include "SparkplugSession.h"
#include "Trace.h"
#include "ZAL_MQTT_lifecycle.h"

namespace {

// What the tokens of the current connection set-up are made of. Main thread only.
struct TokenSettings {
  std::vector<unsigned char> key;
  std::string resourceUri;
  std::string keyName;
  std::string userName;
  uint32_t lifetimeS = 0;
};
TokenSettings settings;
std::chrono::steady_clock::time_point renewAt;  // main thread

// active: the current set-up uses a token (main thread writes, any thread reads).
// timerGeneration: the renewal timer that may post; a new token or set-up makes older timers
//   end quietly. expiredGeneration: the generation whose timer posted last.
// renewalDisconnect: the main thread disconnected for a renewal; taken by the disconnect
//   callback on the network thread.
std::atomic<bool> active{false};
std::atomic<uint64_t> timerGeneration{0};
std::atomic<uint64_t> expiredGeneration{0};
std::atomic<bool> renewalDisconnect{false};
bool reconnectAtOnce = false;  // main thread

int64_t epochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes a token valid for the configured lifetime from now, hands it to the library with the
// user name, and starts the timer of its renewal at 80 % of the lifetime (at least one second).
bool setToken(mosquitto* client, bool renewal) {
  const int64_t expiry = epochSeconds() + settings.lifetimeS;
  std::string token = cloud::sasToken(settings.key, settings.resourceUri, expiry, settings.keyName);
  const int result = mosquitto_username_pw_set(client, settings.userName.c_str(), token.c_str());
  OPENSSL_cleanse(&token[0], token.size());
  if (result != MOSQ_ERR_SUCCESS) {
    TRACE(1, "Error setting user credentials.");
    return false;
  }
  // The expiry is not secret; the token is never traced.
  TRACE(2, renewal ? "SAS token renewed, valid until " : "SAS token made, valid until ", expiry, ".");
  const auto lifetime = std::chrono::milliseconds(int64_t{settings.lifetimeS} * 800);
  const auto wait = std::max<std::chrono::milliseconds>(lifetime, std::chrono::seconds(1));
  renewAt = std::chrono::steady_clock::now() + wait;
  const uint64_t generation = ++timerGeneration;
  std::thread([wait, generation] {
    std::this_thread::sleep_for(wait);
    if (timerGeneration.load() != generation) return;
    expiredGeneration = generation;
    postToMainThread(&ZAL_MQTT_stateMachine::tokenRenewalDue);
  }).detach();
  return true;
}

}  // namespace

bool prepareTokenAuthentication(mosquitto* client, const ZAL_MQTT_item& item) {
  ++timerGeneration;  // a timer of an earlier set-up posts nothing more
  renewalDisconnect = false;
  reconnectAtOnce = false;
  active = item.getUseSasToken();
  if (!active) return true;
  settings.key = item.getSasKey();
  settings.resourceUri = item.getSasResourceUri();
  settings.keyName = item.getSasKeyName();
  settings.lifetimeS = item.getSasTokenLifetimeS();
  // The user name: strUsername with user authentication, else the form the token-authenticated
  // cloud broker expects.
  settings.userName = item.getUseUserAuthentication() != 0 && !item.getUsername().empty()
                          ? item.getUsername()
                          : cloud::tokenBrokerUserName(item.getBrokerURL(), item.getClientID());
  TRACE(1, "Setting token credentials for broker connection.");
  return setToken(client, false);
}

void renewTokenIfDue(mosquitto* client) {
  if (!active.load() || client == nullptr || std::chrono::steady_clock::now() < renewAt) return;
  setToken(client, true);  // a failure keeps the old token: the broker's answer says the rest
}

bool takeRenewalDisconnect() { return renewalDisconnect.exchange(false); }

bool takeRenewalReconnect() {
  const bool atOnce = reconnectAtOnce;
  reconnectAtOnce = false;
  return atOnce;
}

void leaveForTokenRenewal(mosquitto* client) {
  if (!renewalDisconnect.load() || client == nullptr) return;
  sparkplugDeath(client);  // an edge node that leaves on purpose sends its death first
  // Queued behind what the stopped workers handed over last, so that the broker has it all.
  if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) renewalDisconnect = false;
}

void ZAL_MQTT_stateMachine::tokenRenewalDue() {
  if (!active.load() || expiredGeneration.load() != timerGeneration.load() || mosqClient == nullptr) return;
  // Outside ST_CONNECTED the next attempt carries the new token.
  if (currentState() != ST_CONNECTED) return;
  TRACE(1, "SAS token due for renewal: reconnecting to the broker with a new token.");
  // The connection ends as a lost one does, workers first (ST_CONNECTIONLOST's entry leaves the
  // broker through leaveForTokenRenewal), and the next attempt goes at once.
  renewalDisconnect = true;
  reconnectAtOnce = true;
  connectionToBrokerLost();
}
