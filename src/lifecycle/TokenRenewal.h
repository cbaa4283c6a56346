// Token authentication's hooks in the life-cycle machine: the first token at the connection
// set-up, and its renewal before it expires. The tokens themselves come from cloud/SasToken.h.
//
// With a token the service times every reconnection attempt itself (the library never re-dials
// on its own), so that the password is only ever changed while no network thread runs. At 80 %
// of a token's lifetime a timer asks the main thread to renew it: in ST_CONNECTED the machine
// goes to ST_CONNECTIONLOST as after a loss (the publish workers stop, offline buffers take the
// values, births follow as after any reconnection), the service leaves the broker there, and the
// attempt that follows at once carries a new token; in any other state the next attempt does.
#pragma once

#include <mosquitto.h>

#include "ZAL_MQTT_item.h"
#include "ZAL_MQTT_stateMachine.h"

// Connection set-up (main thread, before the connect): with token authentication, hands the
// user name and a new token to the library and starts the renewal timer. True when the
// configuration has no token or the credentials were set; false after the error line.
bool prepareTokenAuthentication(mosquitto* client, const ZAL_MQTT_item& item);

// Main thread, before a reconnection attempt (no network thread runs): a token at or past its
// renewal time is replaced by a new one.
void renewTokenIfDue(mosquitto* client);

// Main thread, ST_CONNECTIONLOST's entry, before the library's loop is joined: when the machine
// got there for a renewal, leaves the broker (the loop then ends by itself).
void leaveForTokenRenewal(mosquitto* client);

// Network thread, disconnect callback: true (once) when a disconnection was the renewal's.
bool takeRenewalDisconnect();

// Main thread, reconnect timing: true (once) when the next attempt follows a renewal's
// disconnection and goes without a wait.
bool takeRenewalReconnect();
