// Broker profiles: names, known limits and topic rules.
#include "BrokerProfile.h"

#include <algorithm>

namespace cloud {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<BrokerProfile> BrokerProfile::byName(const std::string& name) {
  // An empty name counts as generic. Default limits mean retained messages are taken, QoS up to 2,
  // and no size or topic limit, because each 0 means no known limit.
  if (name.empty() || name == "generic") return BrokerProfile(Kind::Generic, "generic", BrokerLimits{});
  if (name == "azure-iot-hub") {
    // Device-to-cloud messages up to 256 KB, QoS 0 and 1, no retained messages.
    BrokerLimits limits;
    // Only retain, QoS and payload size change here. Topic length and slash counts stay 0, so
    // topicLengthProblem is never reached for this kind anyway.
    limits.retainSupported = false;
    limits.highestQoS = 1;
    limits.largestPayloadBytes = 256 * 1024;
    return BrokerProfile(Kind::TokenBroker, name, limits);
  }
  if (name == "aws-iot-core") {
    // Payloads up to 128 KB, QoS 0 and 1, topics up to 256 bytes with at most 7 slashes.
    BrokerLimits limits;
    // Retained messages stay allowed here (the default), unlike the token broker.
    limits.highestQoS = 1;
    limits.largestPayloadBytes = 128 * 1024;
    limits.longestTopicBytes = 256;
    limits.mostTopicSlashes = 7;
    return BrokerProfile(Kind::CertificateBroker, name, limits);
  }
  // An unknown name gives an empty optional rather than a generic profile, so the caller can
  // report it.
  return std::nullopt;
}

std::string BrokerProfile::topicLengthProblem(const std::string& topic) const {
  // Length is checked before slashes, so a topic over both limits reports only its length. For
  // example, a 300-byte topic against 256 gives "the topic has 300 bytes, more than the 256 the
  // broker takes".
  if (limits_.longestTopicBytes != 0 && topic.size() > limits_.longestTopicBytes)
    return "the topic has " + std::to_string(topic.size()) + " bytes, more than the " +
           std::to_string(limits_.longestTopicBytes) + " the broker takes";
  // Every '/' counts, a leading one too: "/a/b/c" has 3. With a limit of 7, only 8 or more are
  // refused.
  const auto slashes = static_cast<size_t>(std::count(topic.begin(), topic.end(), '/'));
  if (limits_.mostTopicSlashes != 0 && slashes > limits_.mostTopicSlashes)
    return "the topic has " + std::to_string(slashes) + " slashes, more than the " +
           std::to_string(limits_.mostTopicSlashes) + " the broker takes";
  return std::string();
}

std::string BrokerProfile::publishTopicProblem(const std::string& topic, const std::string& clientId) const {
  switch (kind_) {
    case Kind::Generic:
      return std::string();
    case Kind::TokenBroker: {
      // A device publishes its messages under devices/<device id>/messages/events/ (the rest of
      // the topic is a property bag), or to the broker's own $iothub/ topics.
      const std::string events = "devices/" + clientId + "/messages/events/";
      // For clientId "d1", "devices/d1/messages/events/x" is accepted.
      // "devices/d1/messages/events" is accepted too, through the appended slash. A topic under
      // "devices/d2/" is refused.
      if (startsWith(topic, events) || topic + "/" == events || startsWith(topic, "$iothub/"))
        return std::string();
      return "the broker takes messages of this device only on topics that begin with \"" + events + "\"";
    }
    case Kind::CertificateBroker:
      // "$aws/" topics pass on to the length checks. Any other "$" topic is refused before its
      // length is looked at.
      if (startsWith(topic, "$") && !startsWith(topic, "$aws/"))
        return "topics that begin with $ are reserved by the broker";
      return topicLengthProblem(topic);
  }
  // Reached only if kind_ holds a value outside the three enumerators; the topic is then accepted.
  return std::string();
}

std::string BrokerProfile::subscribeFilterProblem(const std::string& filter,
                                                  const std::string& clientId) const {
  switch (kind_) {
    case Kind::Generic:
      return std::string();
    case Kind::TokenBroker: {
      const std::string deviceBound = "devices/" + clientId + "/messages/devicebound/";
      // Unlike publishing, the prefix without its trailing slash is not accepted here.
      if (startsWith(filter, deviceBound) || startsWith(filter, "$iothub/")) return std::string();
      return "the broker lets this device subscribe only to filters that begin with \"" + deviceBound + "\"";
    }
    case Kind::CertificateBroker:
      if (startsWith(filter, "$") && !startsWith(filter, "$aws/"))
        return "topics that begin with $ are reserved by the broker";
      return topicLengthProblem(filter);
  }
  return std::string();
}

std::string tokenBrokerUserName(const std::string& host, const std::string& deviceId) {
  // Host "h" and device "d" give "h/d/?api-version=" followed by kTokenBrokerApiVersion.
  return host + "/" + deviceId + "/?api-version=" + kTokenBrokerApiVersion;
}

std::string defaultTokenResourceUri(const std::string& host, const std::string& deviceId) {
  // Nothing is encoded here; sasToken form-encodes the URI when it signs it.
  return host + "/devices/" + deviceId;
}

}  // namespace cloud
