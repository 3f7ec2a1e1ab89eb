// The package database's record of an installed Debian package.
#pragma once
#include <string>

struct PackageRecord {
    bool installed = false;
    std::string version;      // the "Version:" value
    std::string description;  // the first line of the "Description:" value
};

// The package's record in the system's package database (/var/lib/dpkg),
// read in place rather than by starting dpkg: version and status queries
// cost a file read. A package the database does not know is not installed.
PackageRecord queryPackage(const std::string& package);

// The same from the database in databaseDir: its "status" file, then the
// records its "updates" journal holds that dpkg has yet to merge (these are
// newer). Of several records of the package (one per architecture), an
// installed one.
PackageRecord queryPackageIn(const std::string& databaseDir, const std::string& package);

// Reads a record as "dpkg -s" prints it. Values have their blanks collapsed to
// single ones; a package counts as installed when its status says so, or that
// only its triggers have yet to run (triggers-pending, triggers-awaited).
PackageRecord parsePackageRecord(const std::string& text);
