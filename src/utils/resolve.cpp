/*
 * Resolves host names under a time limit by running the blocking lookup in a detached thread and
 * polling its future. The lookup function sits in an atomic pointer, so it can be swapped for
 * another.
 */
#include "utils/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "utils/clock.h"
#include "utils/interrupt.h"

namespace {

std::atomic<NameLookup> currentLookup{lookUpName};

}  // namespace

Resolution lookUpName(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* found = nullptr;
    Resolution r;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        r.problem = gai_strerror(rc);
        return r;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        inet_ntop(a->ai_family, raw, text, sizeof text);
        bool seen = false;
        // Repeated addresses are dropped while the resolver's order is kept, which decides the
        // address firstIPv4Within returns.
        for (const auto& known : r.addresses) seen = seen || known == text;
        if (!seen) r.addresses.push_back(text);
    }
    freeaddrinfo(found);
    return r;
}

// Hands back the previous lookup so that the caller can restore it; null puts lookUpName back.
NameLookup replaceNameLookup(NameLookup lookup) { return currentLookup.exchange(lookup ? lookup : lookUpName); }

std::vector<std::string> resolveWithin(const std::string& host, int family, int limitMs, std::string& problem) {
    // getaddrinfo has no time limit of its own: it runs in a thread of its
    // own, which is left behind when the resolver does not answer in time.
    const NameLookup lookup = currentLookup.load();
    // The thread shares ownership of the task, and the task holds copies of its inputs, so an
    // abandoned lookup can finish after this function has returned.
    auto task = std::make_shared<std::packaged_task<Resolution()>>([lookup, host, family] { return lookup(host, family); });
    std::future<Resolution> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    // The limit is checked after each 100 ms slice, before that slice is counted: with limitMs 200
    // the wait ends after about 300 ms.
    for (int waited = 0; result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; waited += 100) {
        checkInterrupt();
        if (waited >= limitMs) {
            problem = "no answer from the name resolver within " + limitText(limitMs);
            return {};
        }
    }
    Resolution r = result.get();
    problem = r.problem;
    return r.addresses;
}

std::string firstIPv4Within(const std::string& host, int limitMs, std::string& problem) {
    in_addr literal{};
    // A literal address needs no thread and leaves problem untouched.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
    const std::vector<std::string> addresses = resolveWithin(host, AF_INET, limitMs, problem);
    return addresses.empty() ? "" : addresses.front();
}
