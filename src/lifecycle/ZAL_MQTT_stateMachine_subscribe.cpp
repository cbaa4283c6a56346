// Life-cycle machine: the subscribe path.
//
// The MQTT library's network thread hands every received message to callback_on_message, which
// copies it into subscribeQueue (bounded by the configured limit, payload bytes only) and never
// waits for the variable server or the worker. The subscribe worker, one per connected period,
// takes the copies out in arrival order and writes each into the variables of the first
// subscribe configuration whose topic filter matches, as JSON or as raw text.
//
// The byte count subscribeQueueBytes always equals the sum of the payload lengths of the
// messages in subscribeQueue: every append adds, every removal subtracts (or sets 0 when the
// queue becomes empty, which is then exact), and the reset of the connection set-up recomputes
// it from the queue rather than zeroing it under waiting messages. A removal can therefore never
// underflow it.
//
// With a command journal (strCommandJournalFile) every received message is also kept in an
// SQLite file (store/CommandJournal) by the message callback, before it is queued, and removed by
// the worker once its write-back has finished, whatever the write-back made of it. The
// connection set-up opens the journal (prepareCommandJournal) and puts what an earlier run kept
// at the head of the queue, so that a command the broker considers delivered is finished after a
// crash: its whole payload written once more (writes of values are idempotent), unless it is
// older than uiCommandJournalMaxAgeS or its MQTT 5 Message Expiry Interval has run out. Once the
// first connection after that is up, the broker's repeat of a command it never saw acknowledged
// (the service died before the library's PUBACK left) is recognised by its packet id, topic and
// payload and not written twice.
//
// With xReply on a subscribe configuration, each message it takes is answered once it has been
// handled (reply/ReplyAnswer): to the message's MQTT 5 Response Topic with its Correlation Data
// when the allow-list lets it, else to the configuration's strReplyTopic. The answer is published
// by this worker at QoS 1, one per message, so requests share the subscribe queue's byte limit and
// never take a publish worker's time. A message on a publish configuration's strRequestTopic is
// a read request: answered the same way with the configuration's current values, read without
// touching the change test's snapshots (currentToJSON). The MQTT 5 message callback then keeps
// each message's Response Topic and Correlation Data beside its queued copy (replyRoutes).
//
// Lock rules: subscribeQueueMutex is held only to append, take out or count; trace lines are
// written after it has been released, and nothing else is locked while it is held.
// journalMutex guards the journal in use and the rows of queued messages; it is never held
// together with subscribeQueueMutex, the trace lock or while the journal's file is written.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "CommandJournal.h"
#include "KalpApi.h"
#include "MainThreadPost.h"
#include "Mqtt5.h"
#include "PayloadCodec.h"
#include "ReplyAnswer.h"
#include "SampleTime.h"
#include "SparkplugSession.h"
#include "StatusTopic.h"
#include "SubscribePath.h"
#include "Trace.h"
#include "ZAL_MQTT_item.h"
#include "ZAL_MQTT_lifecycle.h"
#include "ZAL_MQTT_publish.h"
#include "ZAL_MQTT_stateMachine.h"

std::deque<mosquitto_message*> subscribeQueue;
std::mutex subscribeQueueMutex;
std::condition_variable subscribeQueueCondition;
uint32_t subscribeQueueBytes = 0;

namespace {

// At process exit, releases the message copies still queued (a wake-up message the last worker
// did not need, messages that arrived after it ended). Defined after the queue, so it runs
// before the queue itself is destroyed.
struct SubscribeQueueRelease {
  ~SubscribeQueueRelease();
} subscribeQueueRelease;

// Payload bytes a message occupies in the queue; the wake-up message (nullptr when it could
// not be allocated) occupies none.
uint32_t queuedBytes(const mosquitto_message* message) {
  return (message && message->payloadlen > 0) ? static_cast<uint32_t>(message->payloadlen) : 0;
}

// The queue limit in bytes for the next message: the configured kB (read under the
// configuration's lock without taking a reference, so that this thread can never end up
// releasing the last reference and closing variable handles itself), or the default when no
// configuration object exists. The byte count is 32 bits wide: a larger limit is capped there.
struct QueueLimit {
  uint64_t kB;
  uint64_t bytes;
};
QueueLimit currentQueueLimit() {
  uint64_t kB = kDefaultSubscribeQueueMemLimitKB;
  {
    std::lock_guard<std::mutex> lock(configurationMutex);
    if (configuration) kB = configuration->getSubscribeQueueMemLimitKB();
  }
  return {kB, std::min<uint64_t>(kB * 1024, std::numeric_limits<uint32_t>::max())};
}

// Owns a message taken out of the queue until it has been processed.
struct MessageRelease {
  void operator()(mosquitto_message* message) const { releaseSubscribeMessage(message); }
};
using MessagePtr = std::unique_ptr<mosquitto_message, MessageRelease>;

// Writes the payload of message into the variables of configuration; true when it was written
// (a raw write succeeded, a JSON payload parsed). Throws on an empty payload and passes on what
// the writes throw.
// rawStatus, when given, receives the raw write's status.
bool handleSubscribeMessage(const ZAL_MQTT_VarTopicSet& configuration, const mosquitto_message& message,
                            uint32_t* rawStatus = nullptr) {
  if (!message.payload || message.payloadlen <= 0)
    throw std::runtime_error("subscribe message without payload");
  const char* bytes = static_cast<const char*>(message.payload);
  const std::string text(bytes, strnlen(bytes, static_cast<size_t>(message.payloadlen)));
  if (configuration.getRaw() != 0) {
    const auto variables = configuration.getVariables();
    if (variables.empty()) return false;
    const uint32_t status = subscribeRawWrite(configuration.getRawPath(), text);
    if (rawStatus) *rawStatus = status;
    return status == 0;
  }
  return payloadToVariables(text, configuration.getVariables());
}

// Set after a failed raw write has been reported; one per worker thread.
thread_local bool rawWriteWarned = false;

// ---- closed loop -----------------------------------------------------------------------------

// Where the answer to a queued message goes, as the MQTT 5 message named it.
struct ReplyRoute {
  std::string responseTopic;
  std::string correlation;  // Correlation Data, binary
  bool hasCorrelation = false;
};

// Routes of queued messages that named a Response Topic, by the queue's pointer: made by the
// message callback before its message is queued, taken out by the worker or when the message is
// dropped. replyMutex is taken only here, never together with another lock.
std::mutex replyMutex;
std::unordered_map<const mosquitto_message*, ReplyRoute> replyRoutes;

void keepReplyRoute(const mosquitto_message* copy, ReplyRoute route) {
  std::lock_guard<std::mutex> lock(replyMutex);
  replyRoutes[copy] = std::move(route);
}

ReplyRoute takeReplyRoute(const mosquitto_message* message) {
  std::lock_guard<std::mutex> lock(replyMutex);
  const auto it = replyRoutes.find(message);
  if (it == replyRoutes.end()) return {};
  ReplyRoute route = std::move(it->second);
  replyRoutes.erase(it);
  return route;
}

// Publishes answer to the sender of message (see the file's head): to its Response Topic when
// the allow-list lets it, else (none named) to configuredTopic; nothing when neither is there.
void sendReply(const ZAL_MQTT_item& item, const std::string& configuredTopic,
               const mosquitto_message& message, const ReplyRoute& route, const std::string& answer,
               bool json = true) {
  std::string topic;
  if (!route.responseTopic.empty()) {
    if (reply::responseTopicAllowed(item.getReplyTopicFilter(), message.topic, route.responseTopic))
      topic = route.responseTopic;
  } else {
    topic = configuredTopic;
  }
  if (topic.empty()) return;
  int result = MOSQ_ERR_SUCCESS;
  if (mqtt5Active()) {
    mosquitto_property* properties = nullptr;
    if (route.hasCorrelation)
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, route.correlation.data(),
                                    static_cast<uint16_t>(route.correlation.size()));
    if (json) {
      mosquitto_property_add_byte(&properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
      mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, "application/json");
    }
    result = mosquitto_publish_v5(mosqClient, nullptr, topic.c_str(), static_cast<int>(answer.size()),
                                  answer.data(), 1, false, properties);
    mosquitto_property_free_all(&properties);
  } else {
    result = mosquitto_publish(mosqClient, nullptr, topic.c_str(), static_cast<int>(answer.size()),
                               answer.data(), 1, false);
  }
  if (result != MOSQ_ERR_SUCCESS) {
    TRACE(2, "Reply to '", topic, "' not sent: ", mosquitto_strerror(result), ".");
  } else {
    TRACE(3, "Reply to '", topic, "': ", answer);
  }
}

// Writes message into subscription's variables as handleSubscribeMessage does, collecting the
// results, and answers the sender. Passes on what the write throws, after an error answer.
bool handleAndReply(const ZAL_MQTT_item& item, const ZAL_MQTT_VarTopicSet& subscription,
                    const mosquitto_message& message, const ReplyRoute& route) {
  const bool raw = subscription.getRaw() != 0;
  WriteResultCollector results(raw ? "" : reply::kRequestIdMember);
  uint32_t rawStatus = 0;
  bool handled = false;
  try {
    handled = handleSubscribeMessage(subscription, message, &rawStatus);
  } catch (const std::exception& e) {
    sendReply(item, subscription.getReplyTopic(), message, route,
              reply::errorAnswer(message.topic, e.what()));
    throw;
  }
  const std::string answer =
      raw ? reply::rawAnswer(handled, message.topic,
                             handled ? "" : "raw write failed with state: 0x" + hexString(rawStatus))
          : reply::writeResultAnswer(results, message.topic);
  sendReply(item, subscription.getReplyTopic(), message, route, answer);
  return handled;
}

// The payload of set read now, in its own format (JSON with the sample-time member of publish,
// or raw text), without touching the snapshots of its change test. Throws when a read fails.
std::string currentPayload(const ZAL_MQTT_publish& publish, const ZAL_MQTT_VarTopicSet& set) {
  if (set.getRaw() != 0) {
    if (set.getVariables().empty()) throw std::runtime_error("the raw set names no variable");
    constexpr uint32_t kRawBytes = 255;  // as the publish workers read raw sets
    char text[kRawBytes + 1] = {};
    const uint32_t status = KalpApiVarTxtRead(set.getRawPath().c_str(), text, kRawBytes);
    if (status != 0)
      throw std::runtime_error("raw read of " + set.getRawPath() + " failed with state: 0x" +
                               hexString(status));
    return std::string(text, strnlen(text, kRawBytes));
  }
  const auto sampledAt = std::chrono::system_clock::now();
  rapidjson::StringBuffer buffer;
  currentToJSON(set.getVariables(), buffer);
  std::string payload(buffer.GetString(), buffer.GetSize());
  if (!publish.getTimestampMember().empty())
    appendStringMember(payload, publish.getTimestampMember(), sampleTimeText(sampledAt));
  return payload;
}

// The answer to a read request on publish's request topic: one set's payload as it is (the set
// the request names by {"topic": "<set topic>"}, or the only set), or for several sets one JSON
// object with a member per set topic (a JSON payload as its value, a raw one as a string); an
// error answer for a request that is not JSON or names no set of publish. json: false for a raw
// set's payload.
std::string readAnswer(const ZAL_MQTT_publish& publish, const mosquitto_message& message, bool& json) {
  json = true;
  std::string named;
  if (message.payload && message.payloadlen > 0) {
    rapidjson::Document request;
    request.Parse(static_cast<const char*>(message.payload), static_cast<size_t>(message.payloadlen));
    if (request.HasParseError() || !request.IsObject())
      return reply::errorAnswer(message.topic, "a read request is empty or a JSON object");
    const auto topic = request.FindMember("topic");
    if (topic != request.MemberEnd()) {
      if (!topic->value.IsString())
        return reply::errorAnswer(message.topic, "\"topic\" must be a set's topic");
      named.assign(topic->value.GetString(), topic->value.GetStringLength());
    }
  }
  std::vector<std::shared_ptr<ZAL_MQTT_VarTopicSet>> sets;
  for (const auto& set : publish.getVariableTopicSets())
    if (set && (named.empty() || set->getTopic() == named)) sets.push_back(set);
  if (sets.empty())
    return reply::errorAnswer(message.topic, named.empty() ? std::string("the configuration has no set")
                                                           : "no set with topic '" + named + "'");
  try {
    if (sets.size() == 1) {
      std::string payload = currentPayload(publish, *sets.front());
      json = sets.front()->getRaw() == 0;
      return payload;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& set : sets) {
      const std::string payload = currentPayload(publish, *set);
      writer.Key(set->getTopic().c_str(), static_cast<rapidjson::SizeType>(set->getTopic().size()));
      if (set->getRaw() != 0) {
        writer.String(payload.c_str(), static_cast<rapidjson::SizeType>(payload.size()));
      } else {
        writer.RawValue(payload.c_str(), payload.size(), rapidjson::kObjectType);
      }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
  } catch (const std::exception& e) {
    return reply::errorAnswer(message.topic, e.what());
  }
}

// A message on a publish configuration's request topic: answered, true. False for any other.
bool handleReadRequest(const ZAL_MQTT_item& item, const mosquitto_message& message, const ReplyRoute& route) {
  for (const auto& publish : item.getPublishConfigurations()) {
    if (!publish || publish->getRequestTopic().empty() || publish->getRequestTopic() != message.topic)
      continue;
    bool json = true;
    const std::string answer = readAnswer(*publish, message, json);
    sendReply(item, publish->getResponseTopic(), message, route, answer, json);
    return true;
  }
  return false;
}

// Whether item answers messages: a subscribe configuration with xReply, a publish configuration
// with a request topic.
bool repliesWanted(const ZAL_MQTT_item& item) {
  for (const auto& subscription : item.getSubscribeConfigurations())
    if (subscription && subscription->getReply() != 0) return true;
  for (const auto& publish : item.getPublishConfigurations())
    if (publish && !publish->getRequestTopic().empty()) return true;
  return false;
}

// ---- command journal -------------------------------------------------------------------------

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The journal row of a queued message. staleAtMs: a command an earlier run kept is not written
// from then on (0: a command of this run, judged as without the journal).
struct JournalRow {
  int64_t id = 0;
  int64_t staleAtMs = 0;
};

// A command finished from the journal, until the broker's repeat of it has been recognised.
struct Replayed {
  int mid = 0;
  std::string topic, payload;
};

std::mutex journalMutex;
std::shared_ptr<CommandJournal> journal;  // the journal in use; empty: none
// Rows of the messages in the subscribe queue (or being written), by the queue's pointer: an
// entry is made before its message is queued and taken out before its message is released.
std::unordered_map<const mosquitto_message*, JournalRow> journalRows;
// Commands queued from the journal at this start, for the first messages of the session.
std::vector<Replayed> replayed;
bool addFailedReported = false;     // a failed add was traced; cleared by the next success
bool removeFailedReported = false;  // the same for a failed removal

std::shared_ptr<CommandJournal> journalInUse() {
  std::lock_guard<std::mutex> lock(journalMutex);
  return journal;
}

// A queue copy of a kept command, allocated as the library allocates its copies (one release
// serves all); nullptr when memory is short.
mosquitto_message* messageOf(const JournalCommand& command) {
  auto* message = static_cast<mosquitto_message*>(std::calloc(1, sizeof(mosquitto_message)));
  if (!message) return nullptr;
  message->topic = strdup(command.topic.c_str());
  message->payload = std::malloc(command.payload.size() + 1);
  if (!message->topic || !message->payload) {
    releaseSubscribeMessage(message);
    return nullptr;
  }
  std::memcpy(message->payload, command.payload.data(), command.payload.size());
  static_cast<char*>(message->payload)[command.payload.size()] = '\0';  // as the library's copies
  message->payloadlen = static_cast<int>(command.payload.size());
  message->mid = command.mid;
  message->qos = command.qos;
  message->retain = command.retain;
  return message;
}

// Message callback: true when message is the broker's repeat of a command this start finished
// from the journal (traced at level 2; it is then not queued). Repeats come first in a resumed
// session: the first other message ends the look-out.
bool repeatOfReplayed(const mosquitto_message& message) {
  bool repeat = false;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    if (replayed.empty()) return false;
    const std::string payload(static_cast<const char*>(message.payload),
                              message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0);
    const auto it = std::find_if(replayed.begin(), replayed.end(), [&](const Replayed& r) {
      return r.mid == message.mid && r.topic == message.topic && r.payload == payload;
    });
    if (it != replayed.end()) {
      replayed.erase(it);
      repeat = true;
    } else {
      replayed.clear();
    }
  }
  if (repeat)
    TRACE(2, "Command journal: message ", message.mid, " on topic '", message.topic,
          "' came again from the broker; it was finished from the journal and is not written twice.");
  return repeat;
}

// Message callback: keeps message in the journal (when one is in use) and records its row for
// the queued copy. expiresMs: the MQTT 5 Message Expiry Interval as
// a time (0: none).
void journalReceived(const mosquitto_message& message, const mosquitto_message* copy, int64_t expiresMs) {
  const std::shared_ptr<CommandJournal> inUse = journalInUse();
  if (!inUse) return;
  JournalCommand command;
  command.receivedMs = wallClockMs();
  command.expiresMs = expiresMs;
  command.mid = message.mid;
  command.qos = message.qos;
  command.retain = message.retain;
  command.topic = message.topic ? message.topic : "";
  if (message.payload && message.payloadlen > 0)
    command.payload.assign(static_cast<const char*>(message.payload),
                           static_cast<size_t>(message.payloadlen));
  std::string why;
  const int64_t id = inUse->add(command, why);
  bool report = false, recovered = false;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    if (id != 0) journalRows[copy] = JournalRow{id, 0};
    report = id == 0 && !addFailedReported;
    recovered = id != 0 && addFailedReported;
    addFailedReported = id == 0;
  }
  if (report)
    TRACE(1, "Command journal '", inUse->path(), "': cannot keep a received command (", why,
          "); it is written without being kept.");
  if (recovered) TRACE(1, "Command journal '", inUse->path(), "': received commands are kept again.");
}

// Takes the journal row of a queued message out (a zero row when it has none).
JournalRow takeJournalRow(const mosquitto_message* message) {
  std::lock_guard<std::mutex> lock(journalMutex);
  const auto it = journalRows.find(message);
  if (it == journalRows.end()) return {};
  const JournalRow row = it->second;
  journalRows.erase(it);
  return row;
}

// Removes a finished command's row from the journal; a failure is traced once until a removal
// succeeds again (the command may then be written once more after a restart).
void removeJournalRow(int64_t id) {
  if (id == 0) return;
  const std::shared_ptr<CommandJournal> inUse = journalInUse();
  if (!inUse) return;
  std::string why;
  const bool removed = inUse->remove(id, why);
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    report = !removed && !removeFailedReported;
    removeFailedReported = !removed;
  }
  if (report)
    TRACE(1, "Command journal '", inUse->path(), "': cannot remove a written command (", why,
          "); it may be written once more after a restart.");
}

// Removes the row of the message it was made for once that message has been handled, on every
// path out of the worker's loop body.
class JournalRowDone {
 public:
  explicit JournalRowDone(int64_t id) : id_(id) {}
  ~JournalRowDone() { removeJournalRow(id_); }
  JournalRowDone(const JournalRowDone&) = delete;
  JournalRowDone& operator=(const JournalRowDone&) = delete;

 private:
  int64_t id_;
};

// The shared part of both message callbacks (the MQTT 5 one passes the message's expiry and
// its reply route).
void receiveMessage(const mosquitto_message* message, int64_t expiresMs, ReplyRoute route = {});

}  // namespace

void releaseSubscribeMessage(mosquitto_message* message) {
  if (message) mosquitto_message_free(&message);
}

SubscribeQueueRelease::~SubscribeQueueRelease() {
  std::lock_guard<std::mutex> lock(subscribeQueueMutex);
  for (mosquitto_message* message : subscribeQueue) releaseSubscribeMessage(message);
  subscribeQueue.clear();
  subscribeQueueBytes = 0;
}

void resetSubscribeQueueBytes() {
  std::lock_guard<std::mutex> lock(subscribeQueueMutex);
  uint64_t total = 0;
  for (const mosquitto_message* message : subscribeQueue) total += queuedBytes(message);
  subscribeQueueBytes = static_cast<uint32_t>(total);  // bounded by the (capped) limit
}

void wakeSubscribeWorker() {
  // An empty message: empty topic, no payload. It matches no configuration; it only lets the
  // worker return to its check of subscribeRunning. Allocated as the library allocates message
  // copies, so that one release serves all. Should memory be short, a null entry does the same.
  auto* message = static_cast<mosquitto_message*>(std::calloc(1, sizeof(mosquitto_message)));
  if (message) {
    message->topic = strdup("");
    if (!message->topic) {
      std::free(message);
      message = nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(subscribeQueueMutex);
    subscribeQueue.push_back(message);
  }
  subscribeQueueCondition.notify_all();
}

namespace {

// A received message dropped because the queue would exceed its limit: counted and traced.
void dropForQueueLimit(const QueueLimit& limit) {
  ++serviceCounters.queueDrops;
  TRACE(3, "size of subscribe message queue will exceed ", limit.kB, " kB RAM. Dropped message.");
}

// Whether a message of `length` payload bytes fits the queue now; one that does not is dropped
// (counted and traced) by this call.
bool fitsSubscribeQueue(uint32_t length) {
  try {
    const QueueLimit limit = currentQueueLimit();
    uint64_t queued = 0;
    {
      std::lock_guard<std::mutex> lock(subscribeQueueMutex);
      queued = subscribeQueueBytes;
    }
    if (queued + length <= limit.bytes) return true;
    dropForQueueLimit(limit);
    return false;
  } catch (...) {
    return true;  // the check after the copy decides
  }
}

}  // namespace

void callback_on_message(mosquitto* /*client*/, void* /*userdata*/, const mosquitto_message* message) {
  CancellationDisabled noCancellation;
  receiveMessage(message, 0);
}

void callback_on_message_v5(mosquitto* /*client*/, void* /*userdata*/, const mosquitto_message* message,
                            const mosquitto_property* properties) {
  CancellationDisabled noCancellation;
  uint32_t expiryS = 0;
  int64_t expiresMs = 0;
  if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiryS, false))
    expiresMs = wallClockMs() + int64_t{expiryS} * 1000;
  ReplyRoute route;
  char* responseTopic = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
    route.responseTopic = responseTopic;
    std::free(responseTopic);
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                       false)) {
      route.correlation.assign(static_cast<const char*>(correlation), length);
      route.hasCorrelation = true;
      std::free(correlation);
    }
  }
  receiveMessage(message, expiresMs, std::move(route));
}

namespace {

void receiveMessage(const mosquitto_message* message, int64_t expiresMs, ReplyRoute route) {
  if (!message) return;
  ++serviceCounters.received;

  // A message that cannot fit is dropped before it is copied: a copy of a message far beyond
  // the limit would cost its whole size in memory only to be freed again. Only this thread
  // adds to the queue, so a message that fits now still fits when it is queued below.
  if (!fitsSubscribeQueue(queuedBytes(message))) return;

  auto* record = static_cast<mosquitto_message*>(std::calloc(1, sizeof(mosquitto_message)));
  if (!record) {
    ++serviceCounters.queueDrops;
    return;
  }
  if (mosquitto_message_copy(record, message) != MOSQ_ERR_SUCCESS) {
    // The library has released whatever it had copied: only the record is left.
    std::free(record);
    ++serviceCounters.queueDrops;
    return;
  }
  MessagePtr copy(record);

  // Nothing may leave this function by an exception: it returns into the library's C code. A
  // message that cannot be queued (no memory) is dropped like one beyond the limit.
  try {
    // Kept in the journal first, so that a crash from here on loses nothing the broker
    // considers delivered.
    if (repeatOfReplayed(*message)) return;
    journalReceived(*message, copy.get(), expiresMs);
    if (!route.responseTopic.empty()) keepReplyRoute(copy.get(), std::move(route));
    const QueueLimit limit = currentQueueLimit();
    const uint32_t length = queuedBytes(copy.get());
    bool accepted = false;
    size_t count = 0;
    uint32_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(subscribeQueueMutex);
      if (static_cast<uint64_t>(subscribeQueueBytes) + length <= limit.bytes) {
        subscribeQueue.push_back(copy.get());
        copy.release();  // owned by the queue from here
        subscribeQueueBytes += length;
        accepted = true;
        count = subscribeQueue.size();
        bytes = subscribeQueueBytes;
      }
    }
    if (!accepted) {
      takeReplyRoute(copy.get());
      removeJournalRow(takeJournalRow(copy.get()).id);
      copy.reset();
      dropForQueueLimit(limit);
      return;
    }
    subscribeQueueCondition.notify_all();
    TRACE(3, "Enqueueing subscribe message. ", count, " subscribe messages in queue currently occupy ", bytes,
          " bytes of RAM.");
  } catch (...) {
    // Not queued: its row and route go too, before its copy is released.
    if (copy) {
      removeJournalRow(takeJournalRow(copy.get()).id);
      takeReplyRoute(copy.get());
    }
  }
}

}  // namespace

uint32_t subscribeRawWrite(const std::shared_ptr<GVPvariable>& variable, const std::string& text) {
  if (!variable) throw std::runtime_error("raw write without a variable");
  return subscribeRawWrite(variable->getPath() + variable->getName(), text);
}

uint32_t subscribeRawWrite(const std::string& path, const std::string& text) {
  const uint32_t status = KalpApiVarTxtWrite(path.c_str(), text.c_str());
  if (status != 0 && !rawWriteWarned) {
    TRACE(1, "Warning: last raw write to '", path, "' failed with state: 0x", hexString(status));
    rawWriteWarned = true;
  } else if (status == 0 && rawWriteWarned) {
    TRACE(1, "Raw write to '", path, "' is ok, again.");
    rawWriteWarned = false;
  }
  return status;
}

void subscribeWorker() {
  TRACE(1, "subscribe thread started..");
  rawWriteWarned = false;

  while (subscribeRunning.load() == 1) {
    MessagePtr message;
    bool last = false;
    size_t left = 0;
    uint32_t bytes = 0;
    {
      std::unique_lock<std::mutex> lock(subscribeQueueMutex);
      subscribeQueueCondition.wait(lock, [] { return !subscribeQueue.empty(); });
      message.reset(subscribeQueue.front());
      subscribeQueue.pop_front();
      if (subscribeQueue.empty()) {
        last = true;
        subscribeQueueBytes = 0;
      } else {
        subscribeQueueBytes -= queuedBytes(message.get());
        left = subscribeQueue.size();
        bytes = subscribeQueueBytes;
      }
    }
    if (last) {
      TRACE(3, "Processing last subscribe message in queue.");
    } else {
      TRACE(3, "Dequeuing subscribe message. ", left, " subscribe messages in queue currently occupy ", bytes,
            " bytes of RAM.");
    }

    const std::shared_ptr<ZAL_MQTT_item> config = getConfiguration();
    if (!config) {
      TRACE(1, "Error: subscribe thread started without valid MQTT configuration object!");
      // The message goes back to the head of the queue for the next worker, counted again.
      {
        std::lock_guard<std::mutex> lock(subscribeQueueMutex);
        subscribeQueue.push_front(message.get());
        subscribeQueueBytes += queuedBytes(message.release());
      }
      // The main thread may be joining this worker while it holds its job: posting never
      // waits for a running job, so this cannot hold up the join.
      try {
        postToMainThread(&ZAL_MQTT_stateMachine::error);
      } catch (const std::exception& e) {
        TRACE(1, "Error: cannot post the error event: ", e.what());
      }
      break;
    }

    const char* topic = message ? message->topic : nullptr;
    if (!topic || topic[0] == '\0') continue;  // the wake-up message: matches nothing
    // With the journal: the message's row goes once it has been handled, whatever became of it.
    const JournalRow row = takeJournalRow(message.get());
    const JournalRowDone rowDone(row.id);
    const ReplyRoute route = takeReplyRoute(message.get());
    if (row.staleAtMs != 0 && wallClockMs() >= row.staleAtMs) {
      TRACE(1, "Command journal: a command of an earlier run on topic '", topic,
            "' went stale while it waited (uiCommandJournalMaxAgeS or its message expiry); not written.");
      continue;
    }
    try {
      // A Sparkplug edge node's commands (binary payloads, the whole length).
      if (message->payloadlen > 0 && sparkplugActive() &&
          sparkplugCommand(mosqClient, topic,
                           std::string(static_cast<const char*>(message->payload),
                                       static_cast<size_t>(message->payloadlen)))) {
        ++serviceCounters.applied;
        continue;
      }
      if (handleReadRequest(*config, *message, route)) continue;
      for (const auto& subscription : config->getSubscribeConfigurations()) {
        if (!subscription) continue;
        bool match = false;
        mosquitto_topic_matches_sub(subscription->getTopic().c_str(), topic, &match);
        if (!match) continue;
        if (skipRetainedMessage(*subscription, *message)) break;
        const bool handled = subscription->getReply() != 0
                                 ? handleAndReply(*config, *subscription, *message, route)
                                 : handleSubscribeMessage(*subscription, *message);
        if (handled) ++serviceCounters.applied;
        break;
      }
    } catch (...) {
      TRACE(1, "Error: could not parse and/or transfer subscribe message payload.");
      TRACE(1, "Affected topic is ", topic, ".");
    }
  }

  TRACE(1, "end subscribe thread.");
}

size_t dropQueuedSubscribeMessages() {
  std::deque<mosquitto_message*> dropped;
  {
    std::lock_guard<std::mutex> lock(subscribeQueueMutex);
    dropped.swap(subscribeQueue);
    subscribeQueueBytes = 0;
  }
  size_t count = 0;
  for (mosquitto_message* message : dropped) {
    if (message && message->topic && message->topic[0] != '\0') ++count;  // not a wake-up message
    takeJournalRow(message);                                              // its row stays in the file
    takeReplyRoute(message);
    releaseSubscribeMessage(message);
  }
  serviceCounters.queueDrops += count;
  if (count > 0) TRACE(1, "Subscribe queue: ", count, " received messages dropped (error).");
  closeCommandJournal();
  return count;
}

void closeCommandJournal() {
  std::shared_ptr<CommandJournal> closing;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    closing.swap(journal);
    replayed.clear();
  }
}

void prepareCommandJournal(mosquitto* client, const ZAL_MQTT_item& item) {
  const std::string path = item.getCommandJournalFile();
  // Under MQTT 5 the journal needs each message's expiry: the MQTT 5 form of the callback then
  // takes the messages (the library calls every callback that is set).
  // So do answers to senders (xReply), which need each message's Response Topic and Correlation
  // Data.
  const bool protocol5 = item.getProtocolVersion() == kProtocolVersion5;
  const bool properties = protocol5 && (!path.empty() || repliesWanted(item));
  mosquitto_message_v5_callback_set(client, properties ? callback_on_message_v5 : nullptr);
  if (properties) mosquitto_message_callback_set(client, nullptr);

  {
    std::lock_guard<std::mutex> lock(journalMutex);
    if (journal && journal->path() == path) return;  // kept across the connections of a run
  }
  closeCommandJournal();
  if (path.empty()) return;

  std::shared_ptr<CommandJournal> opened;
  try {
    opened = std::make_shared<CommandJournal>(path);
  } catch (const std::exception& e) {
    TRACE(1, "Command journal '", path, "' cannot be used (", e.what(),
          "): received commands are not kept in this run.");
    return;
  }

  // What an earlier run kept and did not finish, oldest first, unless it is stale by now: older
  // than the age limit (or from more than that ahead: a clock set back), or expired.
  const int64_t nowMs = wallClockMs();
  const int64_t maxAgeMs = int64_t{item.getCommandJournalMaxAgeS()} * 1000;
  std::vector<mosquitto_message*> kept;
  std::vector<JournalRow> rows;
  std::vector<Replayed> finished;
  size_t stale = 0;
  for (const JournalCommand& command : opened->pending()) {
    const int64_t staleAtMs = command.expiresMs != 0
                                  ? std::min(command.receivedMs + maxAgeMs, command.expiresMs)
                                  : command.receivedMs + maxAgeMs;
    if (nowMs >= staleAtMs || nowMs <= command.receivedMs - maxAgeMs) {
      std::string why;
      opened->remove(command.id, why);
      ++stale;
      continue;
    }
    mosquitto_message* message = messageOf(command);
    if (!message) continue;  // no memory for it now: it stays in the file for the next start
    kept.push_back(message);
    rows.push_back(JournalRow{command.id, staleAtMs});
    finished.push_back(Replayed{command.mid, command.topic, command.payload});
  }
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    journal = opened;
    replayed = std::move(finished);
    for (size_t i = 0; i < kept.size(); ++i) journalRows[kept[i]] = rows[i];
  }
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(subscribeQueueMutex);
    subscribeQueue.insert(subscribeQueue.begin(), kept.begin(), kept.end());
    for (const mosquitto_message* message : kept) bytes += queuedBytes(message);
    subscribeQueueBytes = static_cast<uint32_t>(
        std::min<uint64_t>(subscribeQueueBytes + bytes, std::numeric_limits<uint32_t>::max()));
  }
  if (!kept.empty()) subscribeQueueCondition.notify_all();
  TRACE(1, "Command journal '", path, "' in use: ", kept.size(),
        " received commands of an earlier run to write, ", stale,
        " stale ones dropped (uiCommandJournalMaxAgeS ", item.getCommandJournalMaxAgeS(),
        " s or their message expiry).");
}
