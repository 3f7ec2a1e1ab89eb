// The command table against the option table: every request the command
// line can make is carried out by a handler of its own, except the version,
// which main answers before any session.
#include "client/requests/requests.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(CommandTable, EveryOfferedRequestButTheVersionHasAHandlerOfItsOwn) {
    const std::vector<Request> offered = offeredRequests();
    std::set<RequestHandler> handlers;
    for (const Request request : offered) {
        const RequestHandler handler = handlerOf(request);
        if (request == Request::Version) {
            EXPECT_EQ(handler, nullptr);
            continue;
        }
        EXPECT_NE(handler, nullptr) << static_cast<int>(request);
        EXPECT_TRUE(handlers.insert(handler).second) << static_cast<int>(request) << " shares its handler";
    }
    EXPECT_EQ(handlers.size() + 1, offered.size()) << "the version is one of the offered requests";
    EXPECT_EQ(handlerOf(Request::None), nullptr);
}

}  // namespace
