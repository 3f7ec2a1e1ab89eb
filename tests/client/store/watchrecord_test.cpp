#include <gtest/gtest.h>

#include <regex>

#include "client/store/watchrecord.h"

namespace {

TEST(WatchRecordTest, StatusJsonHasItsFourMembers) {
    WatchState s{4242, "repairing", 3, std::time_t{1797370217}};
    const auto j = watchStateJson(s);
    ASSERT_EQ(j.size(), 4u);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "pid");
    EXPECT_TRUE(it->is_number_integer());
    EXPECT_EQ((++it).key(), "state");
    EXPECT_EQ((++it).key(), "repairs");
    EXPECT_TRUE(it->is_number_integer());
    EXPECT_EQ((++it).key(), "lastRepair");
    EXPECT_TRUE(std::regex_match(it->get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << *it;
    EXPECT_TRUE(watchStateJson(WatchState{1, "up", 0, std::nullopt})["lastRepair"].is_null());
}

TEST(WatchRecordTest, PublishedStateReadBack) {
    const WatchState s{77, "up", 2, std::time_t{1797370217}};
    const auto back = parseWatchState(watchStateText(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 77);
    EXPECT_EQ(back->state, "up");
    EXPECT_EQ(back->repairs, 2);
    EXPECT_EQ(back->lastRepair, s.lastRepair);
    for (const char* bad : {"", "[]", R"({"pid":0,"state":"up","repairs":0})",
                            R"({"pid":5,"state":"asleep","repairs":0})", R"({"pid":5,"state":"up"})",
                            R"({"pid":"5","state":"up","repairs":0})"})
        EXPECT_FALSE(parseWatchState(bad)) << bad;
}

TEST(WatchRecordTest, StatusLineSaysStateRepairsAndLastRepair) {
    EXPECT_EQ(watchStatusLine({12, "up", 0, std::nullopt}), "Watched by process 12: up, 0 repairs");
    EXPECT_EQ(watchStatusLine({12, "repairing", 1, std::nullopt}), "Watched by process 12: being repaired, 1 repair");
    EXPECT_EQ(watchStatusLine({12, "up", 2, std::time_t{0}}).rfind("Watched by process 12: up, 2 repairs, the last at 19", 0),
              0u);
}

}  // namespace
