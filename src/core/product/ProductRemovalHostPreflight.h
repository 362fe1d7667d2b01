#pragma once

#include "common/Errors.h"
#include "product/RunningApplicationDescriptor.h"

#include <QHashFunctions>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace varnel {

// A running audio host that blocks installing or removing the product.
struct BlockingHostProcess {
    std::int32_t processIdentifier = 0;
    QString displayName;

    friend bool operator==(const BlockingHostProcess&, const BlockingHostProcess&) = default;
};

enum class ProductRemovalHostPreflightErrorCode { unsupportedProduct };

using ProductRemovalHostPreflightError = ComponentError<ProductRemovalHostPreflightErrorCode>;

// Picks the audio hosts that must be closed before the product's plug-ins are installed over or
// removed out of a snapshot of the running applications. Pure: no state, no side effects.
class ProductRemovalHostPreflight {
public:
    // The blocking hosts, one per process identifier (a later descriptor of the same process
    // replaces an earlier one), sorted by display name under the current locale's collation
    // ignoring case, then by exact text, then by process identifier. Throws unsupportedProduct
    // for any product but the one this build manages, without looking at the applications.
    std::vector<BlockingHostProcess>
    blockers(const QString& productId,
             const std::vector<RunningApplicationDescriptor>& runningApplications) const;
};

} // namespace varnel

// Equal records hash alike, as do equal errors, so that either can be kept in a hashed set.
template <> struct std::hash<varnel::BlockingHostProcess> {
    std::size_t operator()(const varnel::BlockingHostProcess& host) const noexcept {
        return qHashMulti(0, host.processIdentifier, host.displayName);
    }
};

template <> struct std::hash<varnel::ProductRemovalHostPreflightError> {
    std::size_t operator()(const varnel::ProductRemovalHostPreflightError& error) const noexcept {
        return std::hash<varnel::ProductRemovalHostPreflightErrorCode>()(error.code());
    }
};
