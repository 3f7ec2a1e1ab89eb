// The invoking user, the paths derived from that user's home, and the order in
// which the support library comes up.
#pragma once
#include <sys/types.h>

#include <string>

// The program's name, whatever its file is called (a renamed copy is the same
// program): its package, its single-instance lock and each user's
// directories go by it.
inline const std::string PROGRAM_NAME = "vorlan-sase";

std::string getUser();

// An account of the account database, by name.
struct UserAccount {
    std::string name;
    uid_t uid;
    std::string home;  // as the database has it
};
// The account called name, or nothing. Read once a name and run: the start-up
// needs the invoking user's account for the home and again for every file it
// gives to that user, and each lookup reads the whole account file.
const UserAccount* accountNamed(const std::string& name);

// Where each user's state directory lies, root's alone.
extern const char* const STATE_ROOT;  // "/var/lib/vorlan-sase/"

// Fixed by loadSupportLibrary(), for the whole process.
extern std::string USER;         // invoking user's name
extern std::string USER_HOME;    // home of USER, no trailing "/"
extern std::string CONFIG_PATH;  // USER_HOME + "/.config/" + PROGRAM_NAME + "/"
extern std::string CACHE_PATH;   // USER_HOME + "/.cache/" + PROGRAM_NAME + "/"
extern std::string LOG_PATH;     // CACHE_PATH + "log/"
extern std::string STATE_PATH;   // STATE_ROOT + USER + "/": root-only files OpenVPN opens
extern int DEVNULL;              // descriptor of /dev/null, open for writing

// Loads the support library in order: DEVNULL, USER, paths, logging. Throws
// Failure when the user cannot be found or logging cannot be set up.
void loadSupportLibrary();

// True when name is a plain file-name component (not empty, no "/", not "."
// or "..", no control characters).
bool isPlainFileName(const std::string& name);
