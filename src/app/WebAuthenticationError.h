#pragma once

#include <exception>

namespace varnel {

// A failure of the browser sign-in itself, with the numeric codes of the home platform's
// web-authentication session, so that sign-in log codes read the same on every platform.
class WebAuthenticationError : public std::exception {
public:
    enum Code : int {
        canceledLogin = 1,
        presentationContextNotProvided = 2,
        presentationContextInvalid = 3,
    };

    explicit WebAuthenticationError(int code) noexcept : code_(code) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return "browser sign-in failed"; }
    friend bool operator==(const WebAuthenticationError& a, const WebAuthenticationError& b) {
        return a.code_ == b.code_;
    }

private:
    int code_;
};

} // namespace varnel
