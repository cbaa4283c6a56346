// The subscribe path: received MQTT messages written into process variables.
//
// The queue, its lock, the message callback and the worker are declared with the other
// process-wide life-cycle objects (ZAL_MQTT_lifecycle.h). This header adds what the path
// exposes beyond them: the queue limit used while no configuration object exists, the raw
// write, and the release of a queued message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "GVPvariable.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
class ZAL_MQTT_item;

// Queue limit in kB used by the message callback when no configuration object exists (the
// same as an unconfigured uiSubscribeQueueMemLimitKB): memory stays bounded and the messages
// wait for the next worker.
constexpr uint32_t kDefaultSubscribeQueueMemLimitKB = 1024;

// Writes text into variable (its getPath() + getName()) with the variable server's text write
// and returns the status. A failure is traced once ("Warning: last raw write to '...") until the
// next success, which traces "... is ok, again."; the flag behind this belongs to the calling
// thread and starts false in every new thread.
uint32_t subscribeRawWrite(const std::shared_ptr<GVPvariable>& variable, const std::string& text);
// The same for the variable at path (a raw subscription's configured variable, at any depth).
uint32_t subscribeRawWrite(const std::string& path, const std::string& text);

// Releases a message copy of the queue (topic, payload and the record), as mosquitto_message_free
// does; nullptr is allowed.
void releaseSubscribeMessage(mosquitto_message* message);

// ---- command journal (strCommandJournalFile) ---------------------------------------------------

// Connection set-up, before the network thread starts (main thread): with strCommandJournalFile,
// opens the journal unless it is already open with that file, and puts the commands an earlier
// run kept and did not finish at the head of the subscribe queue (those older than
// uiCommandJournalMaxAgeS or past their message expiry are removed instead); one line says how
// many of each. A path that cannot be used (a symbolic link, a directory, another program's file,
// a damaged journal, ...) is traced with its reason and the run goes on without a journal.
// Under MQTT 5 with a journal, sets the MQTT 5 message callback in place of the plain one.
// Without the member, closes a journal of an earlier configuration and changes nothing else.
void prepareCommandJournal(mosquitto* client, const ZAL_MQTT_item& item);
// Closes the journal; its rows stay in the file for the next set-up or start (the error state,
// through dropQueuedSubscribeMessages).
void closeCommandJournal();
// The MQTT 5 message callback: callback_on_message with the message's expiry kept in the journal.
void callback_on_message_v5(mosquitto* client, void* userdata, const mosquitto_message* message,
                            const mqtt5__property* properties);
