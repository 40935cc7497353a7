#pragma once

// The entry points of the two commands and the instance set-up of start-up.
// Their implementations are swapped as the session parts arrive.

namespace client {

// Start-up's instance and connector step: sets _instanceUid (from the uid
// flag in the background copy, else a new id) and sets up the connector.
void setUpInstance();

// The start command: starts the session; returns to run, which waits.
void doStart();

// The stop command: ends the running clients; ends the process.
void doStop();

}  // namespace client
