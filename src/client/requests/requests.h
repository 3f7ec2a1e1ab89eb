// The request handlers, one file each, and the command table that gives
// each request of the command line its handler (requests.cpp). The entry
// looks the handler up and hands it to the session, which calls it
// (trelVPN::processRequest): neither the parser nor the session knows them.
//
// A handler carries out its request on a session that got through start-up
// and, for a connect, the login; it works through the session's owners and
// returns the process status of a request that ended normally. A run that
// must end otherwise throws EndOfRun.
#pragma once

#include "client/cli/options.h"
#include "client/session/trelvpn.h"

int connectRequest(trelVPN& session);
int disconnectRequest(trelVPN& session);
int statusRequest(trelVPN& session);
int clearRequest(trelVPN& session);
int checkRequest(trelVPN& session);

// The handler of a request, from the command table; nullptr for one without
// a handler: the version, which main answers before any session.
RequestHandler handlerOf(Request request);
