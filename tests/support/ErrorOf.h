#pragma once

#include <optional>
#include <utility>

namespace varnel::test {

// The error of type Error that the call ends with; none when it returns normally. Any other
// exception passes through, so the test fails loudly.
//
//     EXPECT_EQ(errorOf<OAuthError>([&] { client.code(url, state); }), expected);
template <typename Error, typename Call> std::optional<Error> errorOf(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// The code of the error of type Error that the call ends with; none when it returns normally.
template <typename Error, typename Call>
std::optional<typename Error::Code> errorCodeOf(Call&& call) {
    if (const std::optional<Error> error = errorOf<Error>(std::forward<Call>(call))) {
        return error->code();
    }
    return std::nullopt;
}

} // namespace varnel::test
