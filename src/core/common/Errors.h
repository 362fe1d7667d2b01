#pragma once

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

namespace varnel {

// The error of one component: a code from the component's own enumeration, in the agreed
// order, and a payload only where a case needs one (errno, path, HTTP status). Errors compare
// by code and payload, so callers and tests can match them exactly.
//
//     enum class StrictJSONErrorCode { malformed, duplicateKey, tooDeep };
//     using StrictJSONError = ComponentError<StrictJSONErrorCode>;
template <typename CodeType, typename PayloadType = std::monostate>
class ComponentError : public std::exception {
public:
    using Code = CodeType;
    using Payload = PayloadType;

    explicit ComponentError(Code code, Payload payload = {})
        : code_(code), payload_(std::move(payload)) {}

    Code code() const noexcept { return code_; }
    const Payload& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return "varnel component error"; }

    friend bool operator==(const ComponentError& a, const ComponentError& b) {
        return a.code_ == b.code_ && a.payload_ == b.payload_;
    }

private:
    Code code_;
    Payload payload_;
};

// A failed system call as std::system_error with its errno (std::generic_category).
[[noreturn]] inline void throwErrno(const char* what, int errorNumber = errno) {
    throw std::system_error(errorNumber, std::generic_category(), what);
}

// Thrown by an operation that stopped because its caller cancelled it.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "operation cancelled"; }
};

// A failure of URL loading, with the numeric codes that the home platform's URL loading uses,
// so that logs and log codes read the same on every platform.
class UrlError : public std::exception {
public:
    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
        cannotLoadFromNetwork = -2000,
    };

    explicit UrlError(int code) noexcept : code_(code) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return "URL loading failed"; }
    friend bool operator==(const UrlError& a, const UrlError& b) { return a.code_ == b.code_; }

private:
    int code_;
};

} // namespace varnel
