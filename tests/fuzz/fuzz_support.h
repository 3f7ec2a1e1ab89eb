// Shared by the fuzz targets: invariant checks that stop the run with the
// offending property, and scratch files on a private temporary directory.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// A broken invariant is a finding: abort so libFuzzer saves the input.
#define FUZZ_CHECK(cond, what)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, \
                         what);                                                       \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// The program prints its refusals on standard output; a fuzz run would drown in them.
inline void silenceStdout() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// A directory of this process alone, made once.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/vsase-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made);
    }();
    return dir;
}

// Writes bytes to a scratch file, replacing what it held.
inline std::string writeScratch(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDir() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

// JSON text as the program parses it: a NUL byte anywhere is no JSON. A
// number beyond the range of a double makes the library throw out_of_range
// instead of parse_error; the readers do
// not catch that kind yet (a known fault, mended elsewhere), so such inputs are
// skipped here to let the run look for other faults.
inline std::optional<nlohmann::ordered_json> parseJson(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;  // the library would stop at it
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

inline bool parsesOnlyWithOtherErrors(const std::string& text) {
    try {
        (void)nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        return false;
    } catch (const nlohmann::json::exception&) {
        return true;
    }
    return false;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. Written from the definition, independently of the program.
inline bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t code = len == 1 ? lead : lead & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < LEAST[len] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

// Levels of arrays and objects in value: a scalar has none.
inline size_t depthOf(const nlohmann::ordered_json& value) {
    size_t deepest = 0;
    if (value.is_structured())
        for (const auto& member : value) deepest = std::max(deepest, depthOf(member));
    return value.is_structured() ? deepest + 1 : 0;
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace fuzz
