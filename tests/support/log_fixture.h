// The log tests' common ground: a home laid out as the program lays it out,
// and a logger set up afresh in a child process for each case.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/files.h"
#include "utils/console.h"
#include "utils/failure.h"
#include "utils/log.h"
#include "utils/user.h"

namespace logfixture {

using testsupport::runInChild;
using testsupport::TempDir;

constexpr int SETUP_FAILED = 3;

struct Layout {
    std::string home, cache, log, logFile;
    explicit Layout(const std::string& root)
        : home(root + "/home"),
          cache(home + "/.cache/vorlan-sase/"),
          log(cache + "log/"),
          logFile(log + "vorlan-sase.log") {}
};

inline void pointGlobalsAt(const Layout& layout, const std::string& user) {
    USER = user;
    USER_HOME = layout.home;
    CONFIG_PATH = layout.home + "/.config/vorlan-sase/";
    CACHE_PATH = layout.cache;
    LOG_PATH = layout.log;
}

// The first-use setup runs once per process, so every case gets its own child.
inline testsupport::ChildOutcome withLogger(const Layout& layout, const std::string& user, const std::function<void()>& body) {
    return runInChild([&] {
        pointGlobalsAt(layout, user);
        try {
            trelLogger logger;
        } catch (const Failure& failure) {
            print(failure.what());
            return SETUP_FAILED;
        }
        body();
        return 0;
    });
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the log setup hands files over and needs root";
        umask(022);
        layout = std::make_unique<Layout>(dir.path());
        mkdir(layout->home.c_str(), 0755);
    }
    TempDir dir;
    std::unique_ptr<Layout> layout;
};

}  // namespace logfixture
