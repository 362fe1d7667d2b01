#pragma once

#include "http/HTTPClient.h"

#include <memory>
#include <optional>
#include <vector>

namespace varnel::test {

// An HTTP client that keeps every request it is handed, in order, and then passes it on to
// another client or answers it itself.
class RecordingHTTPClient final : public HTTPClient {
public:
    // Passes every request on to `inner`.
    explicit RecordingHTTPClient(std::shared_ptr<HTTPClient> inner) : inner_(std::move(inner)) {}
    // Answers every request with `answer`, reaching no network.
    explicit RecordingHTTPClient(HTTPResult answer) : answer_(std::move(answer)) {}

    QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token stopToken) override {
        requests.push_back(request);
        if (inner_) {
            return inner_->data(std::move(request), std::move(stopToken));
        }
        return answered(*answer_);
    }

    std::vector<HTTPRequest> requests;

private:
    static QCoro::Task<HTTPResult> answered(HTTPResult answer) { co_return answer; }

    std::shared_ptr<HTTPClient> inner_;
    std::optional<HTTPResult> answer_;
};

} // namespace varnel::test
