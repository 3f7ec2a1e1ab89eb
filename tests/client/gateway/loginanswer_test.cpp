// The text rules of the login dialogue: the host and port values of a private cloud.
#include <gtest/gtest.h>

#include "client/gateway/loginanswer.h"
#include "utils/failure.h"

TEST(PortNumber, AcceptsWholeNumbersInRange) {
    // Leading zeros don't make the number octal: 00080 is 80.
    const std::pair<std::string, int> cases[] = {
        {"8743", 8743}, {" 443 ", 443}, {"+1", 1}, {"65535", 65535}, {"00080", 80}};
    for (const auto& [text, port] : cases) EXPECT_EQ(portNumber(text, "port"), port) << text;
}

TEST(PortNumber, RefusesEverythingElse) {
    // 0 and 65536 lie just outside the accepted range, and 99999999999 does not fit an int, yet it
    // must fail with the same Failure as the others.
    for (const std::string text : {"", " ", "stun", "0", "65536", "-1", "12a", "1 2", "99999999999", "8743.0"})
        EXPECT_THROW(portNumber(text, "port"), Failure) << text;
}

TEST(SplitHostPort, NeedsExactlyTwoParts) {
    EXPECT_EQ(splitHostPort("gw.example:443", "-g"), std::make_pair(std::string("gw.example"), std::string("443")));
    // An empty host passes, since only the number of parts counts here; the bracketed address
    // fails because of its own colons.
    EXPECT_EQ(splitHostPort(":443", "-g"), std::make_pair(std::string(""), std::string("443")));
    for (const std::string value : {"gw.example", "gw.example:443:1", "[::1]:443", ""})
        EXPECT_THROW(splitHostPort(value, "-g"), Failure) << value;
}
