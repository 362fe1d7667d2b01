#pragma once

#include "common/Errors.h"

namespace varnel {

enum class PackageVerificationErrorCode {
    invalidPackage,
    untrustedSignature,
    notarizationMissing,
    installerIdentifierMismatch,
    // Also thrown by the command runner for a stream over its cap, a tool over its time limit,
    // so every caller of the runner sees it.
    commandFailed,
};

using PackageVerificationError = ComponentError<PackageVerificationErrorCode>;

} // namespace varnel
