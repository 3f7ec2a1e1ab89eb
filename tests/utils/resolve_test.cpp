#include "utils/resolve.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/interrupt_fixture.h"
#include "utils/failure.h"

namespace {

// What the fake lookups were asked, and the hanging one's release.
std::atomic<int> lookups{0};
std::atomic<int> askedFamily{-1};
std::atomic<bool> released{false};

Resolution unknownName(const std::string&, int family) {
    ++lookups;
    askedFamily = family;
    return {{}, gai_strerror(EAI_NONAME)};
}

Resolution twoAddresses(const std::string&, int family) {
    ++lookups;
    askedFamily = family;
    return {{"192.0.2.7", "192.0.2.8"}, ""};
}

// A name server that never answers, until the test lets it go.
Resolution silentServer(const std::string&, int) {
    ++lookups;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {{"192.0.2.1"}, ""};
}

// The fake lookup for one test; the real one and a clean count afterwards.
class FakeLookup {
public:
    explicit FakeLookup(NameLookup lookup) {
        lookups = 0;
        askedFamily = -1;
        released = false;
        replaceNameLookup(lookup);
    }
    ~FakeLookup() {
        released = true;
        replaceNameLookup(nullptr);
    }
};

// True when every name server of the resolver's configuration is on loopback
// (none configured means the local one): a lookup then leaves no machine.
bool nameServersOnLoopback() {
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string keyword, server;
        words >> keyword >> server;
        if (keyword == "nameserver" && server.rfind("127.", 0) != 0 && server != "::1") return false;
    }
    return true;
}

TEST(NameResolver, AnIPv4LiteralIsItsOwnAnswerWithoutALookup) {
    FakeLookup fake(unknownName);
    for (const char* literal : {"127.0.0.1", "203.0.113.9", "0.0.0.0"}) {
        std::string problem = "untouched";
        EXPECT_EQ(firstIPv4Within(literal, 1000, problem), literal);
        EXPECT_EQ(problem, "untouched") << literal;
    }
    EXPECT_EQ(lookups, 0);
}

TEST(NameResolver, LocalhostComesFromTheHostsFile) {
    std::string problem;
    EXPECT_EQ(firstIPv4Within("localhost", 2500, problem), "127.0.0.1");
    EXPECT_EQ(problem, "");
    const auto addresses = resolveWithin("localhost", AF_INET, 2500, problem);
    EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(NameResolver, AFailedLookupGivesTheResolversReason) {
    FakeLookup fake(unknownName);
    std::string problem;
    EXPECT_EQ(firstIPv4Within("stun.example.invalid", 1000, problem), "");
    EXPECT_EQ(problem, gai_strerror(EAI_NONAME));
    EXPECT_EQ(askedFamily, AF_INET);
    EXPECT_TRUE(resolveWithin("gateway.example.invalid", AF_UNSPEC, 1000, problem).empty());
    EXPECT_EQ(problem, gai_strerror(EAI_NONAME));
    EXPECT_EQ(askedFamily, AF_UNSPEC);
}

TEST(NameResolver, TheFirstAddressIsTheAnswer) {
    FakeLookup fake(twoAddresses);
    std::string problem = "left from before";
    EXPECT_EQ(firstIPv4Within("stun.example.com", 1000, problem), "192.0.2.7");
    EXPECT_EQ(problem, "");
}

TEST(NameResolver, ASilentResolverIsGivenUpAfterTheLimit) {
    FakeLookup fake(silentServer);
    for (const auto& [limitMs, text] : {std::pair{200, "0.2 s"}, std::pair{0, "0 s"}}) {
        std::string problem;
        EXPECT_EQ(firstIPv4Within("stun.example.com", limitMs, problem), "");
        EXPECT_EQ(problem, std::string("no answer from the name resolver within ") + text);
    }
    EXPECT_EQ(lookups, 2);
}

TEST(NameResolver, ANameThatDoesNotExistOnlyWithALocalNameServer) {
    // A .invalid name is never registered, but the lookup still asks the
    // configured name server: only one on this machine may be asked.
    if (!nameServersOnLoopback()) GTEST_SKIP() << "the name servers of /etc/resolv.conf are not on loopback";
    std::string problem;
    EXPECT_EQ(firstIPv4Within("no-such-host.invalid", 5000, problem), "");
    EXPECT_FALSE(problem.empty());
}

using NameResolverInterrupt = testsupport::InterruptFixture;

TEST_F(NameResolverInterrupt, AnInterruptEndsTheWait) {
    FakeLookup fake(silentServer);
    raise(SIGINT);
    std::string problem;
    EXPECT_THROW(resolveWithin("gateway.example.com", AF_UNSPEC, 60000, problem), KeyboardInterrupt);
}

}  // namespace
