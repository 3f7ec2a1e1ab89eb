// The package database's record of an installed Debian package.
#pragma once
#include <string>

struct PackageRecord {
    bool installed = false;
    std::string version;      // the "Version:" value
    std::string description;  // the first line of the "Description:" value
};

// Asks the package database (dpkg, given the name as one argument, no shell).
PackageRecord queryPackage(const std::string& package);

// Reads a record as "dpkg -s" prints it. Values have their blanks collapsed to
// single ones; a package counts as installed when its status says so.
PackageRecord parsePackageRecord(const std::string& text);
