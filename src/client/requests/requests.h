// The request handlers, one file each. Only the dispatch names them: the
// option table gives every request option its handler (options.cpp), and
// the session calls the one the command line chose (trelVPN::processRequest).
//
// A handler carries out its request on a session that got through start-up
// and, for a connect, the login; it works through the session's owners and
// returns the process status of a request that ended normally. A run that
// must end otherwise throws EndOfRun.
#pragma once

class trelVPN;

int connectRequest(trelVPN& session);
int disconnectRequest(trelVPN& session);
int statusRequest(trelVPN& session);
int clearRequest(trelVPN& session);
int checkRequest(trelVPN& session);
