#include "client/traversal/ice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <tuple>

#include "client/modules/ice_api.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/modules.h"

using json = nlohmann::ordered_json;

namespace {

constexpr const char* SDP_PREFIX = "a=candidate:";
// Longer lines are no candidates; the limit keeps hostile answers cheap.
constexpr size_t MAX_LINE_LENGTH = 512;

int interruptedForModule() { return interruptPending() ? 1 : 0; }

void libraryLogForModule(int level, const char* domain, const char* file, int line, const char* func,
                         const char* message) {
    trelLogger::writeLibraryAt(static_cast<Level>(level), domain, file, line, func, message);
}

const VsIceHost MODULE_HOST = {interruptedForModule, libraryLogForModule};

// The module's functions; the first call loads it and routes GLib's messages.
const VsIceApi& ice() {
    static const VsIceApi* api = [] {
        auto entry = reinterpret_cast<VsIceEntry>(moduleSymbol(ICE_MODULE, VS_ICE_ENTRY));
        const VsIceApi* loaded = entry(&MODULE_HOST);
        loaded->routeLogging();
        trelLogger::onRootDebug(loaded->enableDebug);
        return loaded;
    }();
    return *api;
}

bool isIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool isIceText(const std::string& s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen && std::all_of(s.begin(), s.end(), isIceChar);
}

bool parseNumber(const std::string& s, size_t maxDigits, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > maxDigits) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool parsePort(const std::string& s, unsigned long min, int& out) {
    unsigned long v = 0;
    if (!parseNumber(s, 5, 65535, v) || v < min) return false;
    out = static_cast<int>(v);
    return true;
}

// Splits on single blanks; false on empty fields (two blanks, a blank at
// either end) or any byte that is not printable ASCII.
bool splitFields(const std::string& line, std::vector<std::string>& fields) {
    if (line.empty() || line.size() > MAX_LINE_LENGTH) return false;
    std::string field;
    for (char c : line) {
        if (c == ' ') {
            if (field.empty()) return false;
            fields.push_back(field);
            field.clear();
        } else if (c > ' ' && c < 0x7f) {
            field += c;
        } else {
            return false;
        }
    }
    if (field.empty()) return false;
    fields.push_back(field);
    return true;
}

bool lowerEquals(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The optional "raddr A rport P" and the extension pairs after the type.
bool parseTail(const std::vector<std::string>& f, IceCandidate& c) {
    size_t i = 8;
    if (i < f.size() && f[i] == "raddr") {
        if (i + 3 >= f.size() || !isIpLiteral(f[i + 1]) || f[i + 2] != "rport" ||
            !parsePort(f[i + 3], 0, c.relPort))
            return false;
        c.relAddress = f[i + 1];
        i += 4;
    }
    if ((f.size() - i) % 2 != 0) return false;
    for (; i < f.size(); i += 2)
        if (f[i] == "raddr" || f[i] == "rport") return false;
    return true;
}

}  // namespace

bool isIpLiteral(const std::string& text) {
    // inet_pton reads up to the first NUL: the text must end there.
    if (text.find('\0') != std::string::npos) return false;
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int chooseLocalCandidate(const std::vector<IceCandidate>& locals, const std::string& activeIP) {
    if (activeIP.empty()) return -1;
    for (size_t i = 0; i < locals.size(); ++i)
        if (!locals[i].relAddress.empty() && locals[i].relAddress == activeIP) return static_cast<int>(i);
    // Without NAT libnice drops the server-reflexive candidate that equals
    // the host one, and host candidates carry no related address.
    for (size_t i = 0; i < locals.size(); ++i)
        if (locals[i].type == "host" && locals[i].address == activeIP) return static_cast<int>(i);
    return -1;
}

int localPortOf(const IceCandidate& chosen) {
    return chosen.type == "host" ? chosen.port : chosen.relPort;
}

std::optional<IceCandidate> parseCandidateLine(const std::string& line) {
    std::vector<std::string> f;
    if (!splitFields(line, f) || f.size() < 8 || f[6] != "typ") return std::nullopt;
    IceCandidate c;
    unsigned long component = 0;
    if (!isIceText(f[0], 1, 32) || !parseNumber(f[1], 3, 256, component) || component == 0 ||
        !lowerEquals(f[2], "udp") || !parseNumber(f[3], 10, 0xffffffffUL, c.priority) ||
        !isIpLiteral(f[4]) || !parsePort(f[5], 1, c.port))
        return std::nullopt;
    static const char* const TYPES[] = {"host", "srflx", "prflx", "relay"};
    if (std::none_of(std::begin(TYPES), std::end(TYPES), [&](const char* t) { return f[7] == t; }))
        return std::nullopt;
    c.foundation = f[0];
    c.component = static_cast<unsigned>(component);
    c.transport = f[2];
    c.address = f[4];
    c.type = f[7];
    if (!parseTail(f, c)) return std::nullopt;
    c.line = line;
    return c;
}

json candidateFields(const IceCandidate& c) {
    json j = {{"foundation", c.foundation}, {"component", c.component}, {"transport", c.transport},
              {"priority", c.priority},     {"host", c.address},        {"port", c.port},
              {"type", c.type}};
    j["related_address"] = c.relAddress.empty() ? json(nullptr) : json(c.relAddress);
    j["related_port"] = c.relPort < 0 ? json(nullptr) : json(c.relPort);
    return j;
}

std::string printableBytes(const std::string& bytes) {
    bool single = bytes.find('\'') != std::string::npos && bytes.find('"') == std::string::npos;
    char quote = single ? '"' : '\'';
    std::string out = std::string("b") + quote;
    static const char* HEX = "0123456789abcdef";
    for (unsigned char ch : bytes) {
        if (ch == '\\' || ch == static_cast<unsigned char>(quote)) out += std::string("\\") + char(ch);
        else if (ch == '\t') out += "\\t";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch < 0x20 || ch >= 0x7f) out += std::string("\\x") + HEX[ch >> 4] + HEX[ch & 15];
        else out += char(ch);
    }
    return out + quote;
}

namespace {

std::string checkCandidates(const json& list, long index, std::vector<IceCandidate>& out) {
    if (!list.is_array() || list.empty()) return "member 'candidates' is missing or not a list of candidates";
    // The agent takes at most this many remote candidates per component.
    const size_t maxRemote = ice().maxRemoteCandidates;
    if (list.size() > maxRemote) return "more than " + std::to_string(maxRemote) + " candidates";
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return "index " + std::to_string(index) + " is out of range for " + std::to_string(list.size()) +
               " candidates";
    for (size_t i = 0; i < list.size(); ++i) {
        auto c = list[i].is_string() ? parseCandidateLine(list[i].get<std::string>()) : std::nullopt;
        if (!c || c->component != IceAgent::COMPONENT)
            return "candidate " + std::to_string(i) + " is not a UDP candidate line with an IP address";
        out.push_back(*c);
    }
    return "";
}

}  // namespace

AnswerCheck checkAnswer(const json& data) {
    AnswerCheck result;
    if (!data.is_object()) return {std::nullopt, "the answer holds no data object"};
    auto idx = data.find("index");
    // Unsigned numbers are read as such: a huge one must not wrap round to -1.
    const bool tooLarge = idx != data.end() && idx->is_number_unsigned() && idx->get<unsigned long long>() > 1000000;
    if (idx == data.end() || !idx->is_number_integer() || tooLarge || idx->get<long long>() < -1)
        return {std::nullopt, "member 'index' is missing or not a position"};
    IceAnswer answer;
    answer.index = static_cast<long>(idx->get<long long>());
    if (answer.index == -1) return {answer, ""};
    auto cands = data.find("candidates");
    std::string problem =
        checkCandidates(cands == data.end() ? json() : *cands, answer.index, answer.candidates);
    if (!problem.empty()) return {std::nullopt, problem};
    auto user = data.find("username");
    auto pass = data.find("password");
    if (user == data.end() || !user->is_string() || !isIceText(user->get<std::string>(), 4, 256))
        return {std::nullopt, "member 'username' is missing or not an ICE user name fragment"};
    if (pass == data.end() || !pass->is_string() || !isIceText(pass->get<std::string>(), 22, 256))
        return {std::nullopt, "member 'password' is missing or not an ICE password"};
    answer.username = user->get<std::string>();
    answer.password = pass->get<std::string>();
    return {answer, ""};
}

void routeGLibLogging() { ice(); }

// ---- the loop ----

IceLoop::IceLoop() : loop_(ice().loopNew()) {}

IceLoop::~IceLoop() { ice().loopFree(loop_); }

GMainContext* IceLoop::context() const { return static_cast<GMainContext*>(ice().loopContext(loop_)); }

namespace {

int callDone(void* done) { return (*static_cast<const std::function<bool()>*>(done))() ? 1 : 0; }

}  // namespace

bool IceLoop::runUntil(const std::function<bool()>& done, double seconds) {
    checkInterrupt();
    if (done()) return true;
    const int outcome = ice().loopRun(loop_, callDone, const_cast<std::function<bool()>*>(&done), seconds);
    if (outcome == VS_ICE_INTERRUPTED) {
        checkInterrupt();
        throw KeyboardInterrupt{};
    }
    return outcome == VS_ICE_DONE;
}

// ---- the agent ----

IceAgent::IceAgent(IceLoop& loop, const std::string& stunAddress, unsigned stunPort,
                   const std::string& localAddress)
    : loop_(loop) {
    int error = 0;
    agent_ = ice().agentNew(loop.loop_, stunAddress.c_str(), stunPort, localAddress.c_str(), &error);
    if (error == VS_ICE_NO_LOCAL_ADDRESS) throw Failure("The ICE agent cannot use the local address " + localAddress);
    if (error == VS_ICE_NO_STREAM) throw Failure("The ICE agent could not add its stream");
    if (!agent_) throw Failure("The ICE agent could not be created");
}

IceAgent::~IceAgent() { ice().agentFree(agent_); }

void* IceAgent::get() const { return ice().agentHandle(agent_); }

bool IceAgent::gather(double seconds) {
    if (!ice().gatherStart(agent_)) return false;
    return loop_.runUntil([this] { return ice().gathered(agent_) != 0; }, seconds);
}

std::vector<IceCandidate> IceAgent::localCandidates() const {
    std::vector<IceCandidate> out;
    char** lines = ice().localLines(agent_);
    for (char** sdp = lines; sdp && *sdp; ++sdp) {
        std::string line = *sdp;
        if (line.rfind(SDP_PREFIX, 0) == 0) line.erase(0, strlen(SDP_PREFIX));
        if (auto c = parseCandidateLine(line)) out.push_back(*c);
        else LOG_DEBUG("local candidate left out: %s", line);
    }
    ice().freeLines(lines);
    static const std::vector<std::string> ORDER = {"host", "srflx", "prflx", "relay"};
    auto key = [](const IceCandidate& c) {
        long rank = std::find(ORDER.begin(), ORDER.end(), c.type) - ORDER.begin();
        bool v6 = c.address.find(':') != std::string::npos;
        return std::make_tuple(rank, v6, c.address, c.port, c.relAddress, c.relPort);
    };
    std::sort(out.begin(), out.end(), [&](const IceCandidate& a, const IceCandidate& b) { return key(a) < key(b); });
    return out;
}

namespace {

std::string takeText(char* text) {
    std::string out = text ? text : "";
    ice().freeText(text);
    return out;
}

}  // namespace

std::string IceAgent::localUsername() const { return takeText(ice().localCredential(agent_, 0)); }

std::string IceAgent::localPassword() const { return takeText(ice().localCredential(agent_, 1)); }

void IceAgent::setRemoteCredentials(const std::string& username, const std::string& password) {
    if (!ice().setRemoteCredentials(agent_, username.c_str(), password.c_str()))
        throw Failure("The ICE agent refused the device's credentials");
}

std::string IceAgent::connect(const std::vector<IceCandidate>& remote, double seconds) {
    // libnice reads a line only with the attribute name in front.
    std::vector<std::string> sdp;
    for (const auto& c : remote) sdp.push_back(SDP_PREFIX + c.line);
    std::vector<const char*> lines;
    for (const auto& line : sdp) lines.push_back(line.c_str());
    size_t bad = 0;
    const int added = ice().setRemoteCandidates(agent_, lines.data(), lines.size(), &bad);
    if (added < 0) return "The ICE agent cannot read the device's candidate " + std::to_string(bad);
    if (added == 0) return "The ICE agent took none of the device's candidates";
    auto settled = [this] { return ice().state(agent_) != VS_ICE_PENDING; };
    if (!loop_.runUntil(settled, seconds))
        return "ICE connectivity checks found no working path within " + std::to_string(int(seconds)) + " s";
    if (ice().state(agent_) == VS_ICE_FAILED) return "ICE connectivity checks failed: no candidate pair works";
    return "";
}

std::optional<std::pair<std::string, int>> IceAgent::selectedRemote() const {
    char address[64] = {};
    unsigned port = 0;
    if (!ice().selectedRemote(agent_, address, sizeof address, &port)) return std::nullopt;
    return std::make_pair(std::string(address), static_cast<int>(port));
}

bool IceAgent::send(const std::string& bytes) { return ice().send(agent_, bytes.data(), bytes.size()) != 0; }

std::optional<std::string> IceAgent::receive(double seconds) {
    if (!loop_.runUntil([this] { return ice().pending(agent_) != 0; }, seconds)) return std::nullopt;
    size_t length = 0;
    char* bytes = ice().takeDatagram(agent_, &length);
    std::string out(bytes, length);
    ice().freeText(bytes);
    return out;
}

void IceAgent::useRelay(const std::string& address, unsigned port, const std::string& username,
                        const std::string& password) {
    if (!ice().setRelay(agent_, address.c_str(), port, username.c_str(), password.c_str()))
        throw Failure("The ICE agent did not take the relay " + address + ":" + std::to_string(port));
}

int IceAgent::relaySocket() const { return ice().relaySocket(agent_); }

std::optional<std::string> exchangeProbe(IceAgent& agent, double limit, std::string& why) {
    LOG_DEBUG("sending %s on component %d", printableBytes(ICE_PROBE), IceAgent::COMPONENT);
    std::optional<std::string> reply;
    for (double waited = 0; !reply && waited < limit; waited += ICE_PROBE_INTERVAL) {
        if (waited > 0) LOG_DEBUG("no datagram from the device yet: sending %s again", printableBytes(ICE_PROBE));
        if (!agent.send(ICE_PROBE)) {
            why = "The ICE agent could not send the probe datagram";
            return std::nullopt;
        }
        reply = agent.receive(ICE_PROBE_INTERVAL);
    }
    if (!reply) why = "No datagram came back from the device within " + std::to_string(int(limit)) + " s";
    return reply;
}
