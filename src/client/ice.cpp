/*
 * Finds a UDP path to a device with ICE, on top of libnice and a private GLib main context.
 * Candidate lines, both our own and the device's, go through one strict parser, and checkAnswer
 * turns the device's JSON into an IceAnswer or a text saying what is wrong. IceAgent's callbacks
 * only store state, and its waiting methods run the loop in IceLoop::runUntil until that state
 * satisfies a condition, time runs out or the user interrupts. Candidates must be gathered before
 * they are listed, and the remote credentials belong before connect. The loop must outlive the
 * agent.
 */
#include "client/ice.h"

#include <agent.h>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <tuple>

#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/log.h"

using json = nlohmann::ordered_json;

namespace {

// Parsed lines are kept without this prefix: localCandidates cuts it off and connect puts it back
// for libnice.
constexpr const char* SDP_PREFIX = "a=candidate:";
// Longer lines are no candidates; the limit keeps hostile answers cheap.
constexpr size_t MAX_LINE_LENGTH = 512;
// The agent takes at most this many remote candidates per component.
constexpr size_t MAX_REMOTE_CANDIDATES = NICE_AGENT_MAX_REMOTE_CANDIDATES;
// How often a wait looks at its condition and at the interrupt flag.
constexpr guint POLL_INTERVAL_MS = 20;

bool isIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool isIceText(const std::string& s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen && std::all_of(s.begin(), s.end(), isIceChar);
}

// The digit limit bounds the value before it is compared: "4294967296" has the ten digits a
// priority may have but exceeds 0xffffffff and is refused. Leading zeros are accepted, and out is
// written only on success.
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

// The lower bound differs by use: a candidate's own port starts at 1, while a related port may be
// 0.
bool parsePort(const std::string& s, unsigned long min, int& out) {
    unsigned long v = 0;
    if (!parseNumber(s, 5, 65535, v) || v < min) return false;
    out = static_cast<int>(v);
    return true;
}

// Splits on single blanks; false on empty fields (two blanks, a blank at
// either end) or any byte that is not printable ASCII.
bool splitFields(const std::string& line, std::vector<std::string>& fields) {
    // Fields are appended, so the caller passes an empty vector and ignores its content after a
    // false.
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
            // Control characters, 0x7f and bytes from 0x80 up end here whether char is signed or
            // not: as negative values they fail the first comparison, as positive ones the second.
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
    // The first eight fields have been consumed by parseCandidateLine, which calls this only when
    // they exist.
    size_t i = 8;
    if (i < f.size() && f[i] == "raddr") {
        if (i + 3 >= f.size() || !isIpLiteral(f[i + 1]) || f[i + 2] != "rport" ||
            !parsePort(f[i + 3], 0, c.relPort))
            return false;
        c.relAddress = f[i + 1];
        i += 4;
    }
    // What remains must be name and value pairs. With raddr and rport the index stands at 12, so
    // 12 or 14 fields pass and 13 do not.
    if ((f.size() - i) % 2 != 0) return false;
    // Only the name positions are looked at. A related address is thus accepted directly after the
    // type and nowhere later, and never twice.
    for (; i < f.size(); i += 2)
        if (f[i] == "raddr" || f[i] == "rport") return false;
    return true;
}

}  // namespace

bool isIpLiteral(const std::string& text) {
    // inet_pton reads up to the first NUL: the text must end there.
    if (text.find('\0') != std::string::npos) return false;
    // Sized for IPv6, the larger of the two forms, since the same buffer serves both attempts.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Returns the position of the first match, or -1. A candidate whose related address is activeIP
// wins over a host candidate with that address, even when the host one stands earlier in the list;
// that is why there are two passes.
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

// A host candidate is bound to its own port. For the other types the port is the one seen from
// outside, and the local one is the related port.
int localPortOf(const IceCandidate& chosen) {
    return chosen.type == "host" ? chosen.port : chosen.relPort;
}

std::optional<IceCandidate> parseCandidateLine(const std::string& line) {
    std::vector<std::string> f;
    // The size test must precede the indexing. The fields are foundation, component, transport,
    // priority, address, port, the word "typ" and the type, as in "1 1 UDP 2013266431 ADDRESS 5000
    // typ host" with a literal IP address in its place.
    if (!splitFields(line, f) || f.size() < 8 || f[6] != "typ") return std::nullopt;
    IceCandidate c;
    unsigned long component = 0;
    // parseNumber has no lower bound, so component 0 is refused separately. Values written into c
    // before a later test fails do no harm, as c is then dropped.
    if (!isIceText(f[0], 1, 32) || !parseNumber(f[1], 3, 256, component) || component == 0 ||
        !lowerEquals(f[2], "udp") || !parseNumber(f[3], 10, 0xffffffffUL, c.priority) ||
        !isIpLiteral(f[4]) || !parsePort(f[5], 1, c.port))
        return std::nullopt;
    static const char* const TYPES[] = {"host", "srflx", "prflx", "relay"};
    // Compared exactly, in lower case, while the transport before it may be written in either
    // case.
    if (std::none_of(std::begin(TYPES), std::end(TYPES), [&](const char* t) { return f[7] == t; }))
        return std::nullopt;
    c.foundation = f[0];
    c.component = static_cast<unsigned>(component);
    c.transport = f[2];
    c.address = f[4];
    c.type = f[7];
    if (!parseTail(f, c)) return std::nullopt;
    // The unchanged line is kept because connect hands it to libnice instead of rebuilding it from
    // the fields.
    c.line = line;
    return c;
}

json candidateFields(const IceCandidate& c) {
    json j = {{"foundation", c.foundation}, {"component", c.component}, {"transport", c.transport},
              {"priority", c.priority},     {"host", c.address},        {"port", c.port},
              {"type", c.type}};
    // An absent related address or port is written as null, so the keys are there in every case; a
    // related port of 0 is a value and stays 0.
    j["related_address"] = c.relAddress.empty() ? json(nullptr) : json(c.relAddress);
    j["related_port"] = c.relPort < 0 ? json(nullptr) : json(c.relPort);
    return j;
}

// Double quotes are used only when the bytes hold a single quote and no double one: it's becomes
// b"it's". When both occur, single quotes enclose the text and the inner single ones get a
// backslash.
std::string printableBytes(const std::string& bytes) {
    bool single = bytes.find('\'') != std::string::npos && bytes.find('"') == std::string::npos;
    char quote = single ? '"' : '\'';
    std::string out = std::string("b") + quote;
    static const char* HEX = "0123456789abcdef";
    // The bytes must be read as unsigned: a negative char would give a negative index into HEX.
    // Byte 0x1b comes out as \x1b.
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

// Returns "" on success and otherwise the reason. On a failure out may already hold the candidates
// before the bad one, and checkAnswer then discards the whole answer.
std::string checkCandidates(const json& list, long index, std::vector<IceCandidate>& out) {
    if (!list.is_array() || list.empty()) return "member 'candidates' is missing or not a list of candidates";
    if (list.size() > MAX_REMOTE_CANDIDATES)
        return "more than " + std::to_string(MAX_REMOTE_CANDIDATES) + " candidates";
    // The negative case is tested first, so the cast to size_t sees only values it can hold.
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return "index " + std::to_string(index) + " is out of range for " + std::to_string(list.size()) +
               " candidates";
    for (size_t i = 0; i < list.size(); ++i) {
        // An entry that is not a string is treated like an unreadable line, which keeps
        // get<std::string>() from throwing on it.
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
    // Each test relies on the one before it: the member exists, is an integer and is not huge
    // before it is read as signed. The exact upper bound follows in checkCandidates, where the
    // number of candidates is known.
    if (idx == data.end() || !idx->is_number_integer() || tooLarge || idx->get<long long>() < -1)
        return {std::nullopt, "member 'index' is missing or not a position"};
    IceAnswer answer;
    answer.index = static_cast<long>(idx->get<long long>());
    // With -1 the other members are not looked at, and the answer comes back valid but without
    // candidates or credentials.
    if (answer.index == -1) return {answer, ""};
    auto cands = data.find("candidates");
    std::string problem =
        checkCandidates(cands == data.end() ? json() : *cands, answer.index, answer.candidates);
    if (!problem.empty()) return {std::nullopt, problem};
    auto user = data.find("username");
    auto pass = data.find("password");
    // The lengths here and for the password are those ICE sets for the two texts, and isIceText
    // also limits them to ICE's characters.
    if (user == data.end() || !user->is_string() || !isIceText(user->get<std::string>(), 4, 256))
        return {std::nullopt, "member 'username' is missing or not an ICE user name fragment"};
    if (pass == data.end() || !pass->is_string() || !isIceText(pass->get<std::string>(), 22, 256))
        return {std::nullopt, "member 'password' is missing or not an ICE password"};
    answer.username = user->get<std::string>();
    answer.password = pass->get<std::string>();
    return {answer, ""};
}

std::string resolveIPv4(const std::string& host, std::string& error) {
    struct addrinfo hints {};
    // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used, and error is written only on failure.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = gai_strerror(rc);
        return "";
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// ---- the loop ----

IceLoop::IceLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    // libnice attaches some of its sources to the thread-default context.
    g_main_context_push_thread_default(ctx_);
}

IceLoop::~IceLoop() {
    // Undoes the constructor's push, so the loop must be destroyed on the thread that created it,
    // and the pop comes while the context is still referenced.
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

namespace {

// Lives on the stack of runUntil and points at the caller's condition, so the poll source must not
// outlast that call.
struct WaitState {
    GMainLoop* loop;
    const std::function<bool()>* done;
    gint64 deadline;
    bool interrupted = false;
};

gboolean onPoll(gpointer data) {
    auto* w = static_cast<WaitState*>(data);
    if (interruptPending()) w->interrupted = true;
    // A pending interrupt ends the wait without asking the condition again. Otherwise the
    // condition is tested before the deadline, and a wait may overrun by about one poll interval.
    if (w->interrupted || (*w->done)() || g_get_monotonic_time() >= w->deadline) {
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

// A condition that already holds returns true without running the loop. The context's events are
// dispatched only while the loop runs, so done sees new state only from callbacks called in here.
bool IceLoop::runUntil(const std::function<bool()>& done, double seconds) {
    checkInterrupt();
    if (done()) return true;
    // The deadline is in microseconds on the monotonic clock, which clock changes do not move: 2.5
    // seconds add 2500000.
    WaitState w{loop_, &done, g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC)};
    GSource* poll = g_timeout_source_new(POLL_INTERVAL_MS);
    g_source_set_callback(poll, onPoll, &w, nullptr);
    g_source_attach(poll, ctx_);
    g_main_loop_run(loop_);
    // If the loop ended by any other way than onPoll, the source would still point at w;
    // destroying it rules that out. The unref then gives back the reference from its creation.
    g_source_destroy(poll);
    g_source_unref(poll);
    if (w.interrupted) {
        checkInterrupt();
        // Reached only if checkInterrupt returns, so that an interrupted wait never looks like a
        // finished or timed-out one.
        throw KeyboardInterrupt{};
    }
    // Asked once more, so a condition that became true right at the deadline still counts.
    return done();
}

// ---- the agent ----

IceAgent::IceAgent(IceLoop& loop, const std::string& stunAddress, unsigned stunPort,
                   const std::string& localAddress)
    : loop_(loop) {
    // The agent works on the loop's own context, so its callbacks run on the thread that drives
    // the loop, and the members they write need no lock.
    agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!agent_) throw Failure("The ICE agent could not be created");
    // No UPnP (SSDP traffic, slower gathering) and no TCP candidates: the
    // tunnel runs over UDP only.
    g_object_set(agent_, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    if (!stunAddress.empty())
        g_object_set(agent_, "stun-server", stunAddress.c_str(), "stun-server-port", stunPort, nullptr);
    if (!localAddress.empty()) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (!nice_address_set_from_string(&addr, localAddress.c_str()) ||
            !nice_agent_add_local_address(agent_, &addr)) {
            // A constructor that throws gets no destructor call, so the agent must be released by
            // hand here and when adding the stream fails.
            g_object_unref(agent_);
            throw Failure("The ICE agent cannot use the local address " + localAddress);
        }
    }
    // Connected before gathering can start, so that neither signal is missed.
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onStateChanged), this);
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0) {
        g_object_unref(agent_);
        throw Failure("The ICE agent could not add its stream");
    }
    nice_agent_attach_recv(agent_, stream_, COMPONENT, loop.context(), onReceive, this);
}

IceAgent::~IceAgent() {
    // Both kinds of callback carry this as a bare pointer. They are taken off first because the
    // iterations at the end may still dispatch events.
    nice_agent_attach_recv(agent_, stream_, COMPONENT, loop_.context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    // Closing alone keeps the sockets open; only removing the stream and
    // dropping the last reference frees the port for OpenVPN.
    nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    // Works off what the removal left pending, without blocking. It stops as soon as nothing is
    // ready, or after 100 rounds so that a busy context cannot hold it.
    for (int i = 0; i < 100 && g_main_context_iteration(loop_.context(), FALSE); ++i) {
    }
}

void IceAgent::onGatheringDone(NiceAgent*, guint, gpointer self) {
    static_cast<IceAgent*>(self)->gathered_ = true;
}

void IceAgent::onStateChanged(NiceAgent*, guint, guint component, guint state, gpointer self) {
    if (component == COMPONENT) static_cast<IceAgent*>(self)->state_ = state;
}

void IceAgent::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    // Copies len bytes, zero bytes included, because buf is valid only during the callback.
    // Datagrams that arrive while nobody waits in receive are queued too.
    static_cast<IceAgent*>(self)->received_.emplace_back(buf, len);
}

bool IceAgent::gather(double seconds) {
    // False stands for both outcomes: gathering could not start, or it did not finish in time.
    if (!nice_agent_gather_candidates(agent_, stream_)) return false;
    return loop_.runUntil([this] { return gathered_; }, seconds);
}

std::vector<IceCandidate> IceAgent::localCandidates() const {
    std::vector<IceCandidate> out;
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, COMPONENT);
    for (GSList* i = list; i; i = i->next) {
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data));
        std::string line = sdp ? sdp : "";
        g_free(sdp);
        if (line.rfind(SDP_PREFIX, 0) == 0) line.erase(0, strlen(SDP_PREFIX));
        // The agent's own lines pass the same parser as the device's, so whatever is listed here
        // can also be read back by parseCandidateLine.
        if (auto c = parseCandidateLine(line)) out.push_back(*c);
        else LOG_DEBUG("local candidate left out: %s", line);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    static const std::vector<std::string> ORDER = {"host", "srflx", "prflx", "relay"};
    // Orders by type, then IPv4 before IPv6, then by address text and ports, so the positions do
    // not depend on the order libnice reports. The parser admits only the four types in ORDER, so
    // each has a rank.
    auto key = [](const IceCandidate& c) {
        long rank = std::find(ORDER.begin(), ORDER.end(), c.type) - ORDER.begin();
        bool v6 = c.address.find(':') != std::string::npos;
        return std::make_tuple(rank, v6, c.address, c.port, c.relAddress, c.relPort);
    };
    std::sort(out.begin(), out.end(), [&](const IceCandidate& a, const IceCandidate& b) { return key(a) < key(b); });
    return out;
}

std::string IceAgent::localUsername() const {
    gchar *ufrag = nullptr, *pwd = nullptr;
    // libnice allocates both texts and the caller owns them, so the unused password must be freed
    // as well.
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    std::string out = ufrag ? ufrag : "";
    g_free(ufrag);
    g_free(pwd);
    return out;
}

std::string IceAgent::localPassword() const {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    std::string out = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    return out;
}

void IceAgent::setRemoteCredentials(const std::string& username, const std::string& password) {
    if (!nice_agent_set_remote_credentials(agent_, stream_, username.c_str(), password.c_str()))
        throw Failure("The ICE agent refused the device's credentials");
}

std::string IceAgent::connect(const std::vector<IceCandidate>& remote, double seconds) {
    // The first unreadable candidate stops the loop, and then none is given to the agent. The list
    // remains ours in either case and is freed before any return.
    GSList* list = nullptr;
    std::string problem;
    for (size_t i = 0; i < remote.size() && problem.empty(); ++i) {
        // libnice reads a line only with the attribute name in front.
        std::string sdp = SDP_PREFIX + remote[i].line;
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str());
        if (c) list = g_slist_append(list, c);
        else problem = "The ICE agent cannot read the device's candidate " + std::to_string(i);
    }
    // Adding the candidates starts the checks; without trickle ICE this
    // complete list is also the end of the device's candidates.
    int added = problem.empty() ? nice_agent_set_remote_candidates(agent_, stream_, COMPONENT, list) : 0;
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (!problem.empty()) return problem;
    if (added <= 0) return "The ICE agent took none of the device's candidates";
    // A failure also ends the wait, so that it is not sat out until the timeout; the state must
    // therefore be looked at again after runUntil returned true.
    auto settled = [this] {
        return state_ == NICE_COMPONENT_STATE_CONNECTED || state_ == NICE_COMPONENT_STATE_READY ||
               state_ == NICE_COMPONENT_STATE_FAILED;
    };
    if (!loop_.runUntil(settled, seconds))
        return "ICE connectivity checks found no working path within " + std::to_string(int(seconds)) + " s";
    if (state_ == NICE_COMPONENT_STATE_FAILED) return "ICE connectivity checks failed: no candidate pair works";
    return "";
}

bool IceAgent::send(const std::string& bytes) {
    gint sent = nice_agent_send(agent_, stream_, COMPONENT, static_cast<guint>(bytes.size()), bytes.data());
    // A negative result, which libnice gives on error, can never equal the size and so counts as
    // not sent.
    return sent == static_cast<gint>(bytes.size());
}

std::optional<std::string> IceAgent::receive(double seconds) {
    // A datagram already queued is returned without waiting, oldest first. Time running out gives
    // nullopt, which differs from an empty datagram.
    if (!loop_.runUntil([this] { return !received_.empty(); }, seconds)) return std::nullopt;
    std::string bytes = received_.front();
    received_.pop_front();
    return bytes;
}
