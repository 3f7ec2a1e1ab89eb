/*
 * Pins down how a password is cut from text: firstLinePassword returns what stands before the
 * first line feed, keeps blanks, drops a CR only when it directly precedes that line feed, and
 * throws PasswordSourceError when the first line is empty.
 */
#include "client/cli/passwordsource.h"

#include <gtest/gtest.h>

namespace {

TEST(FirstLinePassword, IsTheFirstLineAsTyped) {
    const std::pair<std::string, std::string> cases[] = {
        {"s3cret\n", "s3cret"},
        {"s3cret", "s3cret"},  // echo -n
        {"s3cret\nand a second line\n", "s3cret"},
        {" blanks kept \n", " blanks kept "},
        {"a CR LF line end\r\n", "a CR LF line end"},
        {"a CR only at the end\r", "a CR only at the end\r"},
        {"-dash first\n", "-dash first"},
    };
    for (const auto& [text, password] : cases) EXPECT_EQ(firstLinePassword(text), password) << text;
}

TEST(FirstLinePassword, NoPasswordOnTheFirstLineIsRefused) {
    for (const std::string text : {"", "\n", "\nsecond line\n"})
        EXPECT_THROW(firstLinePassword(text), PasswordSourceError) << text;
}

}  // namespace
