// The package database's records: one record as dpkg prints it, and the
// status file with its journal as the query reads them in place.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include "fuzz_support.h"
#include "utils/package.h"

namespace {

void checkValue(const std::string& value, const char* what) {
    FUZZ_CHECK(value.find('\n') == std::string::npos, what);
    FUZZ_CHECK(value.find("  ") == std::string::npos, what);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '), what);
}

bool sameRecord(const PackageRecord& a, const PackageRecord& b) {
    return a.installed == b.installed && a.version == b.version && a.description == b.description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string journal = in.ConsumeRandomLengthString(1024);
    const std::string status = in.ConsumeRemainingBytesAsString();

    const PackageRecord record = parsePackageRecord(status);
    FUZZ_CHECK(sameRecord(record, parsePackageRecord(status)), "the same record read twice differs");
    checkValue(record.version, "the version is not one collapsed line");
    checkValue(record.description, "the description is not one collapsed line");
    if (status.find("Status:") == std::string::npos) FUZZ_CHECK(!record.installed, "installed without a status");
    if (status.find("Version:") == std::string::npos) FUZZ_CHECK(record.version.empty(), "a version from nowhere");

    const std::string dir = fuzz::scratchDir() + "/dpkg";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/updates").c_str(), 0700);
    fuzz::writeScratch("dpkg/status", status);
    const PackageRecord fromStatus = queryPackageIn(dir, "openvpn");
    // One record of the package, alone in the file: the query reads it as dpkg prints it.
    if (fuzz::startsWith(status, "Package: openvpn\n") && status.find("\n\n") == std::string::npos &&
        status.find("\nPackage: openvpn\n") == std::string::npos)
        FUZZ_CHECK(sameRecord(fromStatus, record), "the query and the record disagree");
    if (status.find("Package: openvpn\n") == std::string::npos)
        FUZZ_CHECK(sameRecord(fromStatus, PackageRecord{}), "a record of a package the file does not hold");

    // A journal entry that names no record of the package changes nothing.
    fuzz::writeScratch("dpkg/updates/0001", journal);
    const PackageRecord withJournal = queryPackageIn(dir, "openvpn");
    if (journal.find("Package: openvpn\n") == std::string::npos)
        FUZZ_CHECK(sameRecord(withJournal, fromStatus), "a journal without the package changed the answer");
    ::unlink((dir + "/updates/0001").c_str());
    return 0;
}
