// The client's side of the relay forwarder: the detached process of ours
// that holds the relay allocation, negotiates through it with the device (in
// a child process of its own) and then carries OpenVPN's datagrams (OpenVPN
// cannot speak TURN). The two talk over a socket pair, one JSON object per
// message, so that the relay's password never shows in an argument list, an
// environment or a log. "pid" is always the forwarder's own, the process
// that lives on, even when its checks' child sends the message.
//
// Messages, in order:
//   client -> forwarder  {"stun": {address, port}, "relay": {address, port, username, password}, "localAddress"}
//   forwarder -> client  {"pid", "candidates": [lines], "username", "password"} | {"error"}
//   client -> forwarder  {"answer": {candidates, username, password, index}, "wait": seconds}
//   forwarder -> client  {"listen", "openvpnPort", "remote"} | {"error"}
//   client -> forwarder  {"daemon": pid} with the daemon's pidfd attached
// After the last message the forwarder lives exactly as long as that
// daemon; before it, a closed socket or SIGTERM ends it.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "utils/processes.h"

using json = nlohmann::ordered_json;

// One message on a SOCK_SEQPACKET socket, with a descriptor attached when
// passFd is not -1. Throws Failure when it cannot be sent.
void sendLinkMessage(int fd, const json& message, int passFd = -1);
// The next message, waiting up to seconds (interruptible: KeyboardInterrupt);
// a descriptor that came with it in *gotFd (-1 when none; it is closed when
// gotFd is null). nullopt when the other side closed the socket or the time ran out.
std::optional<json> receiveLinkMessage(int fd, double seconds, int* gotFd = nullptr);

// The forwarder program, beside the modules' helpers.
std::string forwarderProgram();

class RelayForwarder {
public:
    // Starts the forwarder, detached in a session of its own, and sends it
    // setup. Throws Failure when it cannot be started.
    explicit RelayForwarder(const json& setup);
    // Ends a forwarder that was not handed over, and waits for it briefly.
    ~RelayForwarder();
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    // The forwarder's next message, within seconds; {"error": ...} when it
    // ended or said nothing in time.
    json next(double seconds);
    void send(const json& message);
    // Hands over the tunnel's daemon: from now on the forwarder ends with it.
    void handOver(const HeldProcess& daemon);
    // Ends the forwarder now (before a hand-over).
    void end();

private:
    int fd_ = -1;
    HeldProcess process_{0};
    bool handedOver_ = false;
};
