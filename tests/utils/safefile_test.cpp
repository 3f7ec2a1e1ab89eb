/*
 * Exercises file operations done on behalf of a user, mostly below a home where that user could
 * have planted links. The fixture builds a fake home and, beside it, a directory with a victim
 * file, and points the globals USER and USER_HOME at the fake for one test. Link tests plant
 * first, take outsideState, run the operation and compare, so a followed link shows up as a
 * changed victim or directory. A refusal is a thrown Failure, except that safeOpenFile and
 * safeOpenDir return -1 and set errno. Tests that give files to another account need root and are
 * skipped otherwise.
 */
#include "utils/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"
#include "utils/user.h"

namespace {

using testsupport::readFile;
using testsupport::snapshot;
using testsupport::TempDir;
using testsupport::writeFile;

// A fake home for the invoking user, a root-owned file outside it that
// planted links point at, and the globals pointed at them for the test.
class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedUser = USER;
        savedHome = USER_HOME;
        // The umask decides the modes of new files, so a fixed one keeps the mode checks
        // independent of the caller's shell. 022 takes write permission from group and others:
        // 0666 would become 0644, while the victim's 0640 passes unchanged.
        umask(022);
        home = dir.path() + "/home";
        outside = dir.path() + "/outside";
        victim = outside + "/victim";
        mkdir(home.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        writeFile(victim, "root's bytes\n", 0640);
        USER_HOME = home;
        USER = "root";
    }
    // GoogleTest calls this also when an ASSERT has left the test body early, so the changed
    // globals do not reach the next test.
    void TearDown() override {
        USER = savedUser;
        USER_HOME = savedHome;
    }
    // The directory is compared as well as the file, because an operation that follows a link at
    // the parent may alter the directory and leave the victim alone.
    std::vector<testsupport::Snapshot> outsideState() const { return {snapshot(outside), snapshot(victim)}; }

    // As a member, the directory exists before SetUp builds paths on it and outlives TearDown.
    TempDir dir;
    std::string home, outside, victim, savedUser, savedHome;
};

// Two kinds sit at the last component of the path, the third one level above it, so a check of the
// last component alone would miss SymlinkParent.
enum class Plant { SymlinkFile, HardlinkFile, SymlinkParent };

const char* plantName(Plant plant) {
    switch (plant) {
        case Plant::SymlinkFile: return "symbolic link at the file";
        case Plant::HardlinkFile: return "hard link at the file";
        case Plant::SymlinkParent: return "symbolic link at the parent directory";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // here when a new Plant has no text.
    return "";
}

// Plants the link and returns the path the operation is asked to use.
std::string plantLink(Plant plant, const std::string& home, const std::string& outside, const std::string& victim) {
    // Every case ends in the same path, home/.config/victim. The name matches the file in outside,
    // so with the parent linked the path leads to the real victim.
    std::string sub = home + "/.config";
    switch (plant) {
        case Plant::SymlinkFile:
            mkdir(sub.c_str(), 0755);
            EXPECT_EQ(symlink(victim.c_str(), (sub + "/victim").c_str()), 0);
            break;
        case Plant::HardlinkFile:
            mkdir(sub.c_str(), 0755);
            // A hard link is an ordinary directory entry that O_NOFOLLOW does not stop; only the
            // file's link count, now 2, gives it away. Both names must be on one file system,
            // which the common temporary directory provides.
            EXPECT_EQ(link(victim.c_str(), (sub + "/victim").c_str()), 0);
            break;
        case Plant::SymlinkParent:
            EXPECT_EQ(symlink(outside.c_str(), sub.c_str()), 0);
            break;
    }
    return sub + "/victim";
}

// Gives calls with different parameters one shape, so that each can be run against each kind of
// link.
struct Operation {
    const char* name;
    std::function<void(const std::string&)> run;  // throws Failure when it refuses
};

// Turns the -1 of safeOpenFile into a Failure, as the table expects. If the open succeeds, the
// descriptor is closed and the missing exception fails the test.
void openOrThrow(const std::string& path, int flags) {
    int fd = safeOpenFile(path, flags);
    if (fd < 0) throw Failure("refused");
    close(fd);
}

// The path is the planted one, so safeMakeDirsForUser meets a file or link where it should make a
// directory. Its 2 asks for .config and victim to be given to the user. In the safeTouchForUser
// row a refusal throws before close is reached.
const Operation OPERATIONS[] = {
    {"safeOpenFile truncate", [](const std::string& p) { openOrThrow(p, O_RDWR | O_TRUNC); }},
    {"safeOpenFile append", [](const std::string& p) { openOrThrow(p, O_WRONLY | O_CREAT | O_APPEND); }},
    {"safeOpenFile read", [](const std::string& p) { openOrThrow(p, O_RDONLY); }},
    {"safeWriteFile", [](const std::string& p) { safeWriteFile(p, "attacker's choice"); }},
    {"safeReadFile", [](const std::string& p) { safeReadFile(p); }},
    {"safeTouch", [](const std::string& p) { safeTouch(p); }},
    {"safeGiveToUser", [](const std::string& p) { safeGiveToUser(p); }},
    {"safeChmod", [](const std::string& p) { safeChmod(p, 0666); }},
    {"safeTouchForUser", [](const std::string& p) { close(safeTouchForUser(p, O_WRONLY, 0666, true)); }},
    {"safeMakeDirsForUser", [](const std::string& p) { safeMakeDirsForUser(p, 2); }},
};

// Runs all 30 pairs of three plants and ten operations. Root is needed because only then could a
// followed link really change the owner of the victim.
TEST_F(SafeFileTest, PlantedLinksAreRefusedAndTheTargetKeepsOwnerModeAndBytes) {
    auto account = testsupport::accountWithOwnGroup();
    if (geteuid() != 0 || !account) GTEST_SKIP() << "needs root and an account with its own group";
    USER = account->name;  // a followed link would hand the victim to this account
    for (Plant plant : {Plant::SymlinkFile, Plant::HardlinkFile, Plant::SymlinkParent}) {
        for (const auto& op : OPERATIONS) {
            SCOPED_TRACE(std::string(op.name) + ", " + plantName(plant));
            // remove_all deletes a symbolic link itself and does not descend through it, so the
            // victim survives to the next round.
            std::filesystem::remove_all(home + "/.config");
            std::string path = plantLink(plant, home, outside, victim);
            // Taken after planting, so that only the operation lies between the two states.
            auto before = outsideState();
            EXPECT_THROW(op.run(path), Failure);
            EXPECT_EQ(outsideState(), before);
        }
    }
}

TEST_F(SafeFileTest, OpenReportsWhyItRefused) {
    mkdir((home + "/d").c_str(), 0755);
    symlink(victim.c_str(), (home + "/d/sym").c_str());
    link(victim.c_str(), (home + "/d/hard").c_str());
    mkfifo((home + "/d/fifo").c_str(), 0644);
    symlink(outside.c_str(), (home + "/linkdir").c_str());
    struct Case {
        std::string path;
        int flags;
        int err;
    };
    // The expected errno tells the reasons apart: ELOOP for a symbolic link at the file or above
    // it, EMLINK for a file with a second name, EINVAL for a FIFO or directory, ENOENT for plain
    // absence.
    const Case cases[] = {
        {home + "/d/sym", O_RDONLY, ELOOP},
        {home + "/d/sym", O_WRONLY | O_CREAT, ELOOP},
        {home + "/d/hard", O_RDONLY, EMLINK},
        {home + "/d/fifo", O_RDONLY, EINVAL},  // must not block waiting for a writer
        {home + "/d", O_RDONLY, EINVAL},
        {home + "/linkdir/victim", O_RDONLY, ELOOP},
        {home + "/d/missing", O_RDONLY, ENOENT},
    };
    for (const auto& c : cases) {
        // Cleared for each row, or a value left by the row before could satisfy the check: the
        // first two both expect ELOOP.
        errno = 0;
        EXPECT_EQ(safeOpenFile(c.path, c.flags), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

TEST_F(SafeFileTest, WriteCreatesPrivateFilesAndReplacesContent) {
    std::string file = home + "/.config/vorlan-sase/config.json";
    safeMakeDirs(home + "/.config/vorlan-sase/");
    safeWriteFile(file, "a long first content");
    EXPECT_EQ(readFile(file), "a long first content");
    EXPECT_EQ(snapshot(file).mode & 07777, 0600u);
    // 0644 differs from the 0600 of a new file, so the last check can tell a kept mode from one
    // set again.
    chmod(file.c_str(), 0644);
    // Shorter than the first content on purpose: without truncation the file would read "shortg
    // first content".
    safeWriteFile(file, "short");
    EXPECT_EQ(safeReadFile(file), "short");
    EXPECT_EQ(snapshot(file).mode & 07777, 0644u) << "an existing file keeps its mode";
}

TEST_F(SafeFileTest, MakeDirsCreatesMissingLevelsAndRefusesLinks) {
    std::string deep = home + "/.cache/vorlan-sase/log/";
    safeMakeDirs(deep);
    safeMakeDirs(deep);  // existing directories are fine
    EXPECT_EQ(snapshot(deep).mode & 07777, 0755u);
    EXPECT_TRUE(S_ISDIR(snapshot(home + "/.cache").mode));

    symlink(outside.c_str(), (home + "/.config").c_str());
    auto before = outsideState();
    // Following the link would create vorlan-sase inside outside, which the comparison below
    // covers.
    EXPECT_THROW(safeMakeDirs(home + "/.config/vorlan-sase/"), Failure);
    EXPECT_EQ(outsideState(), before);
    writeFile(home + "/plainfile", "x");
    EXPECT_THROW(safeMakeDirs(home + "/plainfile/sub"), Failure);
    // The text of this path begins with the home, yet ".." leads to a sibling of it, so comparing
    // prefixes would not be enough.
    EXPECT_THROW(safeMakeDirs(home + "/../escape"), Failure);
}

TEST_F(SafeFileTest, MakeDirsCreatesAMissingHome) {
    // Neither absent nor home exists, so levels above the user's home have to be made too.
    USER_HOME = dir.path() + "/absent/home";
    safeMakeDirs(USER_HOME + "/.cache/vorlan-sase/log/");
    EXPECT_TRUE(S_ISDIR(snapshot(USER_HOME + "/.cache/vorlan-sase/log").mode));
}

TEST_F(SafeFileTest, GiveToUserChangesOwnerAndGroup) {
    auto account = testsupport::accountWithOwnGroup();
    if (geteuid() != 0 || !account) GTEST_SKIP() << "needs root and an account with its own group";
    USER = account->name;
    safeMakeDirs(home + "/.config/vorlan-sase");
    safeTouch(home + "/.config/vorlan-sase/.creds", 0600);
    // Covers a directory named with a trailing slash and a plain file; root made both, so the new
    // owner and group come from safeGiveToUser.
    for (const char* path : {"/.config/vorlan-sase/", "/.config/vorlan-sase/.creds"}) {
        safeGiveToUser(home + path);
        EXPECT_EQ(snapshot(home + path).uid, account->uid) << path;
        EXPECT_EQ(snapshot(home + path).gid, account->gid) << path;
    }
}

// The levels asked for go to the user, those above stay as they were, made
// or found alike.
TEST_F(SafeFileTest, MakeDirsForUserGivesTheLastLevelsOnly) {
    auto account = testsupport::accountWithOwnGroup();
    if (geteuid() != 0 || !account) GTEST_SKIP() << "needs root and an account with its own group";
    USER = account->name;
    // The second round starts from directories that root has already made, so ownership must
    // change on found levels and not only on fresh ones.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "the directories exist" : "nothing exists yet");
        std::filesystem::remove_all(home + "/.cache");
        if (existing) std::filesystem::create_directories(home + "/.cache/vorlan-sase/log");
        // The 2 counts from the end of the path: vorlan-sase and log go to the user, .cache
        // remains root's.
        safeMakeDirsForUser(home + "/.cache/vorlan-sase/log/", 2);
        EXPECT_EQ(snapshot(home + "/.cache").uid, 0u);
        for (const char* given : {"/.cache/vorlan-sase", "/.cache/vorlan-sase/log"}) {
            EXPECT_TRUE(S_ISDIR(snapshot(home + given).mode)) << given;
            EXPECT_EQ(snapshot(home + given).uid, account->uid) << given;
            EXPECT_EQ(snapshot(home + given).gid, account->gid) << given;
        }
    }
}

// One descriptor does what touch, give and chmod did: each case starts from
// another file and asks for the mode or leaves it.
TEST_F(SafeFileTest, TouchForUserCreatesGivesAndSetsTheModeAsAsked) {
    auto account = testsupport::accountWithOwnGroup();
    if (geteuid() != 0 || !account) GTEST_SKIP() << "needs root and an account with its own group";
    USER = account->name;
    // setMode matters only for a file that already exists; a new one gets 0600 either way. Hence
    // 0644 is tightened in the third case, while 0640 stays in the fourth.
    const struct {
        const char* what;
        const char* existing;  // nullptr: no file yet
        mode_t existingMode;
        bool setMode;
        mode_t expectedMode;
    } cases[] = {
        {"a new file gets the mode", nullptr, 0, true, 0600},
        {"a new file gets the mode also when it is not to be set", nullptr, 0, false, 0600},
        {"an existing file is tightened", "old", 0644, true, 0600},
        {"an existing file keeps its mode", "old", 0640, false, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = home + "/f";
        // Each case must start from a file owned by root or from none. Removing a missing file is
        // no error, so the first round passes too.
        std::filesystem::remove(file);
        if (c.existing) writeFile(file, c.existing, c.existingMode);
        int fd = safeTouchForUser(file, O_WRONLY | O_APPEND, 0600, c.setMode);
        ASSERT_GE(fd, 0);
        // Proves that the returned descriptor is writable and keeps O_APPEND: "old" must become
        // "old+", where a write at the start would give "+ld".
        ASSERT_EQ(write(fd, "+", 1), 1);
        close(fd);
        const auto state = snapshot(file);
        EXPECT_EQ(state.uid, account->uid);
        EXPECT_EQ(state.gid, account->gid);
        EXPECT_EQ(state.mode & 07777, c.expectedMode);
        EXPECT_EQ(readFile(file), std::string(c.existing ? c.existing : "") + "+");
    }
}

TEST_F(SafeFileTest, GiveToUserNamesWhatIsMissing) {
    writeFile(home + "/f", "x");
    USER = "vsase-no-such-user";
    // Caught by hand because the message is checked too: it has to name the unknown user.
    try {
        safeGiveToUser(home + "/f");
        ADD_FAILURE() << "no failure for an unknown user";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("vsase-no-such-user"), std::string::npos) << failure.what();
    }
    // Applies only where the account nobody has no group of the same name; on other systems this
    // half is passed over without a skip message.
    if (getpwnam("nobody") && !getgrnam("nobody")) {
        USER = "nobody";
        try {
            safeGiveToUser(home + "/f");
            ADD_FAILURE() << "no failure for a user without a group of the same name";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("group"), std::string::npos) << failure.what();
        }
    }
}

TEST_F(SafeFileTest, ChmodAndTouchWorkOnOrdinaryFiles) {
    std::string file = home + "/f";
    safeTouch(file, 0640);
    EXPECT_EQ(snapshot(file).mode & 07777, 0640u);
    EXPECT_EQ(readFile(file), "");
    // Content is put in before the second touch, so a touch that truncates would be noticed.
    writeFile(file, "kept");
    safeTouch(file);
    EXPECT_EQ(readFile(file), "kept");
    safeChmod(file, 0600);
    EXPECT_EQ(snapshot(file).mode & 07777, 0600u);
}

TEST_F(SafeFileTest, RemoveDeletesLinksNotTheirTargets) {
    symlink(victim.c_str(), (home + "/link").c_str());
    auto before = outsideState();
    safeRemove(home + "/link");
    EXPECT_FALSE(pathExists(home + "/link"));
    EXPECT_EQ(outsideState(), before);
    // Removing is repeatable: neither a file already gone nor a missing parent directory counts as
    // a failure.
    EXPECT_NO_THROW(safeRemove(home + "/link"));
    EXPECT_NO_THROW(safeRemove(home + "/no-dir/no-file"));
}

TEST_F(SafeFileTest, RemoveTreeStaysInsideTheTree) {
    std::string tree = home + "/.config/vorlan-sase";
    std::filesystem::create_directories(tree + "/sub/deeper");
    writeFile(tree + "/sub/deeper/f", "x");
    writeFile(tree + "/config.json", "{}");
    symlink(outside.c_str(), (tree + "/sub/out").c_str());
    // Removing the tree takes the victim's link count from 2 back to 1, so a Snapshot that
    // included the count would make the comparison below fail.
    link(victim.c_str(), (tree + "/hard").c_str());
    auto before = outsideState();
    removeTreeQuietly(tree + "/");
    EXPECT_FALSE(pathExists(tree));
    EXPECT_TRUE(pathExists(home + "/.config"));
    EXPECT_EQ(outsideState(), before);

    // A tree reached through a planted link is not removed.
    symlink(outside.c_str(), (home + "/.cache").c_str());
    removeTreeQuietly(home + "/.cache/victim-dir/");
    // The kernel follows a symbolic link when a slash comes after it, so this path, used as it
    // stands, would name outside itself and put the victim at risk.
    removeTreeQuietly(home + "/.cache/");
    EXPECT_EQ(outsideState(), before);
    EXPECT_NO_THROW(removeTreeQuietly(home + "/missing/"));
}

TEST_F(SafeFileTest, OutsideTheHomeOnlyTheLastComponentMustNotBeALink) {
    // Like /var/run -> /run: links above the file that root owns are followed.
    std::string realDir = dir.path() + "/real";
    // Both directories lie beside the home and not below it, where a link in the middle of the
    // path is accepted.
    std::string linkedDir = dir.path() + "/linked";
    mkdir(realDir.c_str(), 0755);
    symlink(realDir.c_str(), linkedDir.c_str());
    safeWriteFile(linkedDir + "/state", "ok");
    EXPECT_EQ(readFile(realDir + "/state"), "ok");
    symlink(victim.c_str(), (realDir + "/last").c_str());
    auto before = outsideState();
    // Same linked directory as the successful write above; only the link at the last component
    // makes the difference.
    EXPECT_THROW(safeWriteFile(linkedDir + "/last", "bad"), Failure);
    EXPECT_EQ(outsideState(), before);
    safeMakeDirs(linkedDir + "/made/here");
    EXPECT_TRUE(pathExists(realDir + "/made/here"));
}

TEST_F(SafeFileTest, OpenDirRefusesALinkedDirectory) {
    mkdir((home + "/d").c_str(), 0755);
    symlink(outside.c_str(), (home + "/l").c_str());
    int fd = safeOpenDir(home + "/d/");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    errno = 0;
    // The errno is the one safeOpenFile reports for symbolic links, so callers can treat both
    // alike.
    EXPECT_EQ(safeOpenDir(home + "/l"), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(SafeFileTest, PathExistsDoesNotFollowLinks) {
    // The target is never created, so a check that followed the link would report both names as
    // absent.
    symlink((home + "/nowhere").c_str(), (home + "/dangling").c_str());
    EXPECT_TRUE(pathExists(home + "/dangling"));
    EXPECT_FALSE(pathExists(home + "/nowhere"));
}

}  // namespace
