// Broker profiles: what a cloud IoT broker is known to refuse, so that the configuration check
// can name it and the publish workers can refuse a payload locally instead of being cut off.
//
//   generic         no known limits (the default)
//   azure-iot-hub   the token-authenticated cloud broker
//   aws-iot-core    the certificate-authenticated cloud broker
//
// The limits are taken from the brokers' public documentation and may change; they are a help
// for commissioning, not a guarantee.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cloud {

struct BrokerLimits {
  bool retainSupported = true;  // false: the broker does not take retained messages
  uint32_t highestQoS = 2;
  size_t largestPayloadBytes = 0;  // 0: no known limit
  size_t longestTopicBytes = 0;    // 0: no known limit
  size_t mostTopicSlashes = 0;     // 0: no known limit
};

class BrokerProfile {
 public:
  // The profile of a configured name; the empty name is generic. Empty for an unknown name.
  static std::optional<BrokerProfile> byName(const std::string& name);

  const std::string& name() const { return name_; }
  bool isGeneric() const { return kind_ == Kind::Generic; }
  const BrokerLimits& limits() const { return limits_; }

  // Why the broker refuses publishing to topic, or an empty text when it takes it. clientId
  // is the device identity where the broker puts it into the topics.
  std::string publishTopicProblem(const std::string& topic, const std::string& clientId) const;
  // Why the broker refuses a subscription to filter, or an empty text.
  std::string subscribeFilterProblem(const std::string& filter, const std::string& clientId) const;
  // True when a payload of size bytes is above the broker's largest.
  bool payloadTooLarge(size_t size) const {
    return limits_.largestPayloadBytes != 0 && size > limits_.largestPayloadBytes;
  }

 private:
  enum class Kind { Generic, TokenBroker, CertificateBroker };
  BrokerProfile(Kind kind, std::string name, BrokerLimits limits)
      : kind_(kind), name_(std::move(name)), limits_(limits) {}
  std::string topicLengthProblem(const std::string& topic) const;

  Kind kind_;
  std::string name_;
  BrokerLimits limits_;
};

// The API version the token-authenticated cloud broker's user name carries.
constexpr const char* kTokenBrokerApiVersion = "2021-04-12";

// The user name the token-authenticated cloud broker expects: <host>/<deviceId>/?api-version=...
std::string tokenBrokerUserName(const std::string& host, const std::string& deviceId);

// The resource URI a device's token is signed for when none is configured: <host>/devices/<deviceId>.
std::string defaultTokenResourceUri(const std::string& host, const std::string& deviceId);

}  // namespace cloud
