// The watcher of a tunnel (a connect with --watch) as other runs see it: its
// published state, and how a disconnect ends it.
#pragma once
#include <optional>

#include "client/watchrules.h"

// The watcher that runs for this user, from its published state; nothing
// when none runs (a state left by an ended process does not count).
std::optional<WatchState> runningWatcher();
// Ends the running watcher, if any: SIGTERM, then a wait for it to end (it
// disconnects the tunnel first). True when one was ended.
bool endRunningWatcher();
// Whether this run ended a watcher and so the tunnel it kept.
bool endedAWatcher();
// A connect while a watcher runs would fight it over the tunnel: prints why
// and gives true when the connect must be refused.
bool connectRefusedByWatcher();
