/*
 * Exercises JSON output and locked file access against real files, real locks and the system's
 * Python. The dumpJSON tests compare its bytes with json.dumps. The others work in a temporary
 * directory: they open files through openFileWithExclusiveLock or readJSONFile, then look from
 * outside the handle, through a second open, a child process or the file's inode, at whether the
 * lock, the content and the mode are as promised. The lock lives as long as the handle, so the
 * tests drop the handle before they expect the file to be free.
 */
#include "utils/lockfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support/child.h"
#include "support/files.h"
#include "utils/failure.h"
#include "utils/safefile.h"

using namespace testsupport;

namespace {

using nlohmann::ordered_json;

// The count includes ".", ".." and the descriptor opendir itself uses, so it is good only for
// comparing two calls.
size_t openDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// flock belongs to the open file, not to the process, so a second open() conflicts even with a
// handle held by this same process. The path must exist: flock on descriptor -1 fails as well and
// would count as locked.
bool lockedElsewhere(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    // Also gives up the lock the probe has just taken if the file was free.
    close(fd);
    return locked;
}

// 07777 keeps the permission, set-id and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// json.dumps(obj, indent=4) of each element, computed by the system's Python.
ordered_json pythonDumps(const ordered_json& cases) {
    TempDir tmp;
    // dump() writes doubles with enough digits to read back the same value, so Python formats
    // exactly the numbers that dumpJSON gets.
    writeFile(tmp / "cases.json", cases.dump());
    std::string cmd = "/usr/bin/python3 -c 'import json,sys; cases = json.load(open(sys.argv[1])); "
                      "json.dump([json.dumps(c, indent=4) for c in cases], open(sys.argv[2], \"w\"))' " +
                      (tmp / "cases.json") + " " + (tmp / "python.json");
    // With the empty array the callers' expected[i] becomes null and get<std::string>() throws, so
    // a missing Python fails the test instead of passing it.
    if (std::system(cmd.c_str()) != 0) return ordered_json::array();
    ordered_json out = ordered_json::parse(readFile(tmp / "python.json"));
    EXPECT_EQ(out.size(), cases.size());
    return out;
}

TEST(DumpJSON, WritesTheBytesPythonWrites) {
    const char* docs[] = {
        R"({"rememberMe": false, "connectTo": {"VC_id": 12, "VCName": "Core", "SerialNum": "SN1"}, "env": "production"})",
        R"({"z": 1, "a": [1, 2, {"c": null}], "m": {}, "e": [], "n": [[], {}, [[]]]})",
        "{}",
        "[]",
        R"({"k": "\u00e9\u00e8 \u4e1c\u4eac \u043a\u043b\u044e\u0447"})",
        R"({"\u00fcber": "x"})",
        R"(["\ud83d\ude00 emoji \ud83d\udd11"])",
        R"(["\u0001\u001f\u007f\b\f\n\r\t\"\\/ <>&'"])",
        R"([0.1, 1.0, -0.0, 1.5, 100.0, 123456789.123, 1e-05, 0.0001, 1e15, -1e15, 1234567890123456.7, 9999999999999998.0, 1e16, 1e+300, 2.5e-300, 1.7976931348623157e308, 5e-324, 0.3, 2.675, 1e22, 1.5e-7, 123.456e-10, 0.000123, 4.35, 0.1e-3, -2.5e-5])",
        R"([3.141592653589793, 2.718281828459045, 1e100, 9007199254740993.0, 0.30000000000000004, 100000000000000000000.0])",
        R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
        R"([true, false, null, "", " "])",
        R"("plain string")",
        "42",
        "null",
    };
    ordered_json input = ordered_json::array();
    // Keys must stay in the order written, as Python's dict keeps them; ordered_json does so,
    // where plain json would sort them.
    for (const char* d : docs) input.push_back(ordered_json::parse(d));
    ordered_json expected = pythonDumps(input);
    for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(dumpJSON(input[i]), expected[i].get<std::string>()) << docs[i];
}

TEST(DumpJSON, WritesFloatsOfEveryMagnitudeAsPythonDoes) {
    // A fixed seed gives the same numbers in every run, so a failure can be repeated.
    std::mt19937_64 random(20240607);
    ordered_json floats = ordered_json::array();
    while (floats.size() < 3000) {
        // Each draw serves twice. Taken as the bytes of a double it can have any exponent;
        // infinities and NaN are dropped, as JSON has no form for them. Then its top 53 bits make
        // a fraction in [0, 1), scaled by a power of ten from -7 (bits % 26 is 0) to 18 (it is
        // 25), which spans Python's switches to exponents below 1e-4 and from 1e16 on.
        uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) floats.push_back(d);
        // Plus values near the switch between the spelled-out and exponent forms.
        floats.push_back(std::ldexp(static_cast<double>(bits >> 11), -53) * std::pow(10.0, static_cast<int>(bits % 26) - 7));
    }
    // The whole list is wrapped as a single case, so Python returns one text for it, at index 0.
    ordered_json expected = pythonDumps(ordered_json::array({floats}));
    EXPECT_EQ(dumpJSON(floats), expected[0].get<std::string>());
}

TEST(DumpJSON, InvalidUtf8IsReplacedNotFatal) {
    // The byte 0xff cannot occur in UTF-8; it becomes U+FFFD, written as an ASCII escape like
    // other non-ASCII characters.
    EXPECT_EQ(dumpJSON(ordered_json("a\xff")), "\"a\\ufffd\"");
}

class LockFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    const ordered_json defaults = ordered_json::parse(R"({"rememberMe": false, "env": "production", "n": ["é"]})");
    // Must stay below defaults: members are initialised in the order of declaration, and this one
    // reads the other.
    const std::string defaultsText = dumpJSON(defaults);
};

TEST_F(LockFileTest, ReadJsonFileTable) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        // Either flag lets readJSONFile write the defaults over a file that is missing, empty or
        // not acceptable JSON. With both false the file stays byte for byte as it was, and a
        // missing one stays missing. Content that parses is left alone in every mode, even a bare
        // null, which is a value and not a reason for the defaults.
        bool create, getFilePtr;
        ordered_json value;
        std::optional<std::string> after;  // file content afterwards, nullopt: no file
    } cases[] = {
        {"empty, handle", "", false, true, defaults, defaultsText},
        {"empty, create", "", true, false, defaults, defaultsText},
        {"empty, read only", "", false, false, defaults, ""},
        {"not JSON, create", "this is not JSON, and it is longer than the default text ... " + std::string(200, 'x'),
         true, false, defaults, defaultsText},
        {"not JSON, read only", "{broken", false, false, defaults, "{broken"},
        {"number beyond a double, handle", R"({"rememberMe": false, "n": 1e400})", false, true, defaults,
         defaultsText},
        {"number beyond a double, read only", "[-1e400]", false, false, defaults, "[-1e400]"},
        {"nested too deep, handle", "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}", false,
         true, defaults, defaultsText},
        {"nested too deep, read only", std::string(65, '[') + std::string(65, ']'), false, false, defaults,
         std::string(65, '[') + std::string(65, ']')},
        {"nested as deep as allowed", std::string(64, '[') + std::string(64, ']'), false, false,
         ordered_json::parse(std::string(64, '[') + std::string(64, ']')), std::string(64, '[') + std::string(64, ']')},
        {"brackets inside texts do not nest", "{\"a\": \"" + std::string(100, '[') + "\\\"{\"}", false, false,
         ordered_json{{"a", std::string(100, '[') + "\"{"}}, "{\"a\": \"" + std::string(100, '[') + "\\\"{\"}"},
        {"a NUL after the JSON, handle", std::string("{\"a\": 1}\0junk", 13), false, true, defaults, defaultsText},
        {"a NUL before brackets left open, handle", std::string("{\"a\": 1}\0", 9) + std::string(65, '['), false, true,
         defaults, defaultsText},
        {"a NUL after the JSON, read only", std::string("{\"a\": 1}\0", 9), false, false, defaults,
         std::string("{\"a\": 1}\0", 9)},
        {"JSON object", "{\"a\": 1}\n", false, true, ordered_json::parse("{\"a\": 1}"), "{\"a\": 1}\n"},
        {"JSON scalar", " 42 ", true, false, 42, " 42 "},
        {"JSON null", "null", true, true, nullptr, "null"},
        {"missing, create", std::nullopt, true, false, defaults, defaultsText},
        {"missing, handle", std::nullopt, false, true, defaults, defaultsText},
        {"missing, read only", std::nullopt, false, false, defaults, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string path = tmp / "config.json";
        // The rows share one path, so the file of the row before has to go first.
        std::filesystem::remove(path);
        if (c.content) writeFile(path, *c.content);
        JsonFile r = readJSONFile(path, c.create, defaults, c.getFilePtr);
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.handle != nullptr, c.getFilePtr) << c.name;
        // A handle comes back exactly when it was asked for, and the file is locked as long as it
        // lives.
        if (c.getFilePtr) {
            EXPECT_TRUE(lockedElsewhere(path)) << c.name;
        }
        // Releases the lock before the next check. Rows without a handle must leave no lock behind
        // either.
        r.handle.reset();
        EXPECT_FALSE(pathExists(path) && lockedElsewhere(path)) << c.name;
        if (c.after) {
            EXPECT_EQ(readFile(path), *c.after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
    }
}

TEST_F(LockFileTest, ReadJsonFileWaitsForAnotherProcessesLock) {
    const std::string path = tmp / "config.json";
    writeFile(path, "{}");
    // The child reports only once it has the lock, so the parent's read starts while the file is
    // held and has to wait out the rest of the half second.
    Child holder([&] {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        tellParent("locked");
        usleep(500000);
        // Written while locked: a reader that did not wait sees "{}".
        if (pwrite(fd, "{\"written\": \"under lock\"}", 25, 0) != 25) _exit(90);
        _exit(0);
    });
    ASSERT_EQ(holder.readLine(), "locked");
    JsonFile r = readJSONFile(path, false, defaults, true);
    EXPECT_EQ(r.value, ordered_json::parse(R"({"written": "under lock"})"));
    EXPECT_EQ(holder.finish().status, 0);
}

TEST_F(LockFileTest, NonBlockingOpenOfALockedFileGivesNothing) {
    const std::string path = tmp / "creds";
    writeFile(path, "content");
    // Opened before the descriptors are counted, so that the count changes only if the refused
    // open leaks one.
    auto first = openFileWithExclusiveLock(path, "r+");
    ASSERT_TRUE(first);
    size_t before = openDescriptors();
    EXPECT_EQ(openFileWithExclusiveLock(path, "r"), nullptr);
    EXPECT_EQ(openDescriptors(), before);  // the refused handle was closed
    EXPECT_EQ(readFile(path), "content");

    // "w" empties the file before it asks for the lock.
    EXPECT_EQ(openFileWithExclusiveLock(path, "w"), nullptr);
    EXPECT_EQ(readFile(path), "");

    // Dropping the first handle frees the file, and the same call that was refused now succeeds.
    first.reset();
    EXPECT_NE(openFileWithExclusiveLock(path, "r"), nullptr);
}

TEST_F(LockFileTest, CreateMakesMissingDirectoriesAndAnEmptyFile) {
    const std::string path = tmp / "a/b/c/creds";
    auto h = openFileWithExclusiveLock(path, "r+", true, true);
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_TRUE(lockedElsewhere(path));
    // Close-on-exec keeps a program started later from inheriting the descriptor, and with it the
    // lock.
    EXPECT_TRUE(fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(LockFileTest, TracesAndMessages) {
    const std::string dir = tmp / "new/dir", path = dir + "/config.json", missing = tmp / "missing";
    std::string out = tracesOf([&] {
        // held has to live until the next open of the same path: its lock is what makes that one
        // report "Unable to lock file". The password must show up in the trace as ***, while env
        // is shown as it is.
        auto held = readJSONFile(path, false, ordered_json::object({{"password", "pw"}, {"env", "QA"}}), true);
        openFileWithExclusiveLock(path, "r", false, false);
        openFileWithExclusiveLock(missing, "r");
    });
    const std::string expected[] = {
        "Function entry: filename=" + path + ", mode=r+, block=True\n",
        "Dir path " + dir + " does not exist, creating ...\n",
        "File " + path + " does not exist, creating ...\n",
        "File " + path + " not JSON formatted or is empty.\n",
        "jsonObj = {\"password\":\"***\",\"env\":\"QA\"}\n",
        "Function entry: filename=" + path + ", mode=r, block=False\n",
        "Unable to lock file " + path + "\n",
        "Unable to open file " + missing + " in 'r' mode\n",
    };
    // Each search starts where the last message was found, so the order counts but other lines may
    // stand between. After a miss pos stays put, and the remaining messages are still checked.
    size_t pos = 0;
    for (const auto& message : expected) {
        size_t at = out.find(" >> " + message, pos);
        EXPECT_NE(at, std::string::npos) << message << "\nin:\n" << out;
        if (at != std::string::npos) pos = at;
    }
}

TEST_F(LockFileTest, HandleReadsRewritesAndWrites) {
    const std::string path = tmp / "f";
    writeFile(path, "0123456789");
    auto h = openFileWithExclusiveLock(path, "r+");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->readAll(), "0123456789");
    // Three bytes replace ten: rewrite() has to cut off the old tail, and write() goes on where it
    // ended. readAll() then returns the whole file, wherever the last write stopped.
    h->rewrite("abc");
    h->write("def");
    EXPECT_EQ(h->readAll(), "abcdef");
    h->close();
    EXPECT_FALSE(h->isOpen());
    EXPECT_EQ(readFile(path), "abcdef");
}

// Two files that exist at the same time on one file system differ in this number, so it tells a
// replaced file from one rewritten in place.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

TEST_F(LockFileTest, ReplaceSwapsInANewFileThatStaysLocked) {
    const std::string path = tmp / "config.json";
    writeFile(path, "the old content, longer than the new");
    // A mode other than the 0644 of a newly created file, so that the check below shows the old
    // mode was carried over.
    chmod(path.c_str(), 0640);
    const ino_t before = inodeOf(path);
    auto h = openFileWithExclusiveLock(path, "r+");
    ASSERT_TRUE(h);
    // After this the handle stands for the new file: reading, the lock and close-on-exec are all
    // checked again, since each could be lost with the change of descriptor. The temporary file
    // next to the target must be gone.
    h->replace(path, "new");
    EXPECT_EQ(readFile(path), "new");
    EXPECT_NE(inodeOf(path), before);
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(h->readAll(), "new");
    EXPECT_TRUE(lockedElsewhere(path));
    EXPECT_TRUE(fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".config.json.new"));
    h->close();
    EXPECT_FALSE(lockedElsewhere(path));
}

TEST_F(LockFileTest, AWaiterForTheReplacedFileGetsTheNewOne) {
    const std::string path = tmp / "config.json";
    writeFile(path, R"({"saved": 1})");
    // While the parent waits for the old file, the child puts another in its place. A lock on the
    // old one would then protect nothing, because the path no longer leads to it; the reader has
    // to notice this and wait again for the new file. The child's handle closes at the end of the
    // lambda, which lets the parent in.
    Child holder([&] {
        auto h = openFileWithExclusiveLock(path, "r+");
        tellParent("locked");
        usleep(300000);  // the parent waits for the old file's lock by now
        h->replace(path, R"({"saved": 2})");
        usleep(300000);  // and then for the new one's
    });
    ASSERT_EQ(holder.readLine(), "locked");
    JsonFile r = readJSONFile(path, false, defaults, true);
    EXPECT_EQ(r.value, ordered_json::parse(R"({"saved": 2})"));
    ASSERT_TRUE(r.handle);
    // The left side is the file the path names now, the right side the file behind the locked
    // descriptor.
    EXPECT_EQ(inodeOf(path), [&] {
        struct stat st {};
        fstat(r.handle->fd(), &st);
        return st.st_ino;
    }()) << "the lock held is not the lock of the path's file";
    EXPECT_EQ(holder.finish().status, 0);
}

TEST_F(LockFileTest, AFailedReplaceKeepsTheOldContent) {
    const std::string path = tmp / "creds";
    writeFile(path, "old words\n");
    // A file size limit makes the write fail as a full disk would.
    ChildOutcome r = runInChild([&] {
        auto h = openFileWithExclusiveLock(path, "r+");
        // By default this signal ends the process; ignored, it leaves the write to fail with
        // EFBIG. The limit holds for the whole process and its hard value is lowered too, hence
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            h->replace(path, "a content longer than the limit\n");
        } catch (const Failure& e) {
            tellParent(e.what());
            return;
        }
        tellParent("replaced");
    });
    EXPECT_EQ(r.out, "Cannot write " + path + ": " + std::strerror(EFBIG) + "\n");
    // The old content survives because the failure hits the new file, before anything takes the
    // old one's place; the unfinished file is removed.
    EXPECT_EQ(readFile(path), "old words\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / ".creds.new"));
}

TEST_F(LockFileTest, OpenFailuresGiveNothing) {
    EXPECT_EQ(openFileWithExclusiveLock(tmp / "missing", "r"), nullptr);
    EXPECT_EQ(openFileWithExclusiveLock(tmp / "missing", "r+"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST_F(LockFileTest, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
    const std::string target = tmp / "target";
    writeFile(target, "precious");
    std::filesystem::create_symlink(target, tmp / "symlink");
    // A hard link has no target to follow: it is a regular file with a second name, so it needs
    // another check than the symbolic link.
    std::filesystem::create_hard_link(target, tmp / "hardlink");
    for (std::string name : {"symlink", "hardlink"}) {
        // "w" matters most here, as it empties a file before asking for the lock: a refusal that
        // came after that would already have destroyed the target.
        for (std::string mode : {"r", "r+", "w"}) {
            EXPECT_EQ(openFileWithExclusiveLock(tmp / name, mode, true, true), nullptr) << name << " " << mode;
            // Even with create and a handle asked for, the caller gets the defaults and no handle,
            // and nothing is written.
            JsonFile r = readJSONFile(tmp / name, true, defaults, true);
            EXPECT_EQ(r.value, defaults);
            EXPECT_EQ(r.handle, nullptr);
        }
    }
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST_F(LockFileTest, ADirectoryInTheWayIsTheCallersProblem) {
    // Unlike a refused link or a busy file, which give nullptr, these raise Failure: first a
    // directory stands where the file should be, then a plain file where its directory should be.
    std::filesystem::create_directories(tmp / "dir/config.json");
    EXPECT_THROW(openFileWithExclusiveLock(tmp / "dir/config.json", "r+", true), Failure);
    writeFile(tmp / "plain", "");
    EXPECT_THROW(openFileWithExclusiveLock(tmp / "plain/config.json", "r+", true), Failure);
}

}  // namespace
