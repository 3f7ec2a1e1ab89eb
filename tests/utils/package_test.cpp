/*
 * Checks how a package's state is read from dpkg records. One table feeds single records to the
 * parser; a second builds a small database in a temporary directory, with a status file and
 * journal files, and queries it for one package. The last test asks the machine's own database for
 * a made-up name.
 */
#include "utils/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"

namespace {

struct RecordCase {
    const char* what;
    std::string text;
    bool installed;
    std::string version, description;
};

// The last word of Status decides: installed, triggers-pending and triggers-awaited count, also
// when the first word is "hold". Version and description are reported even for a package that is
// not installed. A line starting with a blank continues the field before it, so " Version and
// Description:" sets nothing. Runs of blanks and tabs in the description shrink to one blank.
TEST(ParsePackageRecord, TakesStatusVersionAndTheDescriptionsFirstLine) {
    const RecordCase cases[] = {
        {"installed",
         "Package: vorlan-sase\nStatus: install ok installed\nVersion: 1:2.6.3-1+deb12u2\n"
         "Description: Vorlan  SASE\tClient - VPN client\n Version and Description: a long line\n",
         true, "1:2.6.3-1+deb12u2", "Vorlan SASE Client - VPN client"},
        {"removed, its configuration kept",
         "Package: openvpn\nStatus: deinstall ok config-files\nVersion: 2.6.3\nConfig-Version: 2.6.3\n"
         "Description: virtual private network daemon\n",
         false, "2.6.3", "virtual private network daemon"},
        {"no record: the query's complaint", "", false, "", ""},
        {"a field named like another", "Status: install ok installed\nConfig-Version: 9\nVersion: 1.0\n",
         true, "1.0", ""},
        // Installed and working, its triggers not yet run (by this or another package).
        {"triggers pending", "Status: install ok triggers-pending\nVersion: 2.6\n", true, "2.6", ""},
        {"triggers awaited", "Status: install ok triggers-awaited\nVersion: 2.6\n", true, "2.6", ""},
        {"held, installed", "Status: hold ok installed\nVersion: 2.6\n", true, "2.6", ""},
        {"unpacked only", "Status: install ok unpacked\nVersion: 2.6\n", false, "2.6", ""},
        {"half configured", "Status: install reinstreq half-configured\nVersion: 2.6\n", false, "2.6", ""},
        {"half installed", "Status: install reinstreq half-installed\nVersion: 2.6\n", false, "2.6", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageRecord r = parsePackageRecord(c.text);
        EXPECT_EQ(r.installed, c.installed);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.description, c.description);
    }
}

// A package database of the system's layout: a status file and a journal of
// records dpkg has yet to merge.
struct DatabaseCase {
    const char* what;
    std::string status;
    std::vector<std::pair<std::string, std::string>> journal;  // file name, records
    bool installed;
    std::string version;
};

TEST(QueryPackage, ReadsTheDatabaseInPlace) {
    // This name merely begins with the one queried, so it must not match.
    const std::string other = "Package: openvpn-dco\nStatus: install ok installed\nVersion: 0.9\n\n";
    // This record and the next end without the empty line that closes a record, so that a case can
    // add a field or close the record itself.
    const std::string removed = "Package: openvpn\nStatus: deinstall ok config-files\nVersion: 2.5\n";
    const std::string installed = "Package: openvpn\nStatus: install ok installed\nVersion: 2.6\n";
    // Journal records replace those of the status file, and later files those of earlier ones.
    // With files "10" and "9", text order would apply 9 last and give 2.5, not installed; numeric
    // order applies 10 last and gives 2.6, installed.
    const DatabaseCase cases[] = {
        {"the record among others", other + installed + "\nPackage: zlib\nVersion: 1\n", {}, true, "2.6"},
        {"a longer name is another package", other, {}, false, ""},
        {"the name inside a description is no record",
         "Package: doc\nDescription: notes\n Package: openvpn\n Status: install ok installed\n", {}, false, ""},
        {"the last record, without a closing empty line", other + installed, {}, true, "2.6"},
        {"of two architectures, the installed one", removed + "Architecture: i386\n\n" + installed, {}, true, "2.6"},
        {"the journal's newer record wins", installed, {{"0001", removed}}, false, "2.5"},
        {"journal files in their numeric order", installed,
         {{"10", installed + "Architecture: x\n"}, {"9", removed}}, true, "2.6"},
        {"journal files of other packages change nothing", installed, {{"0001", other}}, true, "2.6"},
        {"no database", "", {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir db;
        // For an empty text no file is written, so the "no database" case runs with the status
        // file missing.
        if (!c.status.empty()) testsupport::writeFile(db / "status", c.status);
        ::mkdir((db / "updates").c_str(), 0755);
        for (const auto& [name, records] : c.journal) testsupport::writeFile(db / ("updates/" + name), records);
        const PackageRecord r = queryPackageIn(db.path(), "openvpn");
        EXPECT_EQ(r.installed, c.installed);
        EXPECT_EQ(r.version, c.version);
    }
}

TEST(QueryPackage, AnUnknownPackageIsNotInstalled) {
    const PackageRecord r = queryPackage("vsase-no-such-package");
    EXPECT_FALSE(r.installed);
    EXPECT_EQ(r.version, "");
}

}  // namespace
