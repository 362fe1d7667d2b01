#pragma once

#include <cerrno>
#include <functional>
#include <string>

// Makes the k-th call of a named system call fail, or kills the process just before or after it,
// so tests can reach the error paths and crash points of file code. The calls are interposed by a
// small shim linked into every test executable and helper program (see docs/build-and-test.md);
// only calls made through the C library's exported functions are seen, not the C library's own
// internal ones (stdio, iostreams).
namespace varnel::test {

// runAfter: the nth call goes through, then `run` is called on the calling thread (the call's
// result and errno are kept): for a change that must come exactly between two steps of the
// code under test, such as a file vanishing after it was renamed into place.
enum class FaultAction { fail, killBefore, killAfter, runAfter };

struct Fault {
    // "open", "openat", "read", "write", "fsync", "fdatasync", "fchmod", "rename", "renameat",
    // "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "flock", "ftruncate",
    // "link", "linkat"; or "mutating": every call that changes the file system (an open that
    // creates or truncates, write, fsync, fdatasync, fchmod, rename*, unlink*, mkdir*, rmdir,
    // ftruncate, link*). Calls on a descriptor count only when it is a file or a folder, never
    // a pipe, socket or terminal.
    std::string call;
    int nth = 1; // 1-based, counted from when the fault is armed
    FaultAction action = FaultAction::fail;
    int error = EIO;                // errno set when action is fail
    std::function<void()> run = {}; // called when action is runAfter
    // fail only: every matching call from the nth on fails, as on a file system that always
    // refuses it.
    bool repeats = false;
};

// Armed in this process while it lives; only the nth matching call is affected (and every later
// one with `repeats`). Several faults
// may be armed at once; each counts on its own. A runAfter fault must outlive the call that runs
// its function (await the work under test before it goes).
class InjectedFault {
public:
    // Throws std::invalid_argument for an unknown call, an nth below 1, an error below 1 (fail),
    // runAfter without a function or `repeats` with an action other than fail.
    explicit InjectedFault(Fault fault);
    ~InjectedFault();
    InjectedFault(const InjectedFault&) = delete;
    InjectedFault& operator=(const InjectedFault&) = delete;

    int seen() const; // matching calls seen since armed
    bool fired() const;

private:
    std::function<void()> run_;
    int slot_;
};

// Child processes: VARNEL_FAULT="<call>:<nth>:<errno number|kill-before|kill-after>" arms a fault
// at start; VARNEL_FAULT_COUNT_FILE=<path> writes the count of calls matching VARNEL_FAULT_CALL
// (default "mutating") to that file at normal exit. The shim reads and removes these variables
// at start, so the process's own children do not inherit them.
inline constexpr const char* faultVariable = "VARNEL_FAULT";
inline constexpr const char* faultCountFileVariable = "VARNEL_FAULT_COUNT_FILE";
inline constexpr const char* faultCountCallVariable = "VARNEL_FAULT_CALL";

} // namespace varnel::test
