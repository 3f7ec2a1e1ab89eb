// The command line: the parsed options record and its parser.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class trelVPN;
// Carries out a request on the session; the process status of a request that
// ended normally (the handlers live in requests/).
using RequestHandler = int (*)(trelVPN&);

struct Args {
    bool connect = false, disconnect = false, status = false, clear = false, version = false, check = false;
    std::string username, password, target, gateway, trelvpnserver;
    bool remember = false, skip = false;
    std::string logging;  // "", "console", "file", "c", "f"
    std::string env;      // "", "production", "QA", "development"
    int delay = 0;        // 0 = absent
    bool json = false;    // the status or the check as one JSON object
    bool watch = false;   // a connect stays and repairs the tunnel
    // The chosen request's handler, from the option table; none for the
    // version, which is answered before any session.
    RequestHandler handler = nullptr;

    // The record as JSON for traces, with the password masked.
    nlohmann::ordered_json toJson() const;
};

// Outcome of parsing: either a record, or a process exit with its status after
// the parser printed usage/help/error.
struct ParseResult {
    Args args;
    bool exitNow = false;
    int exitStatus = 0;
};

// prog is the program name (last component of argv[0]).
ParseResult parseArgs(const std::string& prog, const std::vector<std::string>& argv);
std::string usageLine(const std::string& prog);
// The options that only a connect takes, given without -c/--connect: the
// error line that names them (printed with the usage line, status 2), or ""
// when the command line is fine.
std::string loginOptionsWithoutConnect(const std::string& prog, const Args& args);
