#pragma once

#include <spawn.h>

namespace varnel {

// posix_spawn attributes under which a child starts with default signal handling and no blocked
// signals, whatever the spawning thread had: a pool thread's mask, or the SIGPIPE that Qt's
// sockets ignore, which exec would hand on. `extraFlags` adds flags such as POSIX_SPAWN_SETSID.
// Throws std::system_error when the attributes cannot be set.
class SpawnAttributes {
public:
    explicit SpawnAttributes(short extraFlags = 0);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace varnel
