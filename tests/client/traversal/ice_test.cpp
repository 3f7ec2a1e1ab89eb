/*
 * Checks ICE traversal from the text of a candidate up to datagrams exchanged between two agents.
 * The first half is pure parsing and choosing: candidate lines, IP literals, which local candidate
 * to offer, and the answer of the other side. The second half runs an IceAgent against Peer, a
 * second agent made with libnice, on 127.0.0.1. Both hang on the same IceLoop in one thread, so
 * neither makes progress unless a call such as connect, receive or wait runs the loop.
 */
#include <gtest/gtest.h>

#include <agent.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/modules/ice_api.h"
#include "client/traversal/ice.h"
#include "utils/failure.h"
#include "utils/interrupt.h"

using json = nlohmann::ordered_json;

using namespace std::string_literals;

namespace {

const std::string LIBNICE_SRFLX = "7 1 UDP 1679819007 198.51.100.2 60910 typ srflx raddr 192.168.10.2 rport 60910";
// A foundation of exactly 32 characters, the longest allowed, with "udp" in lower case and no
// related address.
const std::string AIOICE_HOST = "f51f0d6b2a4c4a3a1c6d9e8f7a6b5c4d 1 udp 2130706431 192.168.20.2 36402 typ host";

TEST(CandidateLine, ReadsLibniceServerReflexiveLine) {
    auto c = parseCandidateLine(LIBNICE_SRFLX);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->foundation, "7");
    EXPECT_EQ(c->component, 1u);
    EXPECT_EQ(c->transport, "UDP");
    EXPECT_EQ(c->priority, 1679819007ul);
    EXPECT_EQ(c->address, "198.51.100.2");
    EXPECT_EQ(c->port, 60910);
    EXPECT_EQ(c->type, "srflx");
    EXPECT_EQ(c->relAddress, "192.168.10.2");
    EXPECT_EQ(c->relPort, 60910);
    // The text is kept unchanged, which lets Peer::accept pass the very same line on to libnice.
    EXPECT_EQ(c->line, LIBNICE_SRFLX);
}

TEST(CandidateLine, ReadsHostLineWithoutRelatedAddress) {
    auto c = parseCandidateLine(AIOICE_HOST);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, "host");
    EXPECT_EQ(c->relAddress, "");
    // -1 marks a missing related port, because 0 is a value that a relay line may really carry.
    EXPECT_EQ(c->relPort, -1);
}

struct LineCase {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    std::string line;
    bool valid;
};

class CandidateLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CandidateLines, AcceptsOnlyTheStrictForm) {
    EXPECT_EQ(parseCandidateLine(GetParam().line).has_value(), GetParam().valid) << GetParam().line;
}

// The rows mark the limits: foundation up to 32 characters, component 1 to 256, priority below
// 4294967296, port 1 to 65535. Fields are separated by exactly one blank, and extensions come in
// pairs of name and value. The NonAscii and TooLong lines do have complete pairs, so it is the
// bytes and the length that get them refused. A line feed anywhere is refused, which keeps an
// accepted candidate to a single line, and a host name never passes for an address.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateLines,
    ::testing::Values(
        LineCase{"Extensions", AIOICE_HOST + " generation 0 network-id 1", true},
        LineCase{"Ipv6Address", "1 1 UDP 2015363327 2001:db8::1 4000 typ host", true},
        LineCase{"RelayWithZeroRelatedPort", "2 1 udp 16777215 203.0.113.4 3478 typ relay raddr 0.0.0.0 rport 0", true},
        LineCase{"Foundation32", std::string(32, 'a') + " 1 UDP 1 10.0.0.1 1 typ host", true},
        LineCase{"WithPrefix", "a=candidate:" + LIBNICE_SRFLX, false},
        LineCase{"HostName", "1 1 UDP 2130706431 vpn.example.com 4000 typ host", false},
        LineCase{"AddressWithLineFeed", "1 1 UDP 2130706431 10.0.0.1\nremote 4000 typ host", false},
        LineCase{"TrailingLineFeed", AIOICE_HOST + "\n", false},
        LineCase{"TabSeparated", "1\t1 UDP 2130706431 10.0.0.1 4000 typ host", false},
        LineCase{"DoubleBlank", "1 1 UDP 2130706431  10.0.0.1 4000 typ host", false},
        LineCase{"LeadingBlank", " 1 1 UDP 2130706431 10.0.0.1 4000 typ host", false},
        LineCase{"TrailingBlank", AIOICE_HOST + " ", false},
        LineCase{"NonAscii", "1 1 UDP 2130706431 10.0.0.1 4000 typ host x \xc3\xa9", false},
        LineCase{"Foundation33", std::string(33, 'a') + " 1 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"FoundationBadChar", "a-b 1 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"ComponentZero", "1 0 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"Component257", "1 257 UDP 1 10.0.0.1 1 typ host", false},
        LineCase{"Tcp", "1 1 TCP 1 10.0.0.1 9 typ host tcptype active", false},
        LineCase{"PriorityTooLarge", "1 1 UDP 4294967296 10.0.0.1 1 typ host", false},
        LineCase{"PriorityNegative", "1 1 UDP -1 10.0.0.1 1 typ host", false},
        LineCase{"PortZero", "1 1 UDP 1 10.0.0.1 0 typ host", false},
        LineCase{"Port65536", "1 1 UDP 1 10.0.0.1 65536 typ host", false},
        LineCase{"PortSign", "1 1 UDP 1 10.0.0.1 +80 typ host", false},
        LineCase{"NoTypKeyword", "1 1 UDP 1 10.0.0.1 80 type host", false},
        LineCase{"UnknownType", "1 1 UDP 1 10.0.0.1 80 typ stun", false},
        LineCase{"TooFewFields", "1 1 UDP 1 10.0.0.1 80 typ", false},
        LineCase{"RaddrWithoutRport", "1 1 UDP 1 10.0.0.1 80 typ srflx raddr 10.0.0.2", false},
        LineCase{"RaddrHostName", "1 1 UDP 1 10.0.0.1 80 typ srflx raddr host.example rport 80", false},
        LineCase{"RportWithoutRaddr", "1 1 UDP 1 10.0.0.1 80 typ srflx rport 80 raddr 10.0.0.2", false},
        LineCase{"OddExtension", AIOICE_HOST + " generation", false},
        LineCase{"Ipv6WithZone", "1 1 UDP 1 fe80::1%eth0 80 typ host", false},
        LineCase{"TooLong", AIOICE_HOST + " x " + std::string(600, 'y'), false},
        LineCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpLiteral, TheWholeTextMustBeTheAddress) {
    EXPECT_TRUE(isIpLiteral("203.0.113.9"));
    EXPECT_TRUE(isIpLiteral("2001:db8::5"));
    for (const std::string& text : {"::\0x"s, "203.0.113.9\0 1194"s,
                                   "10.0.0.1\0"s, "\0"s, ""s})
        EXPECT_FALSE(isIpLiteral(text)) << printableBytes(text);
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> lines;  // the local candidates in the agent's order
    // The local address that the default route uses; an empty one must match no candidate.
    std::string activeIP;
    int index;                       // the one to offer, -1: none
    int localPort;                   // the port OpenVPN is to bind
};

class LocalCandidateChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LocalCandidateChoice, OffersTheCandidateOfTheDefaultRouteAddress) {
    std::vector<IceCandidate> locals;
    // The result is dereferenced unchecked, so every line in the table has to be a valid
    // candidate.
    for (const auto& line : GetParam().lines) locals.push_back(*parseCandidateLine(line));
    const int index = chooseLocalCandidate(locals, GetParam().activeIP);
    EXPECT_EQ(index, GetParam().index);
    // Rows that expect -1 have no candidate to take a port from.
    if (index >= 0) {
        EXPECT_EQ(localPortOf(locals[index]), GetParam().localPort);
    }
}

const std::string HOST_LAN = "1 1 UDP 2013266431 192.168.10.2 60910 typ host";
const std::string HOST_OTHER = "2 1 UDP 2013266430 10.8.0.5 51000 typ host";
const std::string HOST_PUBLIC = "3 1 UDP 2013266431 198.51.100.2 47001 typ host";
// The outside port 33333 differs from the bound port 60910, so the port to bind has to come from
// rport.
const std::string SRFLX_SYMMETRIC = "7 1 UDP 1679819007 198.51.100.2 33333 typ srflx raddr 192.168.10.2 rport 60910";
const std::string SRFLX_OTHER = "8 1 UDP 1679819006 198.51.100.2 44444 typ srflx raddr 10.8.0.5 rport 51000";

INSTANTIATE_TEST_SUITE_P(
    Table, LocalCandidateChoice,
    ::testing::Values(
        ChoiceCase{"BehindNatTheServerReflexiveOne", {HOST_LAN, LIBNICE_SRFLX}, "192.168.10.2", 1, 60910},
        ChoiceCase{"SymmetricNatBindsTheRelatedPort", {HOST_LAN, SRFLX_SYMMETRIC}, "192.168.10.2", 1, 60910},
        ChoiceCase{"ServerReflexiveOfTheRightBase", {HOST_OTHER, HOST_LAN, SRFLX_OTHER, SRFLX_SYMMETRIC},
                   "192.168.10.2", 3, 60910},
        ChoiceCase{"WithoutNatTheHostOne", {HOST_OTHER, HOST_PUBLIC, SRFLX_OTHER}, "198.51.100.2", 1, 47001},
        ChoiceCase{"WithoutNatAndWithoutStunAnswer", {HOST_PUBLIC}, "198.51.100.2", 0, 47001},
        ChoiceCase{"NoCandidateOnTheAddress", {HOST_OTHER, SRFLX_OTHER}, "192.168.10.2", -1, 0},
        ChoiceCase{"NoAddressMatchesNothing", {HOST_LAN, HOST_PUBLIC}, "", -1, 0},
        ChoiceCase{"NoAddressNoServerReflexive", {HOST_LAN, LIBNICE_SRFLX}, "", -1, 0},
        ChoiceCase{"NoCandidates", {}, "192.168.10.2", -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that passes, built anew on each call so that a test can spoil its copy. The index 1
// selects the second candidate. Username and password have 4 and 22 characters, the shortest that
// ICE allows.
json validAnswer() {
    return {{"index", 1},
            {"candidates", {AIOICE_HOST, "9 1 udp 1694498815 203.0.113.20 41000 typ srflx raddr 192.168.20.2 rport 36402"}},
            {"username", "Abcd"},
            {"password", "abcdefghijklmnopqrstuv"}};
}

TEST(Answer, ValidAnswerGivesCandidatesInOrder) {
    AnswerCheck check = checkAnswer(validAnswer());
    ASSERT_TRUE(check.answer) << check.problem;
    EXPECT_EQ(check.answer->index, 1);
    ASSERT_EQ(check.answer->candidates.size(), 2u);
    // The chosen candidate is only usable if the order of the list is kept, since index counts
    // into it.
    EXPECT_EQ(check.answer->candidates[1].address, "203.0.113.20");
    EXPECT_EQ(check.answer->candidates[1].port, 41000);
    EXPECT_EQ(check.answer->username, "Abcd");
}

TEST(Answer, PublicAddressNeedsNothingElse) {
    // With index -1 neither candidates nor credentials are required.
    AnswerCheck check = checkAnswer(json{{"index", -1}});
    ASSERT_TRUE(check.answer);
    EXPECT_EQ(check.answer->index, -1);
}

struct AnswerCase {
    const char* name;
    // Changes one thing in a valid answer, so the refusal can be put down to it.
    std::function<void(json&)> spoil;
};

class BadAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BadAnswers, AreRefusedWithAReason) {
    json data = validAnswer();
    GetParam().spoil(data);
    AnswerCheck check = checkAnswer(data);
    EXPECT_FALSE(check.answer);
    EXPECT_FALSE(check.problem.empty());
    // The reason has to stay on one line even where the refused candidate contains a line feed, as
    // in ChosenLineFeed.
    EXPECT_EQ(check.problem.find('\n'), std::string::npos);
}

// With two candidates an index of 2 is just past the end. 18446744073709551615 would turn into -1
// when narrowed to a signed number, and -1 is a valid index, so the range has to be checked before
// the conversion. OtherCandidateBroken spoils entry 0 while index 1 is chosen: one bad candidate
// refuses the whole answer, not just itself.
INSTANTIATE_TEST_SUITE_P(
    Table, BadAnswers,
    ::testing::Values(
        AnswerCase{"NotAnObject", [](json& d) { d = json::array(); }},
        AnswerCase{"NoIndex", [](json& d) { d.erase("index"); }},
        AnswerCase{"IndexText", [](json& d) { d["index"] = "1"; }},
        AnswerCase{"IndexFraction", [](json& d) { d["index"] = 0.5; }},
        AnswerCase{"IndexBoolean", [](json& d) { d["index"] = true; }},
        AnswerCase{"IndexBelowMinusOne", [](json& d) { d["index"] = -2; }},
        AnswerCase{"IndexOutOfRange", [](json& d) { d["index"] = 2; }},
        AnswerCase{"IndexHuge", [](json& d) { d["index"] = 18446744073709551615ull; }},
        AnswerCase{"NoCandidates", [](json& d) { d.erase("candidates"); }},
        AnswerCase{"CandidatesEmpty", [](json& d) { d["candidates"] = json::array(); }},
        AnswerCase{"CandidatesText", [](json& d) { d["candidates"] = AIOICE_HOST; }},
        AnswerCase{"CandidateNotText", [](json& d) { d["candidates"][0] = 5; }},
        AnswerCase{"ChosenHostName",
                   [](json& d) { d["candidates"][1] = "9 1 udp 1 vpn.example 41000 typ host"; }},
        AnswerCase{"ChosenLineFeed",
                   [](json& d) { d["candidates"][1] = "9 1 udp 1 203.0.113.20\n 41000 typ host"; }},
        AnswerCase{"OtherCandidateBroken", [](json& d) { d["candidates"][0] = "garbage"; }},
        AnswerCase{"SecondComponent",
                   [](json& d) { d["candidates"][1] = "9 2 udp 1 203.0.113.20 41000 typ host"; }},
        AnswerCase{"TooManyCandidates",
                   [](json& d) { d["candidates"] = json(std::vector<std::string>(26, AIOICE_HOST)); }},
        AnswerCase{"NoUsername", [](json& d) { d.erase("username"); }},
        AnswerCase{"UsernameNumber", [](json& d) { d["username"] = 1234; }},
        AnswerCase{"UsernameWithBlank", [](json& d) { d["username"] = "ab cd"; }},
        AnswerCase{"NoPassword", [](json& d) { d.erase("password"); }},
        AnswerCase{"PasswordTooShort", [](json& d) { d["password"] = "short"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintableBytes, WritesBytesLiterals) {
    EXPECT_EQ(printableBytes("Hello!"), "b'Hello!'");
    // The s suffix keeps the leading NUL in the text. Bytes without a printable form become \x and
    // two digits, while line feed and backslash have short escapes.
    EXPECT_EQ(printableBytes("\x00\xff\n\\"s), "b'\\x00\\xff\\n\\\\'");
    // The quoting follows Python: a text with an apostrophe goes into double quotes, and one with
    // both kinds goes into single quotes with the apostrophe escaped.
    EXPECT_EQ(printableBytes("it's"), "b\"it's\"");
    EXPECT_EQ(printableBytes("'\""), "b'\\'\"'");
}

// Has to be at least VS_ICE_QUEUE_LIMIT, or the flood would not fill the queue.
constexpr int FLOOD = 1000;

// A controlled peer made directly with libnice, on loopback only.
class Peer {
public:
    // Address, receive callback and signal handler are all set before gathering starts: the
    // address limits gathering to loopback, and the handler must be in place when the signal
    // arrives. The agent uses the loop's context, so the loop has to outlive the peer. The
    // callbacks hold this, so a Peer must not be moved.
    explicit Peer(IceLoop& loop) {
        agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
        // The peer takes the controlled role, which leaves the choice of the pair to the IceAgent.
        // UPnP and TCP are off, so only UDP candidates are gathered.
        g_object_set(agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_string(&addr, "127.0.0.1");
        nice_agent_add_local_address(agent_, &addr);
        stream_ = nice_agent_add_stream(agent_, 1);
        nice_agent_attach_recv(agent_, stream_, 1, loop.context(), &Peer::echo, this);
        // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
        // needs.
        g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer p) {
                             static_cast<Peer*>(p)->gathered = true;
                         }), this);
        nice_agent_gather_candidates(agent_, stream_);
        // Runs the loop until the signal handler has set gathered, for at most the given limit of
        // 5.
        loop.runUntil([this] { return gathered; }, 5);
    }
    ~Peer() {
        nice_agent_remove_stream(agent_, stream_);
        g_object_unref(agent_);
    }
    std::vector<IceCandidate> candidates() {
        std::vector<IceCandidate> out;
        GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
        for (GSList* i = list; i; i = i->next) {
            gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data));
            // libnice puts "a=candidate:" in front, 12 characters that parseCandidateLine would
            // refuse.
            out.push_back(*parseCandidateLine(std::string(sdp).substr(12)));
            g_free(sdp);
        }
        // The list and the candidates in it belong to the caller, so both are freed here.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        return out;
    }
    void credentials(std::string& ufrag, std::string& pwd) {
        gchar *u = nullptr, *p = nullptr;
        nice_agent_get_local_credentials(agent_, stream_, &u, &p);
        // Both texts are copied before the originals, which libnice hands over to the caller, are
        // freed.
        ufrag = u, pwd = p;
        g_free(u), g_free(p);
    }
    // Makes the IceAgent known to this peer: its credentials first, then its candidate, with the
    // prefix put back that libnice expects. The list is still owned here after the call and is
    // freed.
    void accept(const std::string& ufrag, const std::string& pwd, const IceCandidate& c) {
        nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
        GSList* list = g_slist_append(nullptr, nice_agent_parse_remote_candidate_sdp(
                                                   agent_, stream_, ("a=candidate:" + c.line).c_str()));
        nice_agent_set_remote_candidates(agent_, stream_, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    // The datagram received last; each new one replaces it.
    std::string got;

private:
    // "pong" to every datagram; "flood" gets FLOOD datagrams instead.
    static void echo(NiceAgent* agent, guint stream, guint component, guint len, gchar* buf, gpointer p) {
        // The buffer does not end in a NUL, so the length has to be passed along.
        static_cast<Peer*>(p)->got.assign(buf, len);
        if (static_cast<Peer*>(p)->got != "flood") {
            nice_agent_send(agent, stream, component, 4, "pong");
            return;
        }
        // Each datagram carries its own number, so the receiver can tell the order and see which
        // ones are gone.
        for (int i = 0; i < FLOOD; ++i) {
            const std::string n = std::to_string(i);
            nice_agent_send(agent, stream, component, static_cast<guint>(n.size()), n.c_str());
        }
    }
    NiceAgent* agent_;
    guint stream_;
    bool gathered = false;
};

// Tries to bind the UDP port on loopback: this fails as long as an agent holds it. The socket is
// closed again either way, so the probe itself does not occupy the port.
bool portIsFree(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return free;
}

TEST(IceAgentOnLoopback, ChecksExchangeAndClosingFreesThePort) {
    IceLoop loop;
    Peer peer(loop);
    // Held by pointer so that the agent can be destroyed in the middle of the test.
    auto agent = std::make_unique<IceAgent>(loop, "", 0, "127.0.0.1");
    ASSERT_TRUE(agent->gather(5));
    auto locals = agent->localCandidates();
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals[0].address, "127.0.0.1");
    EXPECT_EQ(locals[0].type, "host");
    // Remembered now, because the port is probed again when the agent is gone.
    const int port = locals[0].port;
    EXPECT_FALSE(portIsFree(port));

    // Each side needs the other's username and password before the checks start, since
    // connectivity checks are authenticated with them. The peer also gets the agent's only
    // candidate here, while the agent receives the peer's through connect.
    peer.accept(agent->localUsername(), agent->localPassword(), locals[0]);
    std::string ufrag, pwd;
    peer.credentials(ufrag, pwd);
    agent->setRemoteCredentials(ufrag, pwd);
    EXPECT_FALSE(agent->selectedRemote());
    const auto peerCandidates = peer.candidates();
    // connect returns an empty text on success and the reason otherwise.
    ASSERT_EQ(agent->connect(peerCandidates, 10), "");
    // The pair the checks selected leads to the peer's one candidate.
    ASSERT_EQ(peerCandidates.size(), 1u);
    EXPECT_EQ(agent->selectedRemote(), std::make_pair(std::string("127.0.0.1"), peerCandidates[0].port));
    ASSERT_TRUE(agent->send("Hello!"));
    // Waiting for the reply runs the shared loop, which also lets the peer take in "Hello!" and
    // answer. That is why peer.got can be read afterwards without any locking.
    auto reply = agent->receive(5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "pong");
    EXPECT_EQ(peer.got, "Hello!");

    // Destroying the agent has to close its socket, so the same port can be bound again at once.
    agent.reset();
    EXPECT_TRUE(portIsFree(port));
}

TEST(IceLoopWait, InterruptQuitsTheLoopAndThrows) {
    // Comes first, because without a handler the SIGINT raised below would end the test program.
    installInterruptHandler();
    IceLoop loop;
    // Made as a source of its own and attached to the loop's context, since g_timeout_add would
    // put it on the default one, which this loop does not run.
    GSource* source = g_timeout_source_new(100);
    g_source_set_callback(source, [](gpointer) -> gboolean {
        std::raise(SIGINT);
        // The source fires once, 100 ms into the wait, and is then removed.
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
    g_source_attach(source, loop.context());
    // The context holds its own reference, so the one from creation can be given up.
    g_source_unref(source);
    // The wait may last up to 30 seconds, so the exception has to come from the signal and not
    // from the time running out.
    EXPECT_THROW(loop.wait(30), KeyboardInterrupt);
    // The pending interrupt is used up by the exception; otherwise the next wait would be
    // interrupted too.
    EXPECT_FALSE(interruptPending());
}

TEST(IceAgentOnLoopback, AFloodingPeerFillsABoundedQueueInItsOrder) {
    IceLoop loop;
    Peer peer(loop);
    IceAgent agent(loop, "", 0, "127.0.0.1");
    ASSERT_TRUE(agent.gather(5));
    const auto locals = agent.localCandidates();
    ASSERT_EQ(locals.size(), 1u);
    peer.accept(agent.localUsername(), agent.localPassword(), locals[0]);
    std::string ufrag, pwd;
    peer.credentials(ufrag, pwd);
    agent.setRemoteCredentials(ufrag, pwd);
    ASSERT_EQ(agent.connect(peer.candidates(), 10), "");
    ASSERT_TRUE(agent.send("flood"));
    // Lets the flood arrive while nothing is taken from the queue, so the limit is what decides
    // how much is kept.
    loop.wait(1);
    std::vector<std::string> taken;
    while (auto datagram = agent.receive(0.05)) taken.push_back(*datagram);
    // Of the 1000 numbered datagrams only as many as the limit are left.
    ASSERT_EQ(taken.size(), size_t{VS_ICE_QUEUE_LIMIT});
    // Those kept are the first, "0", "1", "2" and so on: once the queue is full, later arrivals
    // are dropped and the oldest are not pushed out.
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], std::to_string(i));
}

TEST(IceAgentOnLoopback, ChecksAgainstNobodyFailWithAReason) {
    IceLoop loop;
    IceAgent agent(loop, "", 0, "127.0.0.1");
    ASSERT_TRUE(agent.gather(5));
    // Acceptable in form, so the failure comes from the missing answers and not from the
    // credentials.
    agent.setRemoteCredentials("Abcd", "abcdefghijklmnopqrstuv");
    // A port nobody listens on: the checks get no answer.
    auto nobody = parseCandidateLine("1 1 UDP 2130706431 127.0.0.1 9 typ host");
    // The checks may take 1 second here; when they get nowhere, connect returns a text with the
    // reason.
    EXPECT_NE(agent.connect({*nobody}, 1), "");
    // Without a connection receive gives up after its short limit and returns nothing, so a caller
    // does not hang.
    EXPECT_FALSE(agent.receive(0.2));
}

}  // namespace
