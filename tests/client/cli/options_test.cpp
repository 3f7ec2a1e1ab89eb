/*
 * Runs command lines through parseArgs and checks what it returns: filled Args, or exitNow with
 * status 2 for an error and 0 for help. Where the result alone matters, the arguments go through
 * parse(), which adds the program name and swallows the output. Tests that look at usage, error or
 * help text call parseArgs directly under a capture of their own, because GoogleTest allows one
 * capture per stream at a time.
 */
#include <gtest/gtest.h>

#include "client/cli/options.h"

namespace {

// Must not be called while a test has its own capture open: a second capturer for the same stream
// makes GoogleTest abort. Both captures are ended before the return, so calls can follow each
// other freely.
ParseResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vorlan-sase");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ParseResult r = parseArgs("vorlan-sase", args);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

struct ErrorCase {
    std::vector<std::string> args;
    const char* why;
};

// Three rules stand behind many of the rows. An argument that looks like an option is not taken as
// a value, so in "-t -s" the target is missing. What follows "--" is an operand, and operands are
// refused, even an empty one. And arguments are read from left to right, so the clash in "-c -s
// -h" is met before the help.
TEST(OptionsTest, ParserErrorsEndWithStatusTwo) {
    const ErrorCase cases[] = {
        {{}, "no request"},
        {{"-c", "-s"}, "two requests"},
        {{"--connect", "--status"}, "two long requests"},
        {{"-c", "--bogus"}, "unknown option"},
        {{"-s", "--c"}, "ambiguous prefix (--connect, --clear)"},
        {{"-c", "-e", "staging"}, "env outside its list"},
        {{"-c", "--logging=x"}, "logging outside its list"},
        {{"-c", "-y", "soon"}, "delay not an integer"},
        {{"-c", "-y", "5s"}, "delay with trailing text"},
        {{"-c", "-u"}, "missing value"},
        {{"-c", "extra"}, "stray operand"},
        {{"-d", "-t", "-s"}, "an option taken as the target"},
        {{"-c", "-u", "-s"}, "an option taken as the user name"},
        {{"-c", "--target", "-s"}, "an option taken as the long target"},
        {{"-c", "-p", "--remember"}, "a long option taken as the password"},
        {{"-c", "-p", "--"}, "the end-of-options mark taken as the password"},
        {{"-c", "-y", "-k"}, "an option taken as the delay"},
        {{"-c", "-e", "-s"}, "an option taken as the environment"},
        {{"-c", "-s", "-h"}, "an error before the help"},
        {{"-c", "-j"}, "json with a request that has no JSON form"},
        {{"-d", "--json"}, "json with disconnect"},
        {{"-j"}, "json without a request"},
        {{"-n", "-s"}, "check is a request of its own"},
        {{"-s", "-w"}, "watch with status"},
        {{"-d", "--watch"}, "watch with disconnect"},
        {{"-w"}, "watch without a request"},
        {{"-s", "--", "x"}, "an operand after the end-of-options mark"},
        {{"--", ""}, "an empty operand after the end-of-options mark"},
        {{"-d", "--", "-s"}, "an option after the end-of-options mark is an operand"},
        {{"-c", "x", "--", "y"}, "operands before and after the end-of-options mark"},
        {{"-s", "--", "--"}, "the end-of-options mark after itself"},
    };
    // The reason serves as the row's label in a failure message; the parser's own wording is not
    // compared here.
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        EXPECT_TRUE(r.exitNow) << c.why;
        EXPECT_EQ(r.exitStatus, 2) << c.why;
    }
}

TEST(OptionsTest, ErrorGoesToStderrWithUsage) {
    testing::internal::CaptureStderr();
    parseArgs("vorlan-sase", {"vorlan-sase", "-c", "-d"});
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the very start only, so the usage line has to come first
    // and the error after it.
    EXPECT_EQ(err.rfind("usage: vorlan-sase [-h] (-c | -d | -s | -a | -v | -n)", 0), 0u) << err;
    // The option read second is the one refused, and it is named in both its forms.
    EXPECT_NE(err.find("vorlan-sase: error: argument -d/--disconnect: not allowed with argument -c/--connect"),
              std::string::npos)
        << err;
}

TEST(OptionsTest, PrefixesEqualsFormsAndHiddenOptions) {
    // Mixes the ways to give an option: a shortened name (--conn, --del), a value after "=" or as
    // the next argument, and short forms. "x y" is a single argument and has to keep its space.
    ParseResult r = parse({"--conn", "--user=Bob", "--pass", "x y", "--env=QA", "-l", "f", "--del", "7", "-k",
                           "--gate", "gw.example:443", "-o", "stun.example:8743", "-t", "SN1", "-r"});
    ASSERT_FALSE(r.exitNow);
    const Args& a = r.args;
    EXPECT_TRUE(a.connect);
    EXPECT_EQ(a.username, "Bob");
    EXPECT_EQ(a.password, "x y");
    EXPECT_EQ(a.env, "QA");
    EXPECT_EQ(a.logging, "f");
    // Held as a number, not as the text "7".
    EXPECT_EQ(a.delay, 7);
    EXPECT_TRUE(a.skip);
    EXPECT_TRUE(a.remember);
    EXPECT_EQ(a.gateway, "gw.example:443");
    EXPECT_EQ(a.trelvpnserver, "stun.example:8743");
    EXPECT_EQ(a.target, "SN1");
}

struct ValueCase {
    std::vector<std::string> args;
    // A pointer to a member lets one table check different string fields; r.args.*c.field reads
    // the one that the row names.
    std::string Args::*field;
    const char* value;
};

// Values that begin with a dash: attached to their option, or a negative number.
TEST(OptionsTest, DashValuesOnlyAttachedOrNumeric) {
    // Counterpart of the error rows above: "-p --remember" fails, but a value joined to its option
    // cannot be mistaken for one. Standing apart, "-5", "-0.5" and "-.5" pass as negative numbers
    // and a lone "-" as a plain value.
    const ValueCase cases[] = {
        {{"-c", "--password=-secret"}, &Args::password, "-secret"},
        {{"-c", "-p-secret"}, &Args::password, "-secret"},
        {{"-c", "--pass=--"}, &Args::password, "--"},
        {{"-c", "-p", "-5"}, &Args::password, "-5"},
        {{"-c", "-p", "-0.5"}, &Args::password, "-0.5"},
        {{"-c", "-p", "-.5"}, &Args::password, "-.5"},
        {{"-c", "-p", "-"}, &Args::password, "-"},
        {{"-c", "-t", "-1"}, &Args::target, "-1"},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        ASSERT_FALSE(r.exitNow) << c.args[1];
        EXPECT_EQ(r.args.*c.field, c.value) << c.args[1];
    }
    // The delay is no string and so does not fit the table. The parser takes a negative one as it
    // is.
    ParseResult r = parse({"-c", "-y", "-3"});
    ASSERT_FALSE(r.exitNow);
    EXPECT_EQ(r.args.delay, -3);
}

// Help ends the parse when it is read: later errors are never looked at.
TEST(OptionsTest, HelpActsWhenRead) {
    // The same arguments in another order end differently: "-h -c -s" is help with status 0, while
    // "-c -s -h" is an error with status 2. In "-c --help -u" the missing value of -u is never
    // reached.
    const std::vector<std::string> cases[] = {
        {"-h", "-c", "-s"}, {"-h", "--bogus"}, {"-c", "--help", "-u"}, {"-h", "-e", "staging"}, {"-h"},
        {"--he", "-y", "x"},
    };
    for (const auto& args : cases) {
        ParseResult r = parse(args);
        EXPECT_TRUE(r.exitNow) << args[0];
        // Several rows begin with "-h", so the number of arguments helps to tell them apart.
        EXPECT_EQ(r.exitStatus, 0) << args[0] << " " << args.size();
    }
}

TEST(OptionsTest, PasswordHelpSaysHowToGiveADashValue) {
    testing::internal::CaptureStdout();
    parseArgs("vorlan-sase", {"vorlan-sase", "-h"});
    std::string out = testing::internal::GetCapturedStdout();
    // The help has to show the two attached forms, since a separate "-secret" would be read as an
    // option.
    EXPECT_NE(out.find("--password=-secret or -p-secret"), std::string::npos) << out;
}

TEST(OptionsTest, JsonGoesWithStatusAndCheck) {
    for (const auto& request : {"-s", "--status", "-n", "--check"}) {
        ParseResult r = parse({request, "-j"});
        ASSERT_FALSE(r.exitNow) << request;
        EXPECT_TRUE(r.args.json) << request;
        // Covers both requests with one line: -s sets status, -n sets check.
        EXPECT_TRUE(r.args.status || r.args.check) << request;
    }
    testing::internal::CaptureStderr();
    // Here --json comes before the request it clashes with, and the message still blames -j rather
    // than -c. So the pairing cannot be judged at the moment -j is read.
    parseArgs("vorlan-sase", {"vorlan-sase", "--json", "-c"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vorlan-sase: error: argument -j/--json: not allowed with argument -c/--connect"),
              std::string::npos)
        << err;
}

TEST(OptionsTest, WatchGoesWithConnectOnly) {
    // The last one is a shortened name, which has to stay unambiguous when options are added.
    for (const auto& watch : {"-w", "--watch", "--wat"}) {
        ParseResult r = parse({"-c", watch});
        ASSERT_FALSE(r.exitNow) << watch;
        EXPECT_TRUE(r.args.watch && r.args.connect) << watch;
    }
    testing::internal::CaptureStderr();
    // As with JSON, the watch option is the one blamed although the request comes after it.
    parseArgs("vorlan-sase", {"vorlan-sase", "-w", "-s"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vorlan-sase: error: argument -w/--watch: not allowed with argument -s/--status"),
              std::string::npos)
        << err;
}

// The password from a file or standard input, for the account -u names.
TEST(OptionsTest, ReadPasswordGoesWithConnectAndAUserNameButNotWithAPassword) {
    // The accepted rows cover a lone "-" as the value, the form with "=" and the shortened --read.
    // The refused ones lack a user name, give a password as well, or belong to another request.
    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"-c", "-u", "bob", "-f", "-"}, nullptr},
        {{"-c", "-u", "bob", "--read-password=/home/bob/pw"}, nullptr},
        {{"-c", "-u", "bob", "--read", "pw"}, nullptr},
        {{"-c", "-f", "-"}, "argument -f/--read-password: needs argument -u/--username"},
        {{"-c", "-u", "bob", "-p", "x", "-f", "-"},
         "argument -f/--read-password: not allowed with argument -p/--password"},
        {{"-s", "-f", "-"}, "argument -f/--read-password: not allowed with argument -s/--status"},
        {{"-d", "-u", "bob", "-f", "pw"}, "argument -f/--read-password: not allowed with argument -d/--disconnect"},
    };
    for (const auto& c : cases) {
        // A copy, because the rows are const and the program name has to go in front.
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "vorlan-sase");
        testing::internal::CaptureStderr();
        ParseResult r = parseArgs("vorlan-sase", argv);
        const std::string err = testing::internal::GetCapturedStderr();
        // An accepted row has no message to look for, so it checks the parsed values and goes on
        // to the next row.
        if (!c.error) {
            ASSERT_FALSE(r.exitNow) << err;
            EXPECT_EQ(r.args.username, "bob");
            EXPECT_FALSE(r.args.readPassword.empty());
            continue;
        }
        EXPECT_EQ(r.exitStatus, 2) << c.error;
        // The newline at the end pins the whole message: further text after it would fail the row.
        EXPECT_NE(err.find(std::string("vorlan-sase: error: ") + c.error + "\n"), std::string::npos) << err;
    }
    // "--pass" stays the password's unambiguous prefix.
    EXPECT_EQ(parse({"-c", "--pass", "x"}).args.password, "x");
}

TEST(OptionsTest, BatchGoesWithEveryRequest) {
    for (const auto& request : {"-c", "-d", "-s", "-a", "-n"}) {
        ParseResult r = parse({request, "--batch"});
        ASSERT_FALSE(r.exitNow) << request;
        EXPECT_TRUE(r.args.batch) << request;
        // The same request without the option shows that batch is off by default and that nothing
        // carries over from the parse before.
        EXPECT_FALSE(parse({request}).args.batch) << request;
    }
}

TEST(OptionsTest, HelpShowsEveryOptionAUserMayGive) {
    testing::internal::CaptureStdout();
    ParseResult r = parseArgs("vorlan-sase", {"vorlan-sase", "--help"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.exitNow);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(out.find("Command line interface to establish TrelVPN session to a Vorlan Core device"),
              std::string::npos);
    // Both forms carry the placeholder for the value, and the whole entry has to stand on one line
    // to be found.
    EXPECT_NE(out.find("-o TRELVPNSERVER, --trelvpnserver TRELVPNSERVER"), std::string::npos);
    EXPECT_NE(out.find("serial number of the target Vorlan Core device"), std::string::npos);
    // Each text is looked for by itself, so the order in the help is free. A new option is covered
    // only once it is added to this list.
    for (const char* shown : {"-c, --connect", "-d, --disconnect", "-s, --status", "-a, --clear", "-v, --version",
                              "-n, --check", "-j, --json", "-w, --watch", "--username USERNAME",
                              "--password PASSWORD", "--target TARGET", "-r, --remember", "--gateway GATEWAY",
                              "--trelvpnserver TRELVPNSERVER", "--logging [c(onsole) | f(ile)]",
                              "--env [production | QA | development]", "-y DELAY, --delay DELAY", "-k, --skip",
                              "-b, --batch", "-f FILE, --read-password FILE"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown;
}

TEST(OptionsTest, TraceRecordMasksPassword) {
    ParseResult r = parse({"-c", "-u", "bob", "-p", "hunter2"});
    // Searches the complete record, so the password would be found under any key, not just its
    // own.
    std::string dumped = r.args.toJson().dump();
    EXPECT_EQ(dumped.find("hunter2"), std::string::npos);
    // dump() without an indent puts no space after the colon, and the search text relies on that.
    EXPECT_NE(dumped.find("\"password\":\"***\""), std::string::npos);
    EXPECT_NE(dumped.find("\"username\":\"bob\""), std::string::npos);
}

}  // namespace

namespace {

// misplaced says whether the error line is expected, not whether the parse fails: the parse
// succeeds for all rows.
struct LoginOptionCase {
    std::vector<std::string> args;
    bool misplaced;
};

}  // namespace

// The options of the login go with a connect only; the others are named
// together in one line, which main prints under the usage line.
TEST(OptionsTest, LoginOptionsOnlyWithConnect) {
    // The text is the same whichever of the four options was given: "-d -r" names the user name,
    // the password and the target too.
    const std::string LINE =
        "vorlan-sase: error: arguments -u/--username or -p/--password or -t/--target or -r/--remember only "
        "allowed with argument -c/--connect";
    // The last row shows that --gateway is no login option: it may stand beside a status request.
    const LoginOptionCase cases[] = {
        {{"-c", "-u", "alice", "-p", "x", "-t", "SN1", "-r"}, false},
        {{"-s", "-u", "alice"}, true},
        {{"-d", "-r"}, true},
        {{"-n", "-t", "SN1"}, true},
        {{"-a", "--password=x"}, true},
        {{"-v", "-r"}, true},
        {{"-s", "-u", ""}, false},  // an empty value gives nothing
        {{"-s", "-g", "gw:443"}, false},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c.args);
        // parseArgs lets these combinations through; the check is a second step on the parsed
        // Args, so a caller has to make it.
        ASSERT_FALSE(r.exitNow) << testing::PrintToString(c.args);
        // An empty result means that nothing is misplaced.
        EXPECT_EQ(loginOptionsWithoutConnect("vorlan-sase", r.args), c.misplaced ? LINE : "")
            << testing::PrintToString(c.args);
    }
}

// Each request option chooses its own request; the version too, which main
// answers before any session.
TEST(OptionsTest, EachRequestChoosesItsRequest) {
    const std::pair<const char*, Request> cases[] = {
        {"-c", Request::Connect}, {"-d", Request::Disconnect}, {"-s", Request::Status},
        {"-a", Request::Clear},   {"-n", Request::Check},      {"-v", Request::Version},
    };
    // A fresh parse for each option, so no request can be left over from the one before. -v is
    // answered through its request value like the others.
    for (const auto& [option, request] : cases) EXPECT_EQ(parse({option}).args.request, request) << option;
    // Compares two parsed requests with each other, so the test does not rest on the names in the
    // table alone.
    EXPECT_NE(parse({"-s"}).args.request, parse({"-d"}).args.request);
}
