// The gateway's tunnel parameters: whatever passes the checks renders a
// profile whose directive lines are exactly the template's, for any values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <sstream>
#include <vector>

#include "client/tunnel/ovpn_template.h"
#include "client/tunnel/profile.h"
#include "fuzz_support.h"
#include "support/tunnel_parameters.h"
#include "utils/failure.h"

using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Lines of an inline block up to its closing tag. Text around the PEM blocks
// (comments, "subject=" lines) may stand there, but nothing OpenVPN could
// read as a tag: no line whose first non-blank character is "<", no "<" in a
// line longer than the 255 bytes OpenVPN reads at a time, no NUL, no bare CR.
size_t skipBlock(const std::vector<std::string>& out, size_t at, const std::string& close) {
    for (; at < out.size() && out[at] != close; ++at) {
        const std::string& line = out[at];
        const size_t first = line.find_first_not_of(" \t");
        FUZZ_CHECK(first == std::string::npos || line[first] != '<', "a line in an inline block could be a tag");
        FUZZ_CHECK(line.size() <= 255 || line.find('<') == std::string::npos,
                   "a long line in an inline block holds a '<'");
        FUZZ_CHECK(line.find('\0') == std::string::npos, "an inline block holds a NUL");
        const size_t cr = line.find('\r');
        FUZZ_CHECK(cr == std::string::npos || cr + 1 == line.size(), "an inline block holds a bare carriage return");
    }
    FUZZ_CHECK(at < out.size(), "an inline block is not closed");
    return at + 1;
}

// Walks the template and the profile side by side.
void checkAgainstTemplate(const std::string& profile) {
    const auto tpl = splitLines(OVPN_TEMPLATE);
    const auto out = splitLines(profile);
    size_t o = 0;
    for (size_t t = 0; t < tpl.size(); ++t) {
        FUZZ_CHECK(o < out.size(), "the profile is shorter than the template");
        const std::string& want = tpl[t];
        if (want == "$CACertificate") {
            o = skipBlock(out, o, "</ca>");
            ++t;  // the template's own "</ca>" line was consumed with the block
            continue;
        }
        if (want == "$udpNotify") {
            FUZZ_CHECK(out[o].empty() || out[o] == "explicit-exit-notify 2", "unexpected exit-notify line");
            ++o;
            continue;
        }
        if (want == "$tlsCrypt") {
            if (out[o] == "<tls-crypt>") o = skipBlock(out, o + 1, "</tls-crypt>");
            else FUZZ_CHECK(out[o++].empty(), "unexpected text where the tls-crypt block may stand");
            continue;
        }
        const std::string& line = out[o++];
        for (unsigned char c : line) FUZZ_CHECK(c >= ' ' && c != 0x7f, "a control byte in a directive line");
        const auto w = words(want), got = words(line);
        FUZZ_CHECK(w.size() == got.size(), "a directive line with another number of words");
        if (!w.empty()) FUZZ_CHECK(w[0] == got[0], "a directive the template does not have");
    }
    FUZZ_CHECK(o == out.size(), "lines after the template's end");
}

json fromParts(FuzzedDataProvider& in) {
    json cfg = testsupport::goodTunnelParameters();
    static const char* const MEMBERS[] = {"Protocol", "Hostname", "Port", "renegSec", "CACertificate", "tlsCrypt"};
    for (int changes = in.ConsumeIntegralInRange<int>(1, 3); changes > 0; --changes) {
        const char* member = MEMBERS[in.ConsumeIntegralInRange<size_t>(0, 5)];
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: cfg[member] = in.ConsumeRandomLengthString(512); break;
            case 1: cfg[member] = in.ConsumeIntegral<long long>(); break;
            case 2: cfg[member] = in.ConsumeIntegral<unsigned long long>(); break;
            default: cfg[member] = in.ConsumeFloatingPoint<double>(); break;
        }
    }
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    json cfg;
    if (in.ConsumeBool()) {
        auto parsed = fuzz::parseJson(in.ConsumeRemainingBytesAsString());
        if (!parsed) return 0;
        cfg = *parsed;
    } else {
        cfg = fromParts(in);
    }
    std::string problem;
    try {
        problem = tunnelConfigProblem(cfg);
    } catch (const Failure&) {
        return 0;
    }
    if (!problem.empty()) return 0;
    checkAgainstTemplate(renderProfile(cfg, testsupport::profileFacts()));
    return 0;
}
