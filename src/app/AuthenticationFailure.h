#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace varnel {

class Logger;

// What the window makes of a failed sign-in: whether the user simply cancelled, the German text
// to show, and a short code for the log that holds fixed words and numbers only, never a token,
// URL, account name or text from outside.
namespace AuthenticationFailure {

// A cancellation by the user: the browser sign-in cancelled (web-authentication code 1) or a
// URL load cancelled (-999).
bool isCancellation(const std::exception_ptr& error);

QString message(const std::exception_ptr& error);

QString safeCode(const std::exception_ptr& error);

// The end of a failed sign-in: nothing for a cancellation; otherwise one error entry
// "Sign-in failed: <code>" in the log, and the text to show.
std::optional<QString> report(const std::exception_ptr& error, Logger& log);

} // namespace AuthenticationFailure

} // namespace varnel
