// Closed loop: the answers the service sends to the sender of a received message (the results
// of its write-back), and the allow-list that decides which response topics a sender may name.
//
// Answers are compact JSON (see the README's "Closed loop" section for their shapes). The
// allow-list is one topic filter: the root member strReplyTopicFilter, or when it is absent the
// request's own topic with its last level replaced by "#" ("plant/cmd/speed" allows
// "plant/cmd/#"). A response topic outside it is not used; it is traced once per topic.
#pragma once

#include <cstdint>
#include <string>

#include "PayloadCodec.h"

namespace reply {

// The payload member that carries a request id (echoed in the answer, not written anywhere).
constexpr const char* kRequestIdMember = "requestId";

// The answer to a JSON payload written under results: "written" (every member as sent),
// "partial" (some written, some refused), "refused" (nothing written, something refused) or
// "invalid" (not JSON, nothing written), with one entry per refused member.
std::string writeResultAnswer(const WriteResultCollector& results, const std::string& topic);
// The answer to a raw payload: "written", or "refused" with reason.
std::string rawAnswer(bool written, const std::string& topic, const std::string& reason);
// The answer to a message whose handling failed as a whole (an empty payload, a failed write).
std::string errorAnswer(const std::string& topic, const std::string& reason);

// The default allow-list filter for a request on topic: its last level replaced by "#".
std::string defaultFilter(const std::string& topic);

// Whether responseTopic may be used for an answer to a message on requestTopic: a topic without
// wildcards that matches filter (the default filter of requestTopic when filter is empty). A
// refused topic is traced at level 1 the first time (per topic, up to 256 topics).
bool responseTopicAllowed(const std::string& filter, const std::string& requestTopic,
                          const std::string& responseTopic);

}  // namespace reply
