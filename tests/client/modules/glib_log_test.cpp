// GLib's and libnice's messages, routed by the ICE module into the program's
// root logger.
#include <glib.h>
#include <gtest/gtest.h>

#include <regex>

#include "client/traversal/ice.h"
#include "support/log_fixture.h"

namespace {

using namespace logfixture;
using testsupport::readFile;

TEST_F(LogTest, GLibMessagesReachTheRootLoggerUnderTheirDomain) {
    auto outcome = withLogger(*layout, "root", [] {
        routeGLibLogging();
        trelLogger::levelSwitch("f");
        // g_log passes no source position, so the log line shows the domain in place of the file,
        // 0 as the line and g_log as the function.
        g_log("libnice", G_LOG_LEVEL_DEBUG, "agent %d ready", 1);
        g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "socket trouble");
        g_log("other-domain", G_LOG_LEVEL_MESSAGE, "through the default handler");
        // The structured call brings its own position, and the path is cut to usage.c. MESSAGE
        // must be the last key, because GLib takes what follows it as the format and its
        // arguments.
        g_log_structured("libnice-stun", G_LOG_LEVEL_WARNING, "CODE_FILE", "/src/stun/usage.c", "CODE_LINE", "77",
                         "CODE_FUNC", "stun_check", "MESSAGE", "%s", "structured line");
    });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::string file = readFile(layout->logFile);
    // Matches the end of the level bracket and the process number, as in
    // "[libnice:DEBUG][4711:libnice:0] g_log() >> agent 1 ready". The patterns below also fix the
    // level names: CRITICAL is logged as ERROR and MESSAGE as INFO.
    const std::string pid = R"(\]\[\d+:)";
    for (const std::string& expected :
         {R"(\[libnice:DEBUG)" + pid + R"(libnice:0\] g_log\(\) >> agent 1 ready)",
          R"(\[GLib-GIO:ERROR)" + pid + R"(GLib-GIO:0\] g_log\(\) >> socket trouble)",
          R"(\[other-domain:INFO)" + pid + R"(other-domain:0\] g_log\(\) >> through the default handler)",
          R"(\[libnice-stun:WARNING)" + pid + R"(usage\.c:77\] stun_check\(\) >> structured line)"}) {
        EXPECT_TRUE(std::regex_search(file, std::regex(expected))) << expected << "\n" << file;
    }
}


TEST_F(LogTest, StunKeysAndPasswordsInLibraryLinesAreMasked) {
    auto outcome = withLogger(*layout, "root", [] {
        routeGLibLogging();
        trelLogger::levelSwitch("f");
        g_log("libnice-stun", G_LOG_LEVEL_DEBUG, "Found valid username, returning password: 'oCIStyC0IWwE'");
        g_log("libnice-stun", G_LOG_LEVEL_DEBUG, "  key     : 0x514c6f77477346");
    });
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::string file = readFile(layout->logFile);
    // The absence of the secrets proves little alone, since a line that was never logged would
    // pass too. The last two checks therefore want the surrounding text with the mask in it.
    EXPECT_EQ(file.find("oCIStyC0IWwE"), std::string::npos) << file;
    EXPECT_EQ(file.find("514c6f77477346"), std::string::npos) << file;
    EXPECT_NE(file.find("returning password: '***'"), std::string::npos) << file;
    EXPECT_NE(file.find("key     : ***"), std::string::npos) << file;
}

}  // namespace
