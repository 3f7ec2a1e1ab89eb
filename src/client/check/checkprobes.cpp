/*
 * Gathers the findings of the network check by trying what a connect relies on and writing each
 * result into a CheckItem. An item starts as a Problem and is raised only once its step has
 * worked, so an early return already reports a failure. In the gateway and STUN probes a later
 * step uses the result of an earlier one and is marked as not tried when that one failed. probeAll
 * runs the gateway and relay probes on threads of their own beside the STUN probe, then puts their
 * items in report order.
 */
#include "client/check/checkprobes.h"
#include "client/store/paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>

#include "client/check/stunprobe.h"
#include "client/relay/relayprobe.h"
#include "client/tunnel/resolver.h"
#include "utils/clock.h"
#include "utils/failure.h"
#include "utils/interrupt.h"
#include "utils/netprobe.h"
#include "utils/resolve.h"
#include "utils/shell.h"

namespace {

using json = nlohmann::ordered_json;

// Bounds of the waits. The gateway and the STUN server are probed at the same
// time, so a black-holed one is reported within about 8 s in all.
constexpr int RESOLVE_LIMIT_MS = 2500;
// One budget for all addresses of the gateway together; 2500 + 2500 + 3000 ms make up the 8 s
// named above.
constexpr long TCP_LIMIT_MS = 2500;
constexpr long TLS_LIMIT_MS = 3000;  // the whole exchange, its own connect included
// Applies per binding, and probeStun makes up to two: with the name lookup that is 2500 + 2 * 2500
// = 7500 ms, below the gateway's 8 s.
constexpr int STUN_LIMIT_MS = 2500;
// The relay's allocation test, its name's resolution included, beside the
// gateway's and the STUN server's probes.
constexpr int RELAY_LIMIT_MS = 3000;
const char* const TUN_DEVICE = "/dev/net/tun";

CheckItem item(const std::string& key, const std::string& title) {
    CheckItem i;
    i.key = key;
    i.title = title;
    return i;
}

// Rounds to whole milliseconds but stays a JSON number: 0.123456 becomes 123.456, then 123, then
// 0.123.
json seconds(double s) { return std::round(s * 1000) / 1000; }

std::string secondsText(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

// A host name as the check passes it on: plain DNS characters only.
bool plainHostName(const std::string& host) {
    // 253 is the longest a DNS name can be as text. The characters let through leave out ':', '/',
    // ',' and '@', so handshake can put the host into its URL and its pinned list without changing
    // their structure.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Gives 0 for anything that is no port, so callers can test the result like a flag: "443" gives
// 443, while "", "+443" and "70000" give 0.
long portOf(const std::string& text) {
    // Must come before stol, which throws on text without digits or out of range; five digits are
    // at most 99999 and fit a long.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535 ? port : 0;
}

std::string lineOf(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    return line;
}

// One TLS handshake with the gateway, trusting what a connect trusts, and nothing more.
struct Handshake {
    bool ok = false;
    std::string error;
    double tlsSeconds = 0;
};

// A missing module becomes an error in the result instead of an exception, so the name and TCP
// items found before it still reach the report.
Handshake handshake(const std::string& host, long port, const std::vector<std::string>& addresses) {
    Handshake h;
    const VsHttpsApi* module = httpsModule();
    if (!module) {
        h.error = "the HTTP client could not be initialised";
        return h;
    }
    // Has the form host:port:address,address. For an IPv4 address A and an IPv6 address B on port
    // 443 it reads "host:443:A,[B]"; the brackets keep B's colons apart from the separators.
    std::string pinned = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i)
        pinned += (i ? "," : "") +
                  (addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i]);
    // The addresses just resolved, so the timings split cleanly into name, TCP and TLS.
    const std::string trust = gatewayTrust();
    const std::string url = "https://" + host + ":" + std::to_string(port) + "/";
    // The request holds only pointers into url, pinned and trust, so these must be named locals
    // that live until the call returns.
    const VsHttpsHandshake request{url.c_str(),  pinned.c_str(), trust.empty() ? nullptr : trust.data(),
                                   trust.size(), TCP_LIMIT_MS,   TLS_LIMIT_MS,
                                   interruptedForModule};
    VsHttpsHandshakeResult result{};
    h.ok = module->handshake(&request, &result) == 0;
    h.tlsSeconds = result.tlsSeconds;
    h.error = result.error;
    return h;
}

// A TCP connect to one of the addresses, bounded by limitMs in all; the
// connection is closed again at once. "" when it worked, otherwise why.
std::string tcpConnect(const std::vector<std::string>& addresses, long port, long limitMs, double& took) {
    const auto started = std::chrono::steady_clock::now();
    // Counts from the start of the function, not per address. If the first address stays silent
    // for the full 2500 ms, the second is not tried.
    auto elapsedMs = [&] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now() - started).count();
    };
    std::string why = "no address";
    for (const auto& address : addresses) {
        // One zeroed buffer, viewed as either family. The family is written only after the text
        // has parsed, and it then selects the kind of socket.
        sockaddr_storage sa{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *v6;
        } else {
            continue;
        }
        // Non-blocking, so that connect returns at once and the waiting happens in poll, under
        // limitMs instead of the kernel's much longer timeout.
        const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
        int error = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            // Remains if the loop runs out of time; a connect that finishes overwrites it with its
            // own result, 0 on success.
            error = ETIMEDOUT;
            while (elapsedMs() < limitMs) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 100) > 0) {
                    // poll also wakes for a connect that failed, so being writable proves nothing;
                    // SO_ERROR tells success from refusal.
                    socklen_t size = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    break;
                }
                checkInterrupt();
            }
        }
        ::close(fd);
        if (error == 0) {
            // Includes the time lost on addresses that failed before this one. On failure took is
            // left as the caller set it.
            took = elapsedMs() / 1000.0;
            return "";
        }
        why = address + ": " +
              (error == ETIMEDOUT ? "no answer within " + limitText(limitMs) : std::string(std::strerror(error)));
        if (elapsedMs() >= limitMs) break;
    }
    return why;
}

// The status stays Problem, so a gateway step that was not tried still counts against the
// verdicts. The facts stay empty: the JSON member has just status and detail, without the null
// values of a step that was tried and failed.
CheckItem skipped(const std::string& key, const std::string& title, const std::string& why) {
    CheckItem i = item(key, title);
    i.detail = "not tried: " + why;
    return i;
}

}  // namespace

CheckItem probeDefaultRoute(const std::string& mac, const std::string& address) {
    CheckItem i = item("defaultRoute", "default route");
    // The route the connect takes, so that both name the same interface.
    const auto [iface, gateway] = defaultRoute();
    // Null stands for an unknown value. The facts are filled before the first return, so all four
    // members exist even without a route.
    auto orNull = [](const std::string& v) { return v.empty() ? json() : json(v); };
    i.facts["interface"] = orNull(iface);
    i.facts["gateway"] = orNull(gateway);
    i.facts["mac"] = orNull(mac);
    i.facts["address"] = orNull(address);
    if (iface.empty()) {
        i.detail = "this machine has no default route";
        return i;
    }
    i.detail = (gateway.empty() ? "" : "via " + gateway + " ") + "dev " + iface + ", MAC " +
               (mac.empty() ? "unknown" : mac) + ", address " + (address.empty() ? "none" : address);
    // An empty gateway is no problem, since a route can lead straight to an interface; the line
    // then starts with "dev".
    i.status = mac.empty() || address.empty() ? ItemStatus::Problem : ItemStatus::Ok;
    if (i.status == ItemStatus::Problem) i.detail += ": the interface lacks a MAC or an IPv4 address";
    return i;
}

// Each return gives three items in the order name, TCP, TLS, wherever the chain stopped. The
// addresses from the lookup feed both later steps, so these test the same hosts without a second
// lookup.
std::vector<CheckItem> probeGateway(const GatewayEndpoint& endpoint) {
    CheckItem dns = item("gatewayName", "gateway name");
    const long port = portOf(endpoint.port);
    dns.facts["host"] = endpoint.server;
    dns.facts["port"] = port ? json(port) : json();
    dns.facts["addresses"] = json::array();
    dns.facts["seconds"] = json();
    const std::string tcpTitle = "gateway TCP", tlsTitle = "gateway TLS";
    if (endpoint.proto != "https://" || !plainHostName(endpoint.server) || !port) {
        dns.detail = "the configured gateway " + endpoint.proto + endpoint.server + ":" + endpoint.port +
                     " is not an https:// host name and port";
        return {dns, skipped("gatewayTcp", tcpTitle, "no usable gateway"),
                skipped("gatewayTls", tlsTitle, "no usable gateway")};
    }
    const auto started = std::chrono::steady_clock::now();
    std::string problem;
    const auto addresses = resolveWithin(endpoint.server, AF_UNSPEC, RESOLVE_LIMIT_MS, problem);
    const double lookup = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (addresses.empty()) {
        dns.detail = endpoint.server + " does not resolve: " + problem;
        return {dns, skipped("gatewayTcp", tcpTitle, "the name did not resolve"),
                skipped("gatewayTls", tlsTitle, "the name did not resolve")};
    }
    dns.status = ItemStatus::Ok;
    dns.facts["addresses"] = addresses;
    dns.facts["seconds"] = seconds(lookup);
    std::string list;
    for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + a;
    dns.detail = endpoint.server + " is " + list + " (" + secondsText(lookup) + ")";

    CheckItem tcp = item("gatewayTcp", tcpTitle), tls = item("gatewayTls", tlsTitle);
    double tcpSeconds = 0;
    // Made on a connection of its own before the TLS step, so that an unreachable port and a
    // rejected certificate show up as different items.
    const std::string refused = tcpConnect(addresses, port, TCP_LIMIT_MS, tcpSeconds);
    tcp.facts["seconds"] = refused.empty() ? seconds(tcpSeconds) : json();
    if (!refused.empty()) {
        tcp.detail = "no connection to port " + std::to_string(port) + ": " + refused;
        return {dns, tcp, skipped("gatewayTls", tlsTitle, "no TCP connection")};
    }
    tcp.status = ItemStatus::Ok;
    tcp.detail = "connected to port " + std::to_string(port) + " (" + secondsText(tcpSeconds) + ")";

    const Handshake h = handshake(endpoint.server, port, addresses);
    // Comes before the result is read, so that an interrupt which cut the handshake short is not
    // first written down as a failed one.
    checkInterrupt();
    tls.facts["seconds"] = h.ok ? seconds(h.tlsSeconds) : json();
    if (!h.ok) {
        tls.detail = "handshake failed: " + h.error;
    } else {
        tls.status = ItemStatus::Ok;
        tls.detail = "certificate trusted (" + secondsText(h.tlsSeconds) + ")";
    }
    return {dns, tcp, tls};
}

// Compares the mappings that two destinations see for one local port. If both see A:40000, the NAT
// reuses its mapping; if the second sees A:40001, it makes one per destination. The second binding
// runs only if the first was answered and named a usable other address.
std::vector<CheckItem> probeStun(const std::string& host, long long port) {
    CheckItem server = item("stunServer", "STUN server");
    CheckItem mapping = item("natMapping", "NAT mapping");
    server.facts["host"] = host.empty() ? json() : json(host);
    server.facts["port"] = port ? json(port) : json();
    server.facts["mappedAddress"] = json();
    server.facts["mappedPort"] = json();
    server.facts["seconds"] = json();
    mapping.facts["behaviour"] = json();
    mapping.facts["otherAddress"] = json();
    mapping.facts["otherMapping"] = json();
    // The range is tested on the long long, before the cast to unsigned below, where -1 would turn
    // into a huge port.
    if (host.empty() || port < 1 || port > 65535) {
        server.detail = "no STUN server (host and port) is configured for this environment";
        return {server, skipped("natMapping", mapping.title, "no STUN server")};
    }
    std::string problem;
    const std::string address = firstIPv4Within(host, RESOLVE_LIMIT_MS, problem);
    if (address.empty()) {
        server.detail = host + " does not resolve: " + problem;
        return {server, skipped("natMapping", mapping.title, "no STUN server")};
    }
    const StunAddress primary{address, static_cast<unsigned>(port)};
    // One probe serves both bindings because it keeps its socket: a second probe would get another
    // local port, and differing mappings would then say nothing about the NAT.
    StunProbe probe;
    const StunBinding first = probe.bind(primary, STUN_LIMIT_MS);
    if (!first.answered) {
        server.detail = primary.text() + ": " + first.problem;
        return {server, skipped("natMapping", mapping.title, "the STUN server did not answer")};
    }
    const StunAddress& mapped = first.answer.mapped;
    server.status = ItemStatus::Ok;
    server.facts["mappedAddress"] = mapped.address;
    server.facts["mappedPort"] = mapped.port;
    server.facts["seconds"] = seconds(first.seconds);
    server.detail = primary.text() + " answered (" + secondsText(first.seconds) + "): this machine appears as " +
                    mapped.text() + " (local port " + std::to_string(probe.localPort()) + ")";

    const StunAddress& other = first.answer.other;
    // Unknown, not the default Problem: without a second view nothing speaks against the NAT, and
    // punchingVerdict answers "unknown" instead of "unlikely".
    if (!other.present()) {
        mapping.status = ItemStatus::Unknown;
        mapping.facts["behaviour"] = "unknown";
        mapping.detail = "the STUN server offers no other address to compare with";
        return {server, mapping};
    }
    // The address is whatever the server's answer contained, so it is screened before a datagram
    // is sent there.
    if (const std::string why = otherAddressProblem(primary, other); !why.empty()) {
        mapping.status = ItemStatus::Unknown;
        mapping.facts["behaviour"] = "unknown";
        mapping.detail = "the STUN server's other address " + other.text() + " is not used: " + why;
        return {server, mapping};
    }
    mapping.facts["otherAddress"] = other.text();
    const StunBinding second = probe.bind(other, STUN_LIMIT_MS);
    if (!second.answered) {
        mapping.status = ItemStatus::Unknown;
        mapping.facts["behaviour"] = "unknown";
        mapping.detail = "the server's other address " + other.text() + " gave " + second.problem;
        return {server, mapping};
    }
    const StunAddress& again = second.answer.mapped;
    mapping.facts["otherMapping"] = again.text();
    if (again == mapped) {
        mapping.status = ItemStatus::Ok;
        mapping.facts["behaviour"] = "endpoint-independent";
        mapping.detail = "endpoint-independent: " + other.text() + " sees the same " + again.text();
    } else {
        // The status is left at Problem, which punchingVerdict reads as a symmetric NAT.
        mapping.facts["behaviour"] = "endpoint-dependent";
        mapping.detail = "endpoint-dependent (symmetric NAT): " + other.text() + " sees " + again.text() +
                         " instead of " + mapped.text();
    }
    return {server, mapping};
}

// Takes the first two words of the first output line: "OpenVPN V ..." gives version V. The name is
// compared too, so another program that exits with success does not pass.
CheckItem probeOpenVPN() {
    CheckItem i = item("openvpn", "openvpn");
    const ProcessResult run = runProgram({OPENVPN_EXECUTABLE, "--version"}, true);
    std::istringstream words(lineOf(run.output));
    std::string name, version;
    words >> name >> version;
    i.facts["version"] = json();
    if (!run.succeeded() || name != "OpenVPN" || version.empty()) {
        i.detail = "not installed or not working (sudo apt install openvpn)";
        return i;
    }
    i.status = ItemStatus::Ok;
    i.facts["version"] = version;
    i.detail = "installed, version " + version;
    return i;
}

// Opening for reading and writing tests presence and permission at once. No interface exists until
// one is requested on the descriptor, so closing it leaves nothing behind.
CheckItem probeTun() {
    CheckItem i = item("tun", TUN_DEVICE);
    const int fd = ::open(TUN_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        i.detail = std::string("cannot be opened: ") + std::strerror(errno);
        return i;
    }
    ::close(fd);
    i.status = ItemStatus::Ok;
    i.detail = "usable";
    return i;
}

// The verdicts do not look at this item: a Problem here shows in the report but does not block a
// connect.
CheckItem probeDns() {
    CheckItem i = item("dns", "DNS");
    const ResolverManager manager = findResolverManager();
    i.facts["manager"] = manager.name.empty() ? json() : json(manager.name);
    i.facts["pushedServersApply"] = manager.applies;
    i.status = manager.applies ? ItemStatus::Ok : ItemStatus::Problem;
    i.detail = manager.detail;
    return i;
}

namespace {

// The gateway's items, or the one item that says why cfg names no gateway.
std::vector<CheckItem> configuredGateway(const json& cfg) {
    // Turns a Failure into a lone gatewayName item, with no TCP or TLS item beside it.
    // sharedProblems skips missing items, and this Problem alone is enough to block. Other
    // exceptions travel through the future to probeAll.
    try {
        return probeGateway(gatewayEndpoint(cfg));
    } catch (const Failure& e) {
        CheckItem i = item("gatewayName", "gateway name");
        i.detail = e.what();
        return {i};
    }
}

}  // namespace

CheckItem probeRelayServer(const RelayTarget& relay) {
    CheckItem i = item("relay", "relay (TURN) server");
    const std::string name = relay.host + ":" + std::to_string(relay.port);
    i.facts["configured"] = relay.credentials.has_value();
    i.facts["host"] = relay.host.empty() ? json() : json(relay.host);
    i.facts["port"] = relay.port ? json(relay.port) : json();
    i.facts["relayedAddress"] = json();
    i.facts["seconds"] = json();
    // Tested before host and port, so that an installation without credentials gets Unknown and
    // not a Problem, whatever else is configured.
    if (!relay.credentials) {
        i.status = ItemStatus::Unknown;
        i.detail = "not configured (the installation settings give no \"relay\" credentials)";
        return i;
    }
    // Also keeps the cast to unsigned below within range.
    if (relay.host.empty() || relay.port < 1 || relay.port > 65535) {
        i.detail = "no relay (host and port) is configured for this environment";
        return i;
    }
    const RelayProbe probe =
        probeRelay(relay.host, static_cast<unsigned>(relay.port), *relay.credentials, RELAY_LIMIT_MS);
    if (probe.result != RelayProbe::Result::Allocated) {
        i.detail = relayFailureLine(name, probe);
        return i;
    }
    i.status = ItemStatus::Ok;
    i.facts["relayedAddress"] = probe.relayed;
    i.facts["seconds"] = seconds(probe.seconds);
    i.detail = name + " gave an allocation at " + probe.relayed + " (" + secondsText(probe.seconds) +
               ") with the installation's credentials, deleted again";
    return i;
}

// std::async copies cfg and relay, so the threads do not depend on the caller's objects. If
// probeStun throws, the futures' destructors wait for both threads before the exception leaves
// this function.
std::vector<CheckItem> probeAll(const json& cfg, const std::string& mac, const std::string& address,
                                const std::pair<std::string, long long>& stun, const RelayTarget& relay) {
    std::vector<CheckItem> items = {probeDefaultRoute(mac, address)};
    auto gateway = std::async(std::launch::async, configuredGateway, cfg);
    auto relayItem = std::async(std::launch::async, probeRelayServer, relay);
    std::vector<CheckItem> stunItems = probeStun(stun.first, stun.second);
    // The order comes from these pushes, not from which probe ends first. get() waits, and
    // rethrows what its thread threw.
    for (auto& i : gateway.get()) items.push_back(std::move(i));
    for (auto& i : stunItems) items.push_back(std::move(i));
    items.push_back(relayItem.get());
    items.push_back(probeOpenVPN());
    items.push_back(probeTun());
    items.push_back(probeDns());
    return items;
}
