#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/tunnel/profile.h"
#include "support/tunnel_parameters.h"
#include "utils/failure.h"
#include "utils/log.h"

using json = nlohmann::ordered_json;

namespace {

using testsupport::CERT;
using testsupport::goodTunnelParameters;
using testsupport::KEY;
using testsupport::profileFacts;

// The profile written out line by line, independently of the template's text.
std::string expectedProfile(const std::string& proto, const std::string& notify, const std::string& port,
                            const std::string& cert, const std::string& tlsBlock) {
    return "client\n"
           "dev trelvpn\n"
           "dev-type tun\n"
           "proto " + proto + "\n"
           "remote vpn.lab.example " + port + "\n"
           "resolv-retry infinite\n"
           "nobind\n"
           "cipher AES-256-CBC\n"
           "remote-cert-tls server\n"
           "auth-user-pass /var/lib/vorlan-sase/alice/auth\n"
           "auth-retry none\n"
           "reneg-sec 3600\n" +
           notify + "\n"
           "status /var/lib/vorlan-sase/alice/client-status.log 2\n"
           "log-append /var/lib/vorlan-sase/alice/client.log\n"
           "script-security 2\n"
           "up /usr/lib/vorlan-sase/update-dns\n"
           "down /usr/lib/vorlan-sase/update-dns\n"
           "push-peer-info\n"
           "setenv UV_hostname laptop\n"
           "setenv UV_mac 52:54:00:12:34:56\n"
           "setenv UV_kidmode 0\n"
           "setenv UV_os_ver \"Debian_GNU/Linux_12_(bookworm)\"\n"
           "setenv UV_app_ver 0.1.0\n"
           "verb 3\n"
           "mute 20\n"
           "\n"
           "<ca>\n" +
           cert + "\n"
           "</ca>\n"
           "\n" +
           tlsBlock + "\n";
}

TEST(ProfileTest, UdpProfileFillsEveryPlaceholder) {
    EXPECT_EQ(renderProfile(goodTunnelParameters(), profileFacts()),
              expectedProfile("udp", "explicit-exit-notify 2", "1194", CERT,
                              "<tls-crypt>\n" + KEY + "</tls-crypt>"));
}

TEST(ProfileTest, TcpProfileLeavesTheNotifyLineEmpty) {
    json config = goodTunnelParameters();
    config["Protocol"] = "TCP";
    EXPECT_EQ(renderProfile(config, profileFacts()),
              expectedProfile("tcp", "", "1194", CERT, "<tls-crypt>\n" + KEY + "</tls-crypt>"));
}

TEST(ProfileTest, EveryUdpTransportGetsTheExitNotifyLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"udp", "udp"}, {"UDP4", "udp4"}, {"udp6", "udp6"}, {"tcp4", "tcp4"}, {"TCP6-client", "tcp6-client"}};
    for (const auto& [sent, written] : cases) {
        json config = goodTunnelParameters();
        config["Protocol"] = sent;
        const bool udp = std::string(written).rfind("udp", 0) == 0;
        EXPECT_EQ(isUdpProtocol(sent), udp) << sent;
        EXPECT_EQ(renderProfile(config, profileFacts()),
                  expectedProfile(written, udp ? "explicit-exit-notify 2" : "", "1194", CERT,
                                  "<tls-crypt>\n" + KEY + "</tls-crypt>"))
            << sent;
    }
    for (const char* other : {"", "udp5", "udpx", "tcp", "u", "udp ", " udp"}) EXPECT_FALSE(isUdpProtocol(other)) << other;
}

TEST(ProfileTest, TransportsBoundToIPv6) {
    const std::pair<const char*, bool> cases[] = {{"udp6", true},  {"UDP6", true}, {"tcp6", true},
                                                  {"tcp6-client", true}, {"udp", false}, {"udp4", false},
                                                  {"tcp4-client", false}, {"udp66", false}, {"6", false}};
    for (const auto& [protocol, ipv6] : cases) EXPECT_EQ(isIpv6Protocol(protocol), ipv6) << protocol;
}

// The host name is the operating system's, which a local user may have set to anything.
TEST(ProfileTest, HostNamesThatCouldAddALineBecomeLocalhost) {
    const std::string PROFILE_MARK = "--- profile ---\n";
    if (geteuid() != 0) GTEST_SKIP() << "setting a host name in a UTS namespace needs root";
    const std::pair<std::string, std::string> cases[] = {
        {"laptop-7.example", "laptop-7.example"},
        {"evil\nup /bin/sh", "localhost"},
        {"evil\rx", "localhost"},
        {"with blank", "localhost"},
        {"semi;colon", "localhost"},
        {"tab\there", "localhost"},
        {"d\xc3\xa9j\xc3\xa0", "localhost"},
    };
    for (const auto& [set, expected] : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);  // the console log output shows the warning
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(set.data(), set.size()) != 0) _exit(2);
            trelLogger::levelSwitch("c");
            ProfileFacts f = profileFacts();
            f.deviceName = profileHostName();
            const std::string text = PROFILE_MARK + renderProfile(goodTunnelParameters(), f);
            if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(3);
            _exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        const size_t mark = out.find(PROFILE_MARK);
        ASSERT_NE(mark, std::string::npos) << out;
        const std::string console = out.substr(0, mark), profile = out.substr(mark + PROFILE_MARK.size());
        const bool refused = expected != set;
        EXPECT_EQ(console.find("[WARNING:") != std::string::npos, refused) << console;
        if (refused) {
            EXPECT_NE(console.find("using \"localhost\""), std::string::npos) << console;
        }
        ::close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << set;
        std::string want = expectedProfile("udp", "explicit-exit-notify 2", "1194", CERT,
                                           "<tls-crypt>\n" + KEY + "</tls-crypt>");
        want.replace(want.find("UV_hostname laptop"), 18, "UV_hostname " + expected);
        EXPECT_EQ(profile, want) << set;
    }
}

TEST(ProfileTest, WithoutTlsCryptTheLastLineIsEmpty) {
    for (const json& tls : {json(nullptr), json("")}) {
        json config = goodTunnelParameters();
        if (tls.is_null()) config.erase("tlsCrypt");
        else config["tlsCrypt"] = tls;
        const std::string profile = renderProfile(config, profileFacts());
        EXPECT_EQ(profile, expectedProfile("udp", "explicit-exit-notify 2", "1194", CERT, "")) << tls;
        EXPECT_EQ(profile.substr(profile.size() - 8), "</ca>\n\n\n");
    }
}

TEST(ProfileTest, InsertedValuesAreNotScannedForPlaceholders) {
    json config = goodTunnelParameters();
    const std::string cert = "price $5 and $Hostname and $Port stay";
    config["CACertificate"] = cert;
    const std::string profile = renderProfile(config, profileFacts());
    EXPECT_NE(profile.find("<ca>\n" + cert + "\n</ca>"), std::string::npos);
}

TEST(ProfileTest, PortAndRenegotiationAsNumberOrStringGiveTheSameProfile) {
    json asStrings = goodTunnelParameters();
    asStrings["Port"] = "1194";
    asStrings["renegSec"] = "3600";
    EXPECT_EQ(renderProfile(asStrings, profileFacts()), renderProfile(goodTunnelParameters(), profileFacts()));
}

TEST(ProfileTest, UnknownPlaceholdersStay) {
    EXPECT_EQ(fillTemplate("$a-$b $c$", {{"a", "$b"}, {"c", "x"}}), "$b-$b x$");
}

TEST(ProfileTest, AcceptsWhatTheGatewaySendsNormally) {
    const std::pair<const char*, json> cases[] = {
        {"Protocol", "udp"},          {"Protocol", "Tcp"},        {"Protocol", "tcp-client"},
        {"Protocol", "udp6"},         {"Hostname", "192.0.2.10"}, {"Hostname", "2001:db8::1"},
        {"Hostname", "gw_1.example"}, {"Port", "443"},            {"Port", 65535},
        {"renegSec", 0},              {"renegSec", "86400"},      {"tlsCrypt", nullptr},
        {"CACertificate", CERT + "\n" + CERT},
        {"CACertificate", "-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n"},
        // as "openssl x509 -subject -issuer" and CA bundles carry them
        {"CACertificate", "subject=CN test\n" + CERT},
        {"CACertificate", "subject=CN = lab CA\nissuer=CN = lab CA\n" + CERT},
        {"CACertificate", "# Lab root\n" + CERT + "\n# Second root: > 2048 bits\n" + CERT + "trailing words\n"},
        {"CACertificate", "subject=O = \"A, B\" & C\r\n" + CERT},
        {"CACertificate", "subject=CN = a <b> c\n" + CERT},
        {"CACertificate", "# " + std::string(400, 'x') + "\n" + CERT},
        // as "openvpn --genkey secret" writes it
        {"tlsCrypt", "#\n# 2048 bit OpenVPN static key\n#\n" + KEY},
        {"tlsCrypt", "#\r\n# 2048 bit OpenVPN static key\r\n#\r\n" + KEY},
        {"tlsCrypt", "# key > 1 -> ok\n" + KEY + "# end\n"},
    };
    for (const auto& [member, value] : cases) {
        json config = goodTunnelParameters();
        config[member] = value;
        EXPECT_EQ(tunnelConfigProblem(config), "") << member << " = " << value;
    }
    json noKey = goodTunnelParameters();
    noKey.erase("tlsCrypt");
    EXPECT_EQ(tunnelConfigProblem(noKey), "");
}

// Values that would add a directive to the profile, or are no values at all.
TEST(ProfileTest, RefusesValuesThatAreNotWhatTheyClaim) {
    const std::pair<const char*, json> cases[] = {
        {"Protocol", "udp\nup /bin/sh"},
        {"Protocol", "icmp"},
        {"Protocol", 17},
        {"Hostname", "../x"},
        {"Hostname", "vpn.example\nup /bin/sh"},
        {"Hostname", "vpn example"},
        {"Hostname", "a/b"},
        {"Hostname", "."},
        {"Hostname", ".."},
        {"Hostname", ""},
        {"Hostname", "vpn\x01.example"},
        {"Hostname", 10},
        {"Port", "1194\nup /bin/sh"},
        {"Port", "1194 1195"},
        {"Port", " 1194"},
        {"Port", "+1194"},
        {"Port", "0"},
        {"Port", 65536},
        {"Port", -1},
        {"Port", 1194.5},
        {"Port", true},
        {"Port", ""},
        {"renegSec", -1},
        {"renegSec", "1e3"},
        {"renegSec", "3600\nup /bin/sh"},
        {"CACertificate", CERT + "</ca>\nup /bin/sh\n<ca>\n" + CERT},
        {"CACertificate", "-----BEGIN CERTIFICATE-----\nQUJD\n"},
        {"CACertificate", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
        {"CACertificate", "-----BEGIN CERTIFICATE-----\nQU JD\n-----END CERTIFICATE-----\n"},
        {"CACertificate", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"},
        {"CACertificate", ""},
        {"CACertificate", json::array({CERT})},
        // text outside the blocks may say anything but close the block or open another
        {"CACertificate", "subject=CN test\n</ca>\n" + CERT},
        {"CACertificate", CERT + "  </ca>\n"},
        {"CACertificate", CERT + "\t<tls-auth>\n"},
        {"CACertificate", "subject=CN\rup /bin/sh\n" + CERT},
        {"CACertificate", "subject=CN" + std::string(1, '\0') + "x\n" + CERT},
        {"CACertificate", "subject=CN test\n"},
        // OpenVPN reads a line of more than 255 bytes in pieces: each piece may close the block
        {"CACertificate", "subject=" + std::string(247, 'A') + "</ca>\nup /bin/sh\n" + CERT},
        {"CACertificate", CERT + "# " + std::string(300, ' ') + "<\n"},
        {"CACertificate", "subject=CN test\n-----BEGIN CERTIFICATE-----\nQU JD\n-----END CERTIFICATE-----\n"},
        {"CACertificate", CERT + "-----BEGIN CERTIFICATE-----\nQUJD\n"},
        {"CACertificate", CERT + "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
        {"tlsCrypt", KEY.substr(0, KEY.size() - 1)},
        {"tlsCrypt", KEY + "</tls-crypt>\nup /bin/sh\n"},
        {"tlsCrypt", KEY + KEY},
        {"tlsCrypt", CERT},
        {"tlsCrypt", true},
        {"tlsCrypt", "#\n# 2048 bit OpenVPN static key\n#\n"},
        {"tlsCrypt", "#\n<tls-auth>\n#\n" + KEY},
        {"tlsCrypt", "#\r# 2048 bit\n" + KEY},
        {"tlsCrypt", "# a" + std::string(1, '\0') + "b\n" + KEY},
        {"tlsCrypt", "# comment\n" + KEY + " </tls-crypt>\n"},
        {"tlsCrypt", "# comment\n" + KEY + "# comment\n" + KEY},
        {"tlsCrypt", "-----BEGIN OpenVPN Static key V1-----\n6ace f03f\n-----END OpenVPN Static key V1-----\n"},
    };
    for (const auto& [member, value] : cases) {
        json config = goodTunnelParameters();
        config[member] = value;
        const std::string problem = tunnelConfigProblem(config);
        EXPECT_NE(problem.find(std::string("\"") + member + "\""), std::string::npos)
            << member << " = " << value.dump() << " gave: " << problem;
    }
}

TEST(ProfileTest, MissingMembersAreFailuresNamingTheMember) {
    for (const char* member : {"Protocol", "Hostname", "Port", "renegSec", "CACertificate"}) {
        json config = goodTunnelParameters();
        config.erase(member);
        try {
            tunnelConfigProblem(config);
            ADD_FAILURE() << member << " missing was accepted";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(member), std::string::npos) << f.what();
        }
    }
}

}  // namespace
