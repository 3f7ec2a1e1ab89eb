/*
 * Keeps a TURN allocation alive over an existing UDP socket and carries datagrams through it. A
 * round is a chain of requests, Refresh and then Bind or Permit: start() sends one, onAnswer()
 * matches the reply and finish() starts the next or sets the time of the next round. takeOver()
 * and release() run their own loop in wait(); between them the owner's loop must feed fromRelay()
 * and onTimer(). takenOver_ decides whether a failure ends the attempt or is retried, and whether
 * datagrams from the peer are let through.
 */
#include "client/relay/relaychannel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/clock.h"
#include "utils/interrupt.h"

namespace {

// The lifetime asked for the allocation; a failed round is tried again this soon.
constexpr unsigned LIFETIME = 600;
constexpr long long RETRY_ROUND_MS = 15 * 1000;
// A request is sent again after 0.5, 1.5, 3.5 and 7.5 s and given up at 10 s.
constexpr int RETRANSMIT_MS[] = {0, 500, 1500, 3500, 7500};
constexpr long long REQUEST_LIMIT_MS = 10 * 1000;
// libnice numbers its channels from the first one up, one for each address
// it sent to: a channel that is taken, or a peer bound to another channel,
// is refused with 400, and the next number is tried.
constexpr uint16_t CHANNELS_TRIED = 16;
constexpr size_t DATAGRAM_LIMIT = 65536;

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

RelayChannel::RelayChannel(int socket, const sockaddr_in& relay, const TurnPeer& peer,
                           const RelayCredentials& credentials, std::function<void(const std::string&)> note,
                           Timing timing)
    : fd_(socket), relay_(relay), peer_(peer), credentials_(credentials), note_(std::move(note)), timing_(timing) {
    out_.reserve(DATAGRAM_LIMIT);
}

// Refresh and Release share one method, because a deletion is a refresh that asks for a lifetime
// of 0.
uint16_t RelayChannel::methodOf(Step step) {
    switch (step) {
        case Step::Bind:
            return TURN_CHANNEL_BIND;
        case Step::Permit:
            return TURN_CREATE_PERMISSION;
        case Step::Refresh:
        case Step::Release:
            break;
    }
    return TURN_REFRESH;
}

const char* RelayChannel::nameOf(Step step) {
    switch (step) {
        case Step::Refresh:
            return "refresh";
        case Step::Bind:
            return "channel bind";
        case Step::Permit:
            return "permission";
        case Step::Release:
            break;
    }
    return "deletion";
}

std::vector<uint8_t> RelayChannel::build(Step step, const TurnTransaction& id) const {
    switch (step) {
        case Step::Refresh:
            return turnRefreshRequest(id, haveAuth_ ? &auth_ : nullptr, LIFETIME);
        case Step::Bind:
            // A renewal has to name the channel already bound; trying_ counts only until the first
            // success.
            return turnChannelBindRequest(id, auth_, channel_ ? channel_ : trying_, peer_);
        case Step::Permit:
            return turnPermissionRequest(id, auth_, peer_);
        case Step::Release:
            return turnRefreshRequest(id, haveAuth_ ? &auth_ : nullptr, 0);
    }
    return {};
}

// Replaces the request under way, so a late answer to the old transaction id no longer matches.
// Since nextSend is now, transmit() sends at once.
void RelayChannel::start(Step step) {
    request_ = {};
    request_.step = step;
    request_.id = newTurnTransaction();
    request_.authenticated = haveAuth_;
    request_.bytes = build(step, request_.id);
    request_.nextSend = steadyMs();
    request_.deadline = request_.nextSend + REQUEST_LIMIT_MS;
    request_.active = true;
    transmit();
}

// Does nothing until the next send is due, so it may be called at any time. Send times count from
// the start, not from the last send: a request started at 1000 goes out again at 1500, 2500, 4500
// and 8500, and fails at 11000.
void RelayChannel::transmit() {
    const long long now = steadyMs();
    if (now >= request_.deadline) {
        request_.active = false;
        failed(std::string("the relay did not answer the ") + nameOf(request_.step) + " request");
        return;
    }
    if (now < request_.nextSend) return;
    sendToRelay(request_.bytes);
    ++request_.sends;
    const long long started = request_.deadline - REQUEST_LIMIT_MS;
    request_.nextSend = request_.sends < static_cast<int>(std::size(RETRANSMIT_MS))
                            ? started + RETRANSMIT_MS[request_.sends]
                            : request_.deadline;
}

void RelayChannel::onAnswer(const uint8_t* data, size_t size) {
    if (!request_.active) return;
    TurnAnswer answer;
    std::string why;
    if (!parseTurnAnswer(data, size, request_.id, methodOf(request_.step), answer, why)) return;
    if (answer.success) {
        request_.active = false;
        finish(request_.step);
        return;
    }
    const Step step = request_.step;
    const bool renewed = request_.renewed;
    // Only the search for a first channel comes here. With the last of the 16 numbers refused, the
    // peer gets a permission instead and channel_ stays 0.
    if (step == Step::Bind && !channel_ && answer.errorCode == TURN_BAD_REQUEST) {
        request_.active = false;
        if (++trying_ < TURN_FIRST_CHANNEL + CHANNELS_TRIED) return start(Step::Bind);
        note_("the relay bound no channel to the device: its datagrams go in Send indications");
        return start(Step::Permit);
    }
    switch (nextTurnStep(answer, request_.authenticated, renewed)) {
        case TurnStep::Authenticate:
            // The first request goes out without credentials; its refusal brings the realm and
            // nonce the key is made with. They are kept, so later requests are authenticated from
            // their first send.
            auth_ = {credentials_.username, answer.realm, answer.nonce,
                     turnKey(credentials_.username, answer.realm, credentials_.password)};
            haveAuth_ = true;
            return start(step);
        case TurnStep::RenewNonce:
            auth_.nonce = answer.nonce;
            start(step);
            // Set after start(), which clears the whole request. It tells nextTurnStep that a
            // fresh nonce was already tried for this step.
            request_.renewed = true;
            return;
        default:
            request_.active = false;
            if (answer.errorCode == TURN_ALLOCATION_MISMATCH)
                return failed("the relay holds no allocation for the forwarder's socket (" + turnRefusalText(answer) +
                              ")");
            return failed(std::string("the relay refused the ") + nameOf(step) + " (" +
                          turnRefusalText(answer) + ")");
    }
}

void RelayChannel::finish(Step step) {
    switch (step) {
        case Step::Refresh:
            // The first round looks for a channel. Later rounds renew the one found, or only the
            // permission when none was, so the search is not repeated every round.
            return start(channel_ || !takenOver_ ? Step::Bind : Step::Permit);
        case Step::Bind:
            if (!channel_) {
                channel_ = trying_;
                char text[64];
                std::snprintf(text, sizeof text, "bound channel 0x%04X to the device", channel_);
                note_(text);
            }
            // A bind or a permission completes the round alike: from here the tunnel's datagrams
            // may pass.
            [[fallthrough]];
        case Step::Permit:
            takenOver_ = true;
            nextRound_ = steadyMs() + timing_.roundMs;
            return;
        case Step::Release:
            return;
    }
}

// Before the take-over a failure is final, and problem_ ends the wait in takeOver(). Afterwards
// the tunnel goes on and the round is repeated after 15 s, or after roundMs if that is shorter.
void RelayChannel::failed(const std::string& why) {
    if (!takenOver_) {
        problem_ = why;
        return;
    }
    if (request_.step == Step::Release) return;
    note_(why + ": trying again in " + std::to_string(std::min(RETRY_ROUND_MS, timing_.roundMs) / 1000) + " s");
    nextRound_ = steadyMs() + std::min(RETRY_ROUND_MS, timing_.roundMs);
}

void RelayChannel::wait(int limitMs, const std::function<bool()>& done) {
    const long long deadline = steadyMs() + limitMs;
    uint8_t buffer[DATAGRAM_LIMIT];
    while (!done() && steadyMs() < deadline) {
        // The timeout below is at least 1 ms: should the deadline pass after the loop's check, a
        // negative value would make poll wait without end.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, std::max(1, std::min(timeoutMs(), static_cast<int>(deadline - steadyMs()))));
        checkInterrupt();
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            // ECONNREFUSED reports an ICMP error for an earlier send; reading it clears it, and
            // datagrams may still be queued behind it.
            if (got < 0 && errno != ECONNREFUSED) break;
            if (got < 0) continue;
            // Only answers count here: the tunnel has not started.
            const uint8_t* data = buffer;
            size_t size = static_cast<size_t>(got);
            fromRelay(from, data, size);
        }
        if (request_.active) transmit();
    }
}

std::string RelayChannel::takeOver(int limitMs) {
    start(Step::Refresh);
    wait(limitMs, [this] { return takenOver_ || !problem_.empty(); });
    if (takenOver_) return "";
    return problem_.empty() ? "the relay did not answer within " + std::to_string(limitMs / 1000) + " s" : problem_;
}

void RelayChannel::toDevice(const uint8_t* data, size_t size) {
    TurnTransaction id{};
    const uint32_t n = ++sequence_;
    // A counter is enough for the id, since an indication gets no answer to be matched.
    std::memcpy(id.data(), &n, sizeof n);
    turnWrapData(channel_, peer_, id, data, size, out_);
    sendToRelay(out_);
}

void RelayChannel::sendToRelay(const std::vector<uint8_t>& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&relay_),
             sizeof relay_);
    // Set even when the send failed. A lost datagram is not repeated here; requests have their own
    // retransmissions.
    lastSent_ = steadyMs();
}

// data and size change only when the result is true. Answers to requests give false without being
// counted as refused.
bool RelayChannel::fromRelay(const sockaddr_in& from, const uint8_t*& data, size_t& size) {
    if (!sameAddress(from, relay_)) return ++refused_, false;
    const TurnInbound in = classifyTurnDatagram(data, size);
    bool tunnel = false;
    switch (in.kind) {
        case TurnInbound::Kind::Answer:
            onAnswer(data, size);
            return false;
        case TurnInbound::Kind::ChannelData:
            // The test of channel_ keeps channel data out while nothing is bound.
            tunnel = channel_ && in.channel == channel_;
            break;
        case TurnInbound::Kind::DataIndication:
            tunnel = in.peer == peer_;
            break;
        case TurnInbound::Kind::Other:
            break;
    }
    // The device's ICE agent may still send its checks and keepalives: they
    // are no datagram of the tunnel.
    if (!tunnel || !takenOver_ || isStunMessage(in.data, in.size)) return ++refused_, false;
    data = in.data;
    size = in.size;
    return true;
}

// Takes the earlier of the next request or round and the keepalive. With the last send at 1000,
// the round due at 121000 and now 6000, the keepalive at 16000 gives 10000. A due time of 0 means
// nothing is planned, and an overdue one gives 0.
int RelayChannel::timeoutMs() const {
    const long long now = steadyMs();
    long long due = request_.active ? request_.nextSend : nextRound_;
    if (takenOver_) due = due ? std::min(due, lastSent_ + timing_.keepaliveMs) : lastSent_ + timing_.keepaliveMs;
    if (due == 0) return 60 * 1000;
    return static_cast<int>(std::clamp(due - now, 0LL, 60LL * 1000));
}

void RelayChannel::onTimer() {
    if (takenOver_ && steadyMs() >= lastSent_ + timing_.keepaliveMs) sendToRelay(turnKeepalive(newTurnTransaction()));
    if (request_.active) return transmit();
    if (takenOver_ && nextRound_ && steadyMs() >= nextRound_) {
        // Cleared while the round runs; finish() or failed() sets it again.
        nextRound_ = 0;
        start(Step::Refresh);
    }
}

void RelayChannel::release(int limitMs) {
    start(Step::Release);
    // The request stays active while it is repeated with credentials, so this waits for the
    // deletion itself, a refusal or the time limit.
    wait(limitMs, [this] { return !request_.active; });
}
