#pragma once

#include <optional>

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

} // namespace varnel::test
