// The command line: argv is the input split at its NUL bytes. Every argv
// ends the parser with status 0 or 2 or gives one request, and the same
// argv is parsed the same way twice.
#include <sanitizer/common_interface_defs.h>

#include <cstdint>

#include "client/cli/options.h"
#include "fuzz_support.h"

namespace {

int realStderr = -1;

std::vector<std::string> argvOf(const std::string& bytes) {
    std::vector<std::string> argv{"vorlan-sase"};
    size_t start = 0;
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
        argv.push_back(bytes.substr(start, nul - start));
    if (start < bytes.size()) argv.push_back(bytes.substr(start));
    return argv;
}

// The parser's usage and help go to the null device, its result comes back.
ParseResult parseQuietly(const std::vector<std::string>& argv) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // standard output is the null device already
    ParseResult r = parseArgs("vorlan-sase", argv);
    ::dup2(realStderr, STDERR_FILENO);
    return r;
}

// The request the flags of a record name; None unless exactly one is set.
Request flaggedRequest(const Args& a) {
    if (a.connect + a.disconnect + a.status + a.clear + a.version + a.check != 1) return Request::None;
    return a.connect ? Request::Connect
           : a.disconnect ? Request::Disconnect
           : a.status ? Request::Status
           : a.clear ? Request::Clear
           : a.version ? Request::Version
                       : Request::Check;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    realStderr = ::dup(STDERR_FILENO);
    // A sanitizer's report must reach the real error stream, also mid-parse.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> argv = argvOf(std::string(reinterpret_cast<const char*>(data), size));
    const ParseResult first = parseQuietly(argv);
    const ParseResult second = parseQuietly(argv);
    if (first.exitNow) {
        FUZZ_CHECK(first.exitStatus == 0 || first.exitStatus == 2, "the parser ended with a status but 0 and 2");
    } else {
        FUZZ_CHECK(first.args.request != Request::None && flaggedRequest(first.args) == first.args.request,
                   "a parsed command line without exactly one request");
        FUZZ_CHECK(!first.args.json || first.args.status || first.args.check, "--json accepted without -s or -n");
    }
    FUZZ_CHECK(first.exitNow == second.exitNow && first.exitStatus == second.exitStatus,
               "the same argv ended the parser differently");
    FUZZ_CHECK(first.args.toJson() == second.args.toJson() && first.args.password == second.args.password &&
                   first.args.request == second.args.request,
               "the same argv was parsed into different options");
    return 0;
}
