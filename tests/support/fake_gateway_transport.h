// A gateway transport for unit tests: each route answers from its own queue
// of JSON texts, and every request is recorded. A route whose queue has run
// out answers like an unreachable gateway.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/gateway/transport.h"

namespace testsupport {

class FakeGatewayTransport : public GatewayTransport {
public:
    struct Sent {
        std::string route;  // the URL's part after "/agw/", without a query
        nlohmann::ordered_json body;
    };

    // The answers of route, in order: JSON texts, with HTTP status 200.
    void answer(const std::string& route, std::vector<std::string> bodies) {
        for (auto& b : bodies) answers_[route].push_back(std::move(b));
    }
    const std::vector<Sent>& sent() const { return sent_; }
    size_t count(const std::string& route) const {
        size_t n = 0;
        for (const auto& s : sent_) n += s.route == route;
        return n;
    }

    HttpAnswer perform(const HttpRequest& request) override {
        const auto at = request.url.find("/agw/");
        std::string route = at == std::string::npos ? request.url : request.url.substr(at + 5);
        route = route.substr(0, route.find('?'));
        sent_.push_back({route, request.post ? nlohmann::ordered_json::parse(request.body)
                                             : nlohmann::ordered_json()});
        auto& queue = answers_[route];
        if (queue.empty()) throw TransportError{"no answer left for " + route};
        HttpAnswer a{200, queue.front()};
        queue.pop_front();
        return a;
    }

private:
    std::map<std::string, std::deque<std::string>> answers_;
    std::vector<Sent> sent_;
};

}  // namespace testsupport
