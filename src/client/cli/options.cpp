#include "client/cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/console.h"

namespace {

// What an option may be given with.
enum class Goes {
    Anywhere,
    Alone,         // a request: exactly one of them is given
    OnlyWith,      // only with the requests named in its row: a parse error otherwise
    OnlyWithLogin, // only with a connect, which logs in: named together in one error line otherwise
};

struct OptionRule {
    char shortName;
    const char* longName;
    bool takesValue;
    const char* metavar;     // shown in usage and help
    const char* help;        // nullptr: hidden
    Goes goes = Goes::Anywhere;
    const char* requests = "";         // OnlyWith, OnlyWithLogin: the short names of those requests
    Request makes = Request::None;     // Alone: the request the option makes
};

// Declaration order is the order of the usage line, the help and the checks.
const OptionRule OPTIONS[] = {
    {'c', "connect", false, nullptr, "start a Vorlan SASE Client connection", Goes::Alone, "", Request::Connect},
    {'d', "disconnect", false, nullptr, "end a Vorlan SASE Client connection", Goes::Alone, "",
     Request::Disconnect},
    {'s', "status", false, nullptr, "get status of a Vorlan SASE Client connection", Goes::Alone, "",
     Request::Status},
    {'a', "clear", false, nullptr, "clear saved Vorlan SASE Client configuration", Goes::Alone, "",
     Request::Clear},
    {'v', "version", false, nullptr, "print Vorlan SASE Client version", Goes::Alone, "", Request::Version},
    {'n', "check", false, nullptr, "check whether this network allows a Vorlan SASE Client connection",
     Goes::Alone, "", Request::Check},
    {'j', "json", false, nullptr, "print the status or the network check as one JSON object", Goes::OnlyWith,
     "sn"},
    {'w', "watch", false, nullptr,
     "with -c: stay in the foreground and repair the tunnel after a network change, a suspend or a "
     "peer restart",
     Goes::OnlyWith, "c"},
    {'x', "relay", false, nullptr,
     "with -c: go through the configured relay at once, without a direct attempt or punching",
     Goes::OnlyWith, "c"},
    {'u', "username", true, "USERNAME", "username for Vorlan SASE Client connection", Goes::OnlyWithLogin, "c"},
    {'p', "password", true, "PASSWORD",
     "password for Vorlan SASE Client connection (one that begins with \"-\" is given as "
     "--password=-secret or -p-secret)",
     Goes::OnlyWithLogin, "c"},
    {'f', "read-password", true, "FILE",
     "read the password from the first line of FILE, a file of yours (not a link), or from standard input "
     "with -; needs -u",
     Goes::OnlyWith, "c"},
    {'t', "target", true, "TARGET", "serial number of the target Vorlan Core device", Goes::OnlyWithLogin, "c"},
    {'r', "remember", false, nullptr, "save username/password", Goes::OnlyWithLogin, "c"},
    {'b', "batch", false, nullptr,
     "ask nothing: every yes/no question takes its default (the answer marked *), and an answer the "
     "command line did not give (user name, password, device) ends the run with status 2"},
    {'g', "gateway", true, "GATEWAY",
     "specifies the application gateway and port (e.g. agw.vorlan.example:443)"},
    {'o', "trelvpnserver", true, "TRELVPNSERVER",
     "Vorlan SASE Client TrelVPN server and port (e.g. stun.vorlan.example:8743)"},
    // Options for troubleshooting: shown too, since a user may be asked to give them.
    {'l', "logging", true, "[c(onsole) | f(ile)]",
     "turn traces on: every debug line to the console (c) or to the log file (f)"},
    {'e', "env", true, "[production | QA | development]",
     "use this Vorlan cloud environment (saved for later runs)"},
    {'y', "delay", true, "DELAY", "seconds to wait before each ICE connectivity check, instead of 2, 5 and 10"},
    {'k', "skip", false, nullptr, "with -c: skip the direct tunnel attempt and go straight to NAT traversal"},
};

// Whether the command line gave option o; a value option counts only with a value.
bool given(const Args& a, char o) {
    switch (o) {
        case 'j': return a.json;
        case 'w': return a.watch;
        case 'x': return a.relay;
        case 'u': return !a.username.empty();
        case 'p': return !a.password.empty();
        case 't': return !a.target.empty();
        case 'r': return a.remember;
        case 'f': return !a.readPassword.empty();
    }
    return false;
}

// The short name of the request the command line chose.
char requestOf(const Args& a) {
    return a.connect ? 'c' : a.disconnect ? 'd' : a.status ? 's' : a.clear ? 'a' : a.version ? 'v' : a.check ? 'n' : 0;
}

// The options of kind goes given with a request their row does not name.
std::vector<const OptionRule*> misplaced(const Args& a, Goes goes) {
    std::vector<const OptionRule*> found;
    const char request = requestOf(a);
    for (const auto& o : OPTIONS)
        if (o.goes == goes && given(a, o.shortName) && !std::strchr(o.requests, request)) found.push_back(&o);
    return found;
}

const char* DESCRIPTION = "Command line interface to establish TrelVPN session to a Vorlan Core device";

const OptionRule* findShort(int c) {
    for (const auto& o : OPTIONS)
        if (o.shortName == c) return &o;
    return nullptr;
}

std::string optionNames(const OptionRule& o) {
    return std::string("-") + o.shortName + "/--" + o.longName;
}

std::string helpText(const std::string& prog) {
    std::string text = usageLine(prog) + "\n\n" + DESCRIPTION + "\n\noptions:\n";
    auto entry = [&](const std::string& names, const char* help) {
        text += "  " + names;
        if (names.size() <= 20) {
            text += std::string(22 - names.size(), ' ') + help + "\n";
        } else {
            text += "\n" + std::string(24, ' ') + help + "\n";
        }
    };
    entry("-h, --help", "show this help message and exit");
    for (const auto& o : OPTIONS) {
        if (!o.help) continue;
        std::string names = std::string("-") + o.shortName;
        if (o.takesValue) names += std::string(" ") + o.metavar;
        names += std::string(", --") + o.longName;
        if (o.takesValue) names += std::string(" ") + o.metavar;
        entry(names, o.help);
    }
    return text;
}

struct ParseError {
    std::string message;
};

bool parseInt(const std::string& text, int& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    if (*end) return false;
    out = static_cast<int>(v);
    return true;
}

void checkChoice(const OptionRule& o, const std::string& value, std::initializer_list<const char*> choices) {
    std::string list;
    for (const char* c : choices) {
        if (value == c) return;
        list += std::string(list.empty() ? "" : ", ") + "'" + c + "'";
    }
    throw ParseError{"argument " + optionNames(o) + ": invalid choice: '" + value + "' (choose from " + list + ")"};
}

void setRequest(Args& a, const OptionRule& o, const OptionRule*& request) {
    if (request && request != &o)
        throw ParseError{"argument " + optionNames(o) + ": not allowed with argument " + optionNames(*request)};
    request = &o;
    a.request = o.makes;
    switch (o.makes) {
        case Request::Connect: a.connect = true; break;
        case Request::Disconnect: a.disconnect = true; break;
        case Request::Status: a.status = true; break;
        case Request::Clear: a.clear = true; break;
        case Request::Version: a.version = true; break;
        case Request::Check: a.check = true; break;
        case Request::None: break;
    }
}

void apply(Args& a, const OptionRule& o, const std::string& value, const OptionRule*& request) {
    if (o.goes == Goes::Alone) return setRequest(a, o, request);
    switch (o.shortName) {
        case 'j': a.json = true; break;
        case 'w': a.watch = true; break;
        case 'x': a.relay = true; break;
        case 'u': a.username = value; break;
        case 'p': a.password = value; break;
        case 't': a.target = value; break;
        case 'r': a.remember = true; break;
        case 'f': a.readPassword = value; break;
        case 'b': a.batch = true; break;
        case 'g': a.gateway = value; break;
        case 'o': a.trelvpnserver = value; break;
        case 'k': a.skip = true; break;
        case 'l': checkChoice(o, value, {"console", "file", "c", "f"}); a.logging = value; break;
        case 'e': checkChoice(o, value, {"production", "QA", "development"}); a.env = value; break;
        case 'y':
            if (!parseInt(value, a.delay))
                throw ParseError{"argument " + optionNames(o) + ": invalid int value: '" + value + "'"};
            break;
    }
}

// "-5", "-0.5", "-.5": a value, although it begins with a dash.
bool isNegativeNumber(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return false;
    const std::string digits = text.substr(1);
    const size_t dot = digits.find('.');
    const std::string whole = digits.substr(0, dot), fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    auto allDigits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    if (dot == std::string::npos) return allDigits(whole);
    return !fraction.empty() && allDigits(whole) && allDigits(fraction);
}

// A value given as the next argument that looks like an option is the next
// option, not a value: "-t -s" lacks the target. A value attached to its
// option ("-p-x", "--password=-x") may begin with a dash.
bool swallowedOption(const std::vector<char*>& argv, const char* value) {
    const char* separate = optind >= 1 ? argv[optind - 1] : nullptr;
    if (!value || value != separate) return false;
    const std::string text = value;
    return text.size() > 1 && text[0] == '-' && !isNegativeNumber(text);
}

// The option text getopt stopped at, for error messages.
std::string offendingOption(const std::vector<char*>& argv, int optindAfter) {
    int i = optindAfter - 1;
    if (i >= 1 && i < static_cast<int>(argv.size()) - 1 && argv[i]) return argv[i];
    return "?";
}

Args parseOrThrow(const std::vector<std::string>& args, bool& wantHelp) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string shortOpts = "+:h";
    std::vector<option> longOpts;
    longOpts.push_back({"help", no_argument, nullptr, 'h'});
    for (const auto& o : OPTIONS) {
        shortOpts += o.shortName;
        if (o.takesValue) shortOpts += ':';
        longOpts.push_back({o.longName, o.takesValue ? required_argument : no_argument, nullptr, o.shortName});
    }
    longOpts.push_back({nullptr, 0, nullptr, 0});

    Args a;
    const OptionRule* request = nullptr;
    opterr = 0;
    optind = 0;  // full reinitialisation, so the parser can run more than once per process
    int argc = static_cast<int>(argv.size()) - 1;
    std::vector<std::string> extras;
    while (true) {
        int c = getopt_long(argc, argv.data(), shortOpts.c_str(), longOpts.data(), nullptr);
        if (c == -1) {
            // After "--" every argument is an operand: take them all at once,
            // since getopt points back at them at every later call.
            if (optind > 1 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0) {
                extras.insert(extras.end(), argv.begin() + optind, argv.begin() + argc);
                break;
            }
            // "+" stops at the first operand; collect it and go on parsing after it
            if (optind < argc) {
                extras.push_back(argv[optind]);
                ++optind;
                continue;
            }
            break;
        }
        // Help acts when it is read, whatever follows it.
        if (c == 'h') {
            wantHelp = true;
            return a;
        }
        if (c == ':') {
            const OptionRule* o = findShort(optopt);
            std::string names = o ? optionNames(*o) : offendingOption(argv, optind);
            throw ParseError{"argument " + names + ": expected one argument"};
        }
        if (c == '?') {
            std::string text = optopt ? std::string("-") + static_cast<char>(optopt) : offendingOption(argv, optind);
            throw ParseError{"unrecognized or ambiguous option: " + text};
        }
        const OptionRule& rule = *findShort(c);
        if (rule.takesValue && swallowedOption(argv, optarg))
            throw ParseError{"argument " + optionNames(rule) + ": expected one argument"};
        apply(a, rule, optarg ? optarg : "", request);
    }
    if (!extras.empty()) {
        std::string list;
        for (const auto& e : extras) list += (list.empty() ? "" : " ") + e;
        throw ParseError{"unrecognized arguments: " + list};
    }
    if (!request) {
        std::string names;
        for (const auto& o : OPTIONS)
            if (o.goes == Goes::Alone) names += " " + optionNames(o);
        throw ParseError{"one of the arguments" + names + " is required"};
    }
    // Only the status and the check have a JSON form; only a connect makes a tunnel to watch.
    for (const OptionRule* o : misplaced(a, Goes::OnlyWith))
        throw ParseError{"argument " + optionNames(*o) + ": not allowed with argument " + optionNames(*request)};
    // The file gives only the password; the account it belongs to must be named.
    if (given(a, 'f') && given(a, 'p'))
        throw ParseError{"argument " + optionNames(*findShort('f')) + ": not allowed with argument " +
                         optionNames(*findShort('p'))};
    if (given(a, 'f') && !given(a, 'u'))
        throw ParseError{"argument " + optionNames(*findShort('f')) + ": needs argument " +
                         optionNames(*findShort('u'))};
    return a;
}

}  // namespace

nlohmann::ordered_json Args::toJson() const {
    auto text = [](const std::string& v) { return v.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v); };
    nlohmann::ordered_json j;
    j["connect"] = connect;
    j["disconnect"] = disconnect;
    j["status"] = status;
    j["clear"] = clear;
    j["version"] = version;
    j["check"] = check;
    j["username"] = text(username);
    j["password"] = password.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json("***");
    j["target"] = text(target);
    j["remember"] = remember;
    j["gateway"] = text(gateway);
    j["trelvpnserver"] = text(trelvpnserver);
    j["logging"] = text(logging);
    j["env"] = text(env);
    j["delay"] = delay ? nlohmann::ordered_json(delay) : nlohmann::ordered_json();
    j["skip"] = skip;
    j["relay"] = relay;
    j["json"] = json;
    j["watch"] = watch;
    j["readPassword"] = text(readPassword);
    j["batch"] = batch;
    return j;
}

std::string usageLine(const std::string& prog) {
    std::string requests;
    for (const auto& o : OPTIONS)
        if (o.goes == Goes::Alone) requests += std::string(requests.empty() ? "" : " | ") + "-" + o.shortName;
    std::string line = "usage: " + prog + " [-h] (" + requests + ")";
    for (const auto& o : OPTIONS) {
        if (!o.help || o.goes == Goes::Alone) continue;
        line += std::string(" [-") + o.shortName;
        if (o.takesValue) line += std::string(" ") + o.metavar;
        line += "]";
    }
    return line;
}

std::vector<Request> offeredRequests() {
    std::vector<Request> offered;
    for (const auto& o : OPTIONS)
        if (o.goes == Goes::Alone) offered.push_back(o.makes);
    return offered;
}

std::string loginOptionsWithoutConnect(const std::string& prog, const Args& args) {
    const auto options = misplaced(args, Goes::OnlyWithLogin);
    if (options.empty()) return "";
    std::string names;
    for (const auto& o : OPTIONS)
        if (o.goes == Goes::OnlyWithLogin) names += (names.empty() ? "" : " or ") + optionNames(o);
    return prog + ": error: arguments " + names + " only allowed with argument " +
           optionNames(*findShort(options.front()->requests[0]));
}

ParseResult parseArgs(const std::string& prog, const std::vector<std::string>& argv) {
    ParseResult r;
    bool wantHelp = false;
    try {
        r.args = parseOrThrow(argv, wantHelp);
    } catch (const ParseError& e) {
        std::string text = usageLine(prog) + "\n" + prog + ": error: " + e.message + "\n";
        std::fputs(text.c_str(), stderr);
        r.exitNow = true;
        r.exitStatus = 2;
        return r;
    }
    if (wantHelp) {
        printRaw(helpText(prog));
        r.exitNow = true;
        r.exitStatus = 0;
    }
    return r;
}
