// The relayed tunnel's hold on its allocation once the checks are done. The
// ICE agent that made the allocation is gone by then (its libraries cost
// more memory than the whole forwarder otherwise needs); this keeps the same
// allocation through the socket the agent made it from: it refreshes it,
// binds a channel to the device's address the checks reached and keeps that
// fresh, carries the tunnel's datagrams in ChannelData messages, and deletes
// the allocation when the tunnel ends.
//
// One request is under way at a time; the forwarding loop hands every
// datagram from the relay to fromRelay and calls onTimer when timeoutMs says.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/relay/turnmessage.h"
#include "utils/settings.h"

class RelayChannel {
public:
    // socket: the UDP socket the allocation was made from (non-blocking; not
    // owned); relay: the TURN server; peer: the device as the checks reached it.
    struct Timing {
        // How often the allocation and the channel are refreshed: well within
        // the channel's 600 s and its permission's 300 s, so that a lost
        // round still leaves time for the next.
        long long roundMs = 120 * 1000;
        // The longest the socket stays silent towards the relay: a NAT in
        // front of the client may forget an idle UDP mapping after 30 s, and
        // the relay then reaches the client no more. When the tunnel sends
        // nothing for this long, a Binding indication goes to the relay.
        long long keepaliveMs = 15 * 1000;
    };
    // note: one line for the forwarder's log, never a credential.
    RelayChannel(int socket, const sockaddr_in& relay, const TurnPeer& peer, const RelayCredentials& credentials,
                 std::function<void(const std::string&)> note, Timing timing);

    // Refreshes the allocation and binds a channel to the peer, within
    // limitMs (datagrams from the device meanwhile are dropped: the tunnel
    // has not started). "" when done, otherwise why not.
    std::string takeOver(int limitMs);
    // Sends one of the tunnel's datagrams to the device through the relay.
    void toDevice(const uint8_t* data, size_t size);
    // A datagram that arrived at the socket from `from`. Returns true with
    // the tunnel's datagram in data/size when it carries one from the device;
    // answers to this side's requests are taken here; the device's ICE
    // messages and everything else give false (counted in refused()).
    bool fromRelay(const sockaddr_in& from, const uint8_t*& data, size_t& size);
    // Milliseconds until onTimer has something to do.
    int timeoutMs() const;
    void onTimer();
    // Deletes the allocation, waiting for the relay's answer up to limitMs;
    // also without a take-over (the realm and nonce are asked for first).
    void release(int limitMs);

    // Datagrams that arrived at the socket and were not the device's.
    unsigned long long refused() const { return refused_; }
    uint16_t channel() const { return channel_; }

private:
    enum class Step { Refresh, Bind, Permit, Release };
    struct Request {
        Step step;
        TurnTransaction id{};
        std::vector<uint8_t> bytes;
        bool authenticated = false, renewed = false;
        int sends = 0;
        long long nextSend = 0, deadline = 0;
        bool active = false;
    };

    void start(Step step);
    std::vector<uint8_t> build(Step step, const TurnTransaction& id) const;
    void transmit();
    void onAnswer(const uint8_t* data, size_t size);
    void finish(Step step);
    // The request's method, and its name in the log's lines.
    static uint16_t methodOf(Step step);
    static const char* nameOf(Step step);
    void failed(const std::string& why);
    void wait(int limitMs, const std::function<bool()>& done);
    void sendToRelay(const std::vector<uint8_t>& datagram);

    int fd_;
    sockaddr_in relay_;
    TurnPeer peer_;
    RelayCredentials credentials_;
    std::function<void(const std::string&)> note_;
    TurnAuth auth_;
    bool haveAuth_ = false;
    uint16_t channel_ = 0;        // bound to the peer; 0: Send indications
    uint16_t trying_ = TURN_FIRST_CHANNEL;
    bool takenOver_ = false;
    std::string problem_;         // why the take-over failed
    Request request_;
    Timing timing_;
    long long lastSent_ = 0;      // when anything last went to the relay
    long long nextRound_ = 0;     // when the allocation and binding are refreshed next
    uint32_t sequence_ = 0;       // Send indications' transaction ids
    unsigned long long refused_ = 0;
    std::vector<uint8_t> out_;
};
