#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "client/tunnellog.h"
#include "utils/processes.h"

namespace {

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/tunnellog_test.XXXXXX";
        int fd = mkstemp(name);
        ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
    void append(const std::string& text) const { std::ofstream(path, std::ios::app) << text; }
    void replace(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    std::string path;
};

TEST(TunnelLogTest, LastLinesAsTailGivesThem) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"a\nb\nc\nd\ne\nf\ng\n", 5, "c\nd\ne\nf\ng\n"},
        {"a\nb\n", 5, "a\nb\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"", 5, ""},
        {"\n\n\n", 2, "\n\n"},
    };
    for (const auto& [text, n, expected] : cases) EXPECT_EQ(lastLinesOf(text, n), expected) << text;
}

TEST(TunnelLogTest, OnlyWhatThisStartWroteCounts) {
    TempFile log;
    log.append("old 1\nInitialization Sequence Completed\nold SIGTERM received\n");
    const TunnelLog watcher(log.path);
    EXPECT_EQ(watcher.lastLines(5), "");
    EXPECT_EQ(watcher.sinceStart(), "");
    log.append("n1\nn2\nn3\nn4\nn5\nn6\n");
    EXPECT_EQ(watcher.lastLines(5), "n2\nn3\nn4\nn5\nn6\n");
    EXPECT_EQ(watcher.sinceStart(), "n1\nn2\nn3\nn4\nn5\nn6\n");
}

// A start's early lines (the pushed options) are read, however long the log grows after them.
TEST(TunnelLogTest, SinceStartHoldsTheFirstLinesOfALongLog) {
    TempFile log;
    log.append("earlier start\n");
    const TunnelLog watcher(log.path);
    log.append("PUSH: first\n" + std::string(200 * 1024, 'y') + "\n");
    const std::string head = watcher.sinceStart();
    EXPECT_EQ(head.rfind("PUSH: first\n", 0), 0u);
    EXPECT_EQ(head.size(), 64u * 1024);
}

TEST(TunnelLogTest, ALogCutShorterIsReadFromItsStart) {
    TempFile log;
    log.append(std::string(500, 'x') + "\n");
    const TunnelLog watcher(log.path);
    log.replace("fresh AUTH_FAILED\n");
    EXPECT_EQ(watcher.lastLines(5), "fresh AUTH_FAILED\n");
}

TEST(TunnelLogTest, MarkersInTheirOrder) {
    const std::pair<const char*, LogVerdict> cases[] = {
        {"AUTH: Received control message: AUTH_FAILED\nSIGTERM[soft,auth-failure] received\n", LogVerdict::AuthFailed},
        {"SIGTERM received, sending exit notification to peer\n", LogVerdict::Stopped},
        {"SIGUSR1[soft,tls-error] received, process restarting\n", LogVerdict::Stopped},
        {"Initialization Sequence Completed\nSIGUSR1[soft,ping-restart] received\n", LogVerdict::Stopped},
        {"Initialization Sequence Completed\n", LogVerdict::Completed},
        {"TCP/UDP: Preserving recently used remote address\n", LogVerdict::None},
        {"", LogVerdict::None},
    };
    for (const auto& [lines, verdict] : cases) EXPECT_EQ(logVerdict(lines), verdict) << lines;
}

TEST(TunnelLogTest, StatusReportRenamesTrimsAndIndents) {
    TempFile status;
    status.replace(
        "OpenVPN STATISTICS\nUpdated,2024-01-01 10:00:00\nTUN/TAP read bytes,100\n"
        "OpenVPN OpenVPN twice\nEND\n\n");
    EXPECT_EQ(statusReport(status.path),
              "Vorlan SASE Client STATISTICS\n\tUpdated,2024-01-01 10:00:00\n\tTUN/TAP read bytes,100\n"
              "\tVorlan SASE Client OpenVPN twice\n\tEND");
    status.replace("");
    EXPECT_EQ(statusReport(status.path), "");
}

// Facts of a process as the daemon scan reads them; each case changes one.
TEST(TunnelLogTest, OnlyRootsOpenVPNOnAProfileOfAStateDirectoryIsADaemonOfTheTunnel) {
    const std::string profile = "/var/lib/vorlan-sase/alice/vc.example.ovpn";
    const ProcessFacts daemon{41, 0, 0, "/usr/sbin/openvpn", {"openvpn", "--daemon", "trelvpn", "--config", profile}};
    struct Case {
        const char* what;
        ProcessFacts facts;
        std::string expected;
    };
    auto with = [&](auto change) {
        ProcessFacts f = daemon;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"the client's daemon", daemon, profile},
        {"its program replaced by an upgrade",
         with([](ProcessFacts& f) { f.executable = "/usr/sbin/openvpn (deleted)"; }), profile},
        {"another user's process", with([](ProcessFacts& f) { f.realUid = f.effectiveUid = 1000; }), ""},
        {"a user's set-uid program", with([](ProcessFacts& f) { f.realUid = 1000; }), ""},
        {"another program named openvpn", with([](ProcessFacts& f) { f.executable = "/home/alice/openvpn"; }), ""},
        {"an unreadable program", with([](ProcessFacts& f) { f.executable = ""; }), ""},
        {"another daemon name", with([](ProcessFacts& f) { f.arguments[2] = "other"; }), ""},
        {"no profile", with([](ProcessFacts& f) { f.arguments.resize(3); }), ""},
        {"two profiles", with([&](ProcessFacts& f) { f.arguments.insert(f.arguments.end(), {"--config", profile}); }), ""},
        {"a profile outside the state directories",
         with([](ProcessFacts& f) { f.arguments[4] = "/home/alice/vc.example.ovpn"; }), ""},
        {"a profile right in the state root",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/vc.example.ovpn"; }), ""},
        {"a profile deeper down",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/x/vc.example.ovpn"; }), ""},
        {"a profile that climbs out",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/../vc.example.ovpn"; }), ""},
        {"a line feed in the profile's name",
         with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/vc\nStatistics.ovpn"; }), ""},
        {"not a profile", with([](ProcessFacts& f) { f.arguments[4] = "/var/lib/vorlan-sase/alice/auth"; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnelDaemonProfile(c.facts), c.expected) << c.what;
}

}  // namespace
