/*
 * Checks the sentence that tells the user why the gateway gave no usable answer. unreachableCause
 * chooses the wording by the kind of error, fills in the host, adds the port except where the name
 * was not resolved, and puts the library's text in parentheses.
 */
#include "client/gateway/transport.h"

#include <gtest/gtest.h>

namespace {

// Which step failed, named so that the user knows where to look.
TEST(UnreachableCause, NamesTheStepThatFailed) {
    // With an HTTP status the original text is dropped in favour of the number. An error made from
    // text alone is passed on as it stands, without host or port. A line break inside the text
    // becomes a question mark, which keeps the message on one line.
    const std::pair<TransportError, const char*> cases[] = {
        {{"Couldn't resolve host name", VS_HTTPS_FAILED_RESOLVE},
         "the name gw.example could not be resolved (Couldn't resolve host name)"},
        {{"Couldn't connect to server", VS_HTTPS_FAILED_CONNECT},
         "no connection to gw.example:443 could be made (Couldn't connect to server)"},
        {{"SSL peer certificate or SSH remote key was not OK", VS_HTTPS_FAILED_TLS},
         "the TLS handshake with gw.example:443 failed (SSL peer certificate or SSH remote key was not OK)"},
        {{"Server returned nothing (no headers, no data)", VS_HTTPS_FAILED_ANSWER},
         "gw.example:443 gave no complete answer (Server returned nothing (no headers, no data))"},
        {{"answer with HTTP status 502 is not usable JSON: x", VS_HTTPS_FAILED_OTHER, 502},
         "gw.example:443 answered with HTTP status 502, not with JSON"},
        {{"the HTTP client could not be initialised"}, "the HTTP client could not be initialised"},
        {{"text\nwith a line break", VS_HTTPS_FAILED_CONNECT},
         "no connection to gw.example:443 could be made (text?with a line break)"},
    };
    for (const auto& [error, cause] : cases) EXPECT_EQ(unreachableCause(error, "gw.example", "443"), cause);
}

}  // namespace
