// The command line: the parsed options record and its parser.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// What a run was asked to do: one request per command line, named by the
// option table. The parser knows nothing of how a request is carried out
// (the handlers live in requests/).
enum class Request { None, Connect, Disconnect, Status, Clear, Version, Check };

struct Args {
    bool connect = false, disconnect = false, status = false, clear = false, version = false, check = false;
    std::string username, password, target, gateway, trelvpnserver;
    bool remember = false, skip = false;
    std::string logging;  // "", "console", "file", "c", "f"
    std::string env;      // "", "production", "QA", "development"
    int delay = 0;        // 0 = absent
    bool json = false;    // the status or the check as one JSON object
    bool watch = false;   // a connect stays and repairs the tunnel
    std::string readPassword;  // "", a file of the user's, or "-": standard input
    bool batch = false;   // nothing is asked: defaults, or the run ends
    bool relay = false;   // a connect goes through the configured relay at once
    // The chosen request, from the option table.
    Request request = Request::None;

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
// The requests of the option table, in its order: every request a parse can give.
std::vector<Request> offeredRequests();
// The options that only a connect takes, given without -c/--connect: the
// error line that names them (printed with the usage line, status 2), or ""
// when the command line is fine.
std::string loginOptionsWithoutConnect(const std::string& prog, const Args& args);
