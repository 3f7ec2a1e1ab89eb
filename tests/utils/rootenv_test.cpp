#include "utils/rootenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/child.h"
#include "utils/console.h"

extern char** environ;

namespace {

using testsupport::runInChild;

// The environment a root run keeps of the given one, as NAME=value lines.
std::string keptOf(const std::vector<std::pair<std::string, std::string>>& given) {
    return runInChild([&] {
               clearenv();
               for (const auto& [name, value] : given) setenv(name.c_str(), value.c_str(), 1);
               keepOnlyAllowedEnvironment();
               std::string lines;
               for (char** entry = environ; *entry; ++entry) lines += std::string(*entry) + "\n";
               printRaw(lines);
               return 0;
           })
        .out;
}

TEST(KeepOnlyAllowedEnvironment, KeepsWhatARootRunNeedsAndNothingElse) {
    // The filter acts for root only; its list is the same for anybody.
    const bool root = geteuid() == 0;
    struct Case {
        std::string name, value;
        bool kept;
    } cases[] = {
        {"TERM", "xterm", true},
        {"LANG", "C.UTF-8", true},
        {"LC_ALL", "de_DE.UTF-8", true},
        {"LC_TIME", "C", true},
        {"TZ", "Europe/Berlin", true},
        {"http_proxy", "http://proxy:3128", true},
        {"https_proxy", "http://proxy:3128", true},
        {"HTTPS_PROXY", "http://proxy:3128", true},
        {"all_proxy", "socks5://proxy", true},
        {"ALL_PROXY", "socks5://proxy", true},
        {"no_proxy", "localhost", true},
        {"NO_PROXY", "localhost", true},
        {"SUDO_USER", "alice", true},
        {"SUDO_UID", "1000", true},
        {"SUDO_GID", "1000", true},
        {"PKEXEC_UID", "1000", true},
        {"USER", "root", true},
        {"VORLAN_SASE_SETTINGS", "/etc/x.json", true},
        {"HTTP_PROXY", "http://proxy:3128", false},  // libcurl reads the lower-case name only
        {"OPENSSL_CONF", "/home/alice/openssl.cnf", false},
        {"OPENSSL_MODULES", "/home/alice/lib", false},
        {"SSLKEYLOGFILE", "/home/alice/keys", false},
        {"SSL_CERT_FILE", "/home/alice/ca.pem", false},
        {"CURL_CA_BUNDLE", "/home/alice/ca.pem", false},
        {"LD_PRELOAD", "/home/alice/lib.so", false},
        {"LD_LIBRARY_PATH", "/home/alice/lib", false},
        {"GIO_MODULE_DIR", "/home/alice/gio", false},
        {"HOME", "/home/alice", false},
        {"LOGNAME", "bob", false},
        {"IFS", " ", false},
        {"LC_", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowedForRoot(c.name), c.kept) << c.name;
        if (!root) continue;
        const std::string kept = keptOf({{c.name, c.value}});
        const std::string line = c.name + "=" + c.value + "\n";
        EXPECT_EQ(kept.find(line) != std::string::npos, c.kept) << c.name << ":\n" << kept;
    }
    if (!root) GTEST_SKIP() << "the filter acts for root only: needs root (only its list was checked)";
}

TEST(KeepOnlyAllowedEnvironment, PathIsTheSystemsWhateverTheCallerSet) {
    if (geteuid() != 0) GTEST_SKIP() << "the filter acts for root only: needs root";
    for (const char* path : std::initializer_list<const char*>{"/home/alice/bin:/usr/bin", "", nullptr}) {
        std::vector<std::pair<std::string, std::string>> given;
        if (path) given.emplace_back("PATH", path);
        EXPECT_EQ(keptOf(given), std::string("PATH=") + ROOT_PATH + "\n") << (path ? path : "(unset)");
    }
}

}  // namespace
