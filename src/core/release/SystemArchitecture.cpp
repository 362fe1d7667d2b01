/*
 * Returns fixed build values: "x86_64", and the VARNEL_MACOS_VERSION text, without which
 * compilation stops.
 */
#include "release/SystemArchitecture.h"

#ifndef VARNEL_MACOS_VERSION
#error "VARNEL_MACOS_VERSION must be set by the build"
#endif

namespace varnel::SystemArchitecture {

QString current() {
    return QStringLiteral("x86_64");
}

QString macOSVersion() {
    return QStringLiteral(VARNEL_MACOS_VERSION);
}

} // namespace varnel::SystemArchitecture
