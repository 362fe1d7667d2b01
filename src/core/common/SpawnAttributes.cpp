/*
 * Builds a posix_spawn attribute set in the constructor and destroys it in the destructor; any
 * call returning nonzero throws through throwErrno with that call's own error number.
 */
#include "common/SpawnAttributes.h"

#include "common/Errors.h"

#include <signal.h>

namespace varnel {

namespace {

void check(int result) {
    if (result != 0) {
        throwErrno("posix_spawnattr", result);
    }
}

} // namespace

SpawnAttributes::SpawnAttributes(short extraFlags) {
    check(::posix_spawnattr_init(&attributes_));
    try {
        sigset_t signals;
        sigemptyset(&signals);
        check(::posix_spawnattr_setsigmask(&attributes_, &signals));
        sigfillset(&signals);
        check(::posix_spawnattr_setsigdefault(&attributes_, &signals));
        // posix_spawn applies the mask and default set stored above only when these two flags are
        // set.
        check(::posix_spawnattr_setflags(
            &attributes_, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags)));
    } catch (...) {
        ::posix_spawnattr_destroy(&attributes_);
        // A constructor that throws gets no destructor call, so the attributes are destroyed in
        // this handler before rethrowing.
        throw;
    }
}

SpawnAttributes::~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attributes_);
}

} // namespace varnel
