#pragma once

#include <QFlags>

namespace varnel {

// Why the session's actions are locked, one bit per reason. While any reason holds, every action
// of the window waits except the diagnostics export, the banner's close button and the buttons
// of the activity panels; the model's own guards refuse what slips through.
enum class ManagerActionLock {
    authenticating = 1 << 0,   // a restore, sign-in or sign-out runs
    reloading = 1 << 1,        // the library and both statuses load
    inspecting = 1 << 2,       // the re-check after the application became active runs
    removalBusy = 1 << 3,      // a removal step works on a product's files
    removalPending = 1 << 4,   // a removal waits for the user's confirmation
    installRunning = 1 << 5,   // an install controller is busy
    installerPending = 1 << 6, // an install controller waits for the Installer's confirmation
};
Q_DECLARE_FLAGS(ManagerActionLocks, ManagerActionLock)
Q_DECLARE_OPERATORS_FOR_FLAGS(ManagerActionLocks)

// Any reason locks the actions.
constexpr bool locksActions(ManagerActionLocks locks) {
    return locks.toInt() != 0;
}

// The pending removal is confirmed while it is the only reason: the dialog is what it locks for.
constexpr bool allowsRemovalConfirmation(ManagerActionLocks locks) {
    return !locksActions(locks & ~ManagerActionLocks(ManagerActionLock::removalPending));
}

// The re-check on activation runs while at most a run waiting for the Installer holds the lock:
// that run is what it checks.
constexpr bool allowsRecheck(ManagerActionLocks locks) {
    return !locksActions(locks & ~ManagerActionLocks(ManagerActionLock::installerPending));
}

} // namespace varnel
