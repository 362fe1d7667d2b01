#pragma once

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Real second processes made by fork, so that they run this program's own code (a store, a
// lock) against the same files as the test, and pipes to start and stop them by events.
namespace varnel::test {

// Runs `work` in a forked child, which ends with its result as exit status.
pid_t startChild(const std::function<int()>& work);

// The child's wait status; fails the test when waitpid does.
int waitFor(pid_t child);

// A pipe whose closing is a signal to the processes that hold its read end.
struct Pipe {
    Pipe();
    UniqueFd read;
    UniqueFd write;
};

// Whether every write end of the pipe has been closed, without waiting.
bool isClosed(const Pipe& pipe);

// What a reader in this process saw while writers in other processes worked.
struct ConcurrentReads {
    int reads = 0;
    int changes = 0; // how often what was read differed from the read before
    int failures = 0;
    std::string firstFailure;
    std::vector<int> writerStatuses; // wait statuses, in the order of the writers
};

// Starts one child per writer, each calling its step over and over until the reading is done (a
// step that returns false ends its child with status 1). Meanwhile calls `read`, which names
// what it found or throws (a failed read), at least `reads` times and until what it names has
// changed `changes` times, so the reads surely met the writes; it stops early only when every
// writer has ended.
ConcurrentReads readWhileOthersWrite(const std::vector<std::function<bool()>>& writers,
                                     const std::function<std::string()>& read, int reads,
                                     int changes);

} // namespace varnel::test
