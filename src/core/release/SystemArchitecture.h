#pragma once

#include <QString>

namespace varnel::SystemArchitecture {

// The architecture name compared with a release's "architectures": the architecture of this
// build, whatever machine runs it.
QString current();

// The running macOS version as "major.minor". Linux has none: the platform layer answers with
// the version set at build time (the CMake cache variable VARNEL_MACOS_VERSION).
QString macOSVersion();

} // namespace varnel::SystemArchitecture
