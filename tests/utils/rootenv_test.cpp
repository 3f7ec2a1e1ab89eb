/*
 * Checks which variables survive into a root run, at two levels: the list itself, asked in this
 * process through allowedForRoot and allowedEntries, and the filter keepOnlyAllowedEnvironment,
 * run in a child. keptOf joins pairs into NAME=value strings for keptOfEntries, which swaps the
 * child's environ, applies the filter and hands back the remaining entries as text. The filter
 * checks need effective uid 0; without it a test is reported as skipped, after its list checks
 * where it has such.
 */
#include "utils/rootenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/child.h"
#include "utils/console.h"

// POSIX leaves this declaration to the program. Assigning the pointer replaces the whole
// environment that getenv reads.
extern char** environ;

namespace {

using testsupport::runInChild;

// The environment a root run keeps of the given one, as NAME=value lines:
// given as the caller's process hands it over, entries in order, a name
// possibly twice (execve takes any list).
std::string keptOfEntries(const std::vector<std::string>& given) {
    return runInChild([&] {
               std::vector<char*> entries;
               // The entries point into the strings of given, so given must stay alive and
               // unchanged until the lines are printed.
               for (const auto& e : given) entries.push_back(const_cast<char*>(e.c_str()));
               entries.push_back(nullptr);
               environ = entries.data();
               keepOnlyAllowedEnvironment();
               std::string lines;
               // Walks environ anew instead of entries, as the filter may have put another array
               // in its place.
               for (char** entry = environ; *entry; ++entry) lines += std::string(*entry) + "\n";
               printRaw(lines);
               return 0;
           })
        .out;
}

// An empty value still gives an entry: {"PATH", ""} becomes "PATH=", which is set but empty,
// unlike an empty list.
std::string keptOf(const std::vector<std::pair<std::string, std::string>>& given) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : given) entries.push_back(name + "=" + value);
    return keptOfEntries(entries);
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
        {"LC_CTYPE", "C.UTF-8", true},
        {"LC_MESSAGES", "C", true},
        {"LC_IDENTIFICATION", "C", true},
        // Only the C library's categories: sudo passes every LC_ name on.
        {"LC_TERMINAL", "iTerm2", false},
        {"LC_ALLX", "C", false},
        {"LC_all", "C", false},
        {"LC_12345", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowedForRoot(c.name), c.kept) << c.name;
        if (!root) continue;
        // One variable per child, so no row can influence another. The output also holds the PATH
        // line, hence a search instead of equality: TERM gives "TERM=xterm\n" followed by
        // "PATH=...\n".
        const std::string kept = keptOf({{c.name, c.value}});
        const std::string line = c.name + "=" + c.value + "\n";
        EXPECT_EQ(kept.find(line) != std::string::npos, c.kept) << c.name << ":\n" << kept;
    }
    if (!root) GTEST_SKIP() << "the filter acts for root only: needs root (only its list was checked)";
}

TEST(KeepOnlyAllowedEnvironment, PathIsTheSystemsWhateverTheCallerSet) {
    if (geteuid() != 0) GTEST_SKIP() << "the filter acts for root only: needs root";
    // The element type is spelled out because it cannot be deduced from string literals mixed with
    // nullptr. The null case leaves the list empty, and PATH must appear all the same.
    for (const char* path : std::initializer_list<const char*>{"/home/alice/bin:/usr/bin", "", nullptr}) {
        std::vector<std::pair<std::string, std::string>> given;
        if (path) given.emplace_back("PATH", path);
        EXPECT_EQ(keptOf(given), std::string("PATH=") + ROOT_PATH + "\n") << (path ? path : "(unset)");
    }
}

TEST(KeepOnlyAllowedEnvironment, OfARepeatedNameTheFirstIsKeptAsGetenvReadsIt) {
    const char* const given[] = {"TZ=Europe/Berlin", "HOME=/x", "TZ=UTC", "LANG=C", "LANG=de_DE.UTF-8", nullptr};
    using Kept = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(allowedEntries(given), (Kept{{"TZ", "Europe/Berlin"}, {"LANG", "C"}}));
    if (geteuid() != 0) GTEST_SKIP() << "the filter acts for root only: needs root (only the list was checked)";
    // Kept entries stay in the given order and PATH comes last, even when the caller gave none.
    EXPECT_EQ(keptOfEntries({"TZ=Europe/Berlin", "TZ=UTC", "LANG=C", "LANG=de_DE.UTF-8"}),
              std::string("TZ=Europe/Berlin\nLANG=C\nPATH=") + ROOT_PATH + "\n");
}

// sudo passes LC_* on by default: a caller may hand over any number of them.
TEST(KeepOnlyAllowedEnvironment, OfManyLocaleNamesOnlyTheCategoriesAreKept) {
    std::vector<std::string> given;
    // LC_0 to LC_79999 are all distinct and none is a category. Comparing each entry with all
    // earlier ones would take about 3.2 billion comparisons here.
    for (int i = 0; i < 80000; ++i) given.push_back("LC_" + std::to_string(i) + "=x");
    given.push_back("LC_TIME=C");
    given.push_back("LC_TIME=de_DE.UTF-8");
    std::vector<const char*> entries;
    // Pointers are taken only once given is complete: a push_back that reallocates could move the
    // strings and leave earlier c_str() results dangling.
    for (const auto& e : given) entries.push_back(e.c_str());
    entries.push_back(nullptr);
    using Kept = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(allowedEntries(entries.data()), (Kept{{"LC_TIME", "C"}}));
    if (geteuid() != 0) GTEST_SKIP() << "the filter acts for root only: needs root (only the list was checked)";
    EXPECT_EQ(keptOfEntries(given), std::string("LC_TIME=C\nPATH=") + ROOT_PATH + "\n");
}

}  // namespace
