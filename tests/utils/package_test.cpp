#include "utils/package.h"

#include <gtest/gtest.h>

namespace {

struct RecordCase {
    const char* what;
    std::string text;
    bool installed;
    std::string version, description;
};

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageRecord r = parsePackageRecord(c.text);
        EXPECT_EQ(r.installed, c.installed);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.description, c.description);
    }
}

TEST(QueryPackage, AnUnknownPackageIsNotInstalled) {
    const PackageRecord r = queryPackage("vsase-no-such-package");
    EXPECT_FALSE(r.installed);
    EXPECT_EQ(r.version, "");
}

}  // namespace
