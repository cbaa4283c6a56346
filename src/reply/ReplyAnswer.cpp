// Closed loop: answers and the response-topic allow-list.
#include "ReplyAnswer.h"

#include <mosquitto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mutex>
#include <set>

#include "Trace.h"

namespace reply {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeText(Writer& writer, const char* key, const std::string& value) {
  writer.Key(key);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string finish(const rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Topics whose refusal was traced (guarded by refusedMutex; taken only here, never with
// another lock).
std::mutex refusedMutex;
std::set<std::string> refusedTraced;
constexpr size_t kRefusedTracedLimit = 256;

}  // namespace

// The result is "invalid" whenever parsing failed. Otherwise it is "written" when nothing was
// refused or left out (even if written is 0), "refused" when some were refused and none written,
// and "partial" otherwise. Example: written 3 with one refused gives "partial".
std::string writeResultAnswer(const WriteResultCollector& results, const std::string& topic) {
  const bool allWritten = results.refused.empty() && results.refusedLeftOut == 0;
  const char* result = !results.parsed        ? "invalid"
                       : allWritten           ? "written"
                       : results.written == 0 ? "refused"
                                              : "partial";
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writeText(writer, "result", result);
  writeText(writer, "topic", topic);
  if (results.requestId) {
    writer.Key("requestId");
    // RawValue copies requestId into the output unescaped, so it must already be valid JSON string
    // text.
    writer.RawValue(results.requestId->c_str(), results.requestId->size(), rapidjson::kStringType);
  }
  writer.Key("written");
  writer.Uint64(results.written);
  writer.Key("refused");
  writer.StartArray();
  for (const MemberResult& entry : results.refused) {
    writer.StartObject();
    writeText(writer, "member", entry.member);
    writeText(writer, "error", memberRefusalName(entry.refusal));
    writeText(writer, "reason", entry.reason);
    writer.EndObject();
  }
  writer.EndArray();
  // Only present when some refusals were counted but not listed in the array above.
  if (results.refusedLeftOut > 0) {
    writer.Key("refusedLeftOut");
    writer.Uint64(results.refusedLeftOut);
  }
  writer.EndObject();
  return finish(buffer);
}

// A "reason" field is added only for a refusal.
std::string rawAnswer(bool written, const std::string& topic, const std::string& reason) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writeText(writer, "result", written ? "written" : "refused");
  writeText(writer, "topic", topic);
  if (!written) writeText(writer, "reason", reason);
  writer.EndObject();
  return finish(buffer);
}

std::string errorAnswer(const std::string& topic, const std::string& reason) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writeText(writer, "result", "error");
  writeText(writer, "topic", topic);
  writeText(writer, "reason", reason);
  writer.EndObject();
  return finish(buffer);
}

// Keeps everything up to and including the last slash and appends "#". Example: "a/b/set" becomes
// "a/b/#", "a/" becomes "a/#", and a topic with no slash becomes "#".
std::string defaultFilter(const std::string& topic) {
  const std::string::size_type slash = topic.rfind('/');
  return slash == std::string::npos ? std::string("#") : topic.substr(0, slash + 1) + "#";
}

bool responseTopicAllowed(const std::string& filter, const std::string& requestTopic,
                          const std::string& responseTopic) {
  // An empty filter falls back to the request topic's parent level.
  const std::string used = filter.empty() ? defaultFilter(requestTopic) : filter;
  bool match = false;
  // The response topic must be non-empty, free of "+" and "#", and matched by the filter; a
  // matching error from mosquitto counts as not allowed.
  const bool allowed =
      !responseTopic.empty() && responseTopic.find_first_of("+#") == std::string::npos &&
      mosquitto_topic_matches_sub(used.c_str(), responseTopic.c_str(), &match) == MOSQ_ERR_SUCCESS && match;
  if (allowed) return true;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(refusedMutex);
    // insert reports true only the first time a topic is seen; once 256 topics are stored, no
    // further refusals are traced at all.
    if (refusedTraced.size() < kRefusedTracedLimit) first = refusedTraced.insert(responseTopic).second;
  }
  // The trace runs after the lock is released, so refusedMutex is never held while tracing.
  if (first)
    TRACE(1, "Reply: response topic '", responseTopic, "' of a message on '", requestTopic,
          "' is outside the allowed filter '", used, "' (strReplyTopicFilter); no answer sent to it.");
  return false;
}

}  // namespace reply
