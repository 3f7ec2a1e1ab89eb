// ICE with libnice for the NAT traversal: candidate lines, the device's
// answer, the GLib loop that drives the agent, and the agent of one attempt.
// The loop and the agent live in the ICE module, loaded at their first use.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;
struct VsIceLoop;
struct VsIceAgent;

// One candidate in the text form the offer and the answer carry: the SDP
// candidate attribute without its "a=candidate:" name.
struct IceCandidate {
    std::string foundation;
    unsigned component = 0;
    std::string transport;
    unsigned long priority = 0;
    std::string address;
    int port = 0;
    std::string type;           // host, srflx, prflx or relay
    std::string relAddress;     // "" when the line has no raddr
    int relPort = -1;           // -1 when the line has no rport
    std::string line;           // the text it was read from
};

// Reads a candidate line strictly: single blanks between fields, UDP, an IP
// literal as address (no host names), ports in range, printable ASCII only.
// Anything else gives nullopt.
std::optional<IceCandidate> parseCandidateLine(const std::string& line);
// The candidate's fields for the trace of the chosen local candidate.
nlohmann::ordered_json candidateFields(const IceCandidate& c);
bool isIpLiteral(const std::string& text);

// Position of the local candidate to offer for the machine's address
// activeIP: the first whose related address is activeIP (server-reflexive,
// behind a NAT), otherwise the host candidate whose address is activeIP (no
// NAT in front of the machine); -1 when neither exists or activeIP is empty.
int chooseLocalCandidate(const std::vector<IceCandidate>& locals, const std::string& activeIP);
// The local UDP port of the agent's socket behind a chosen candidate: the
// related port, or a host candidate's own port.
int localPortOf(const IceCandidate& chosen);
// Bytes as a printable literal, b'Hello!' style.
std::string printableBytes(const std::string& bytes);

// The device's answer to the offer, checked.
struct IceAnswer {
    long index = -1;                      // -1: public address, no NAT
    std::vector<IceCandidate> candidates; // in the answer's order
    std::string username, password;
};
struct AnswerCheck {
    std::optional<IceAnswer> answer;
    std::string problem;  // why the answer cannot be used, when answer is empty
};
// Checks the `data` of a non-refused answer. Problems never quote the
// device's text, so nothing hostile reaches the console.
AnswerCheck checkAnswer(const nlohmann::ordered_json& data);

// A private GLib main context, made the thread default while it lives, and
// the waits of the negotiation run on it. Every wait quits early on a
// keyboard interrupt and then throws KeyboardInterrupt.
class IceLoop {
public:
    IceLoop();
    ~IceLoop();
    IceLoop(const IceLoop&) = delete;
    IceLoop& operator=(const IceLoop&) = delete;

    GMainContext* context() const;
    // Runs the loop until done() holds or seconds have passed; returns done().
    bool runUntil(const std::function<bool()>& done, double seconds);
    void wait(double seconds) { runUntil([] { return false; }, seconds); }

private:
    friend class IceAgent;
    VsIceLoop* loop_;
};

// The controlling agent of one attempt: one stream with one component.
// Destroying it frees its sockets, so the local port can be bound again.
class IceAgent {
public:
    // stunAddress "" gathers host candidates only; localAddress "" lets the
    // agent use every interface, otherwise only that address.
    IceAgent(IceLoop& loop, const std::string& stunAddress, unsigned stunPort,
             const std::string& localAddress = "");
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    // The libnice agent, as an opaque handle.
    void* get() const;
    // Gathers host and server-reflexive candidates; false when gathering
    // did not finish within seconds.
    bool gather(double seconds);
    // Every gathered candidate in a fixed order: host, server-reflexive,
    // peer-reflexive, relayed; IPv4 before IPv6; then by address and port.
    std::vector<IceCandidate> localCandidates() const;
    std::string localUsername() const;
    std::string localPassword() const;

    void setRemoteCredentials(const std::string& username, const std::string& password);
    // Hands the device's candidates to the agent, which starts its checks,
    // and waits until a pair is selected. Returns "" on success, otherwise
    // why not.
    std::string connect(const std::vector<IceCandidate>& remote, double seconds);
    // Where the checks reached the device: the remote address and port of
    // the selected pair. A device behind a NAT that maps each destination to
    // its own port answers from a peer-reflexive address, not from the
    // server-reflexive candidate it offered. nullopt before a pair is selected.
    std::optional<std::pair<std::string, int>> selectedRemote() const;
    bool send(const std::string& bytes);
    // The first datagram from the device, also one that came before the
    // call; nullopt when none came within seconds.
    std::optional<std::string> receive(double seconds);

    // Gathers a relayed candidate too, at the TURN server address:port (an
    // IPv4 literal) with these long-term credentials; before gather().
    void useRelay(const std::string& address, unsigned port, const std::string& username,
                  const std::string& password);
    // A duplicate of the UDP socket the relayed candidate was allocated from
    // (closed on exec), which another process can keep using, or delete the
    // allocation through, once the agent is gone. -1 when it cannot be told.
    int relaySocket() const;

    static constexpr unsigned COMPONENT = 1;

private:
    IceLoop& loop_;
    VsIceAgent* agent_ = nullptr;
};

// The datagram each side sends the other over the checked pair before the
// tunnel starts, and how often ours goes again while no answer came.
inline const std::string ICE_PROBE = "Hello!";
constexpr double ICE_PROBE_INTERVAL = 1;
// Sends ICE_PROBE over the selected pair every ICE_PROBE_INTERVAL until a
// datagram comes back, limit seconds at most: the device answers only once
// its own checks are done, and either datagram may be lost. The datagram's
// bytes; nullopt with why ("No datagram came back from the device within
// N s", or that the agent could not send) when none came.
std::optional<std::string> exchangeProbe(IceAgent& agent, double limit, std::string& why);

// Loads the ICE module, which routes GLib's log messages (libnice among
// them) to the root logger and follows the root logger's debug switch.
void routeGLibLogging();

