// The fault-injection shim. The test executable itself defines the interposed C library functions;
// a definition in the executable comes before every shared library, so calls from our code, Qt
// and GLib reach it without LD_PRELOAD (which AddressSanitizer wants for itself). Each one passes
// on to the next definition, found with dlsym(RTLD_NEXT): the sanitizer's interceptor or the C
// library. With no fault armed a call costs one atomic load.

#include "FaultInjection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace varnel::test {
namespace {

// One bit per call family, so a slot matches a set of calls with a single AND. The 64-bit variants
// share the bits of their plain names.
enum Call : unsigned {
    openCall = 1u << 0,
    openatCall = 1u << 1,
    readCall = 1u << 2,
    writeCall = 1u << 3,
    fsyncCall = 1u << 4,
    fdatasyncCall = 1u << 5,
    fchmodCall = 1u << 6,
    renameCall = 1u << 7,
    renameatCall = 1u << 8,
    renameat2Call = 1u << 9,
    unlinkCall = 1u << 10,
    unlinkatCall = 1u << 11,
    mkdirCall = 1u << 12,
    mkdiratCall = 1u << 13,
    rmdirCall = 1u << 14,
    flockCall = 1u << 15,
    ftruncateCall = 1u << 16,
    linkCall = 1u << 17,
    linkatCall = 1u << 18,
};

// The calls that change the file system or a file; read and flock are left out. A slot armed on
// "mutating" matches these, and open and openat count only when they create or truncate.
constexpr unsigned mutatingCalls = openCall | openatCall | writeCall | fsyncCall | fdatasyncCall |
                                   fchmodCall | renameCall | renameatCall | renameat2Call |
                                   unlinkCall | unlinkatCall | mkdirCall | mkdiratCall | rmdirCall |
                                   ftruncateCall | linkCall | linkatCall;

struct CallName {
    std::string_view name;
    unsigned calls;
};

// Maps the call names that tests or the environment give to their bits. callsNamed searches it in
// order and throws on any other name.
constexpr std::array callNames{
    CallName{"open", openCall},           CallName{"openat", openatCall},
    CallName{"read", readCall},           CallName{"write", writeCall},
    CallName{"fsync", fsyncCall},         CallName{"fdatasync", fdatasyncCall},
    CallName{"fchmod", fchmodCall},       CallName{"rename", renameCall},
    CallName{"renameat", renameatCall},   CallName{"renameat2", renameat2Call},
    CallName{"unlink", unlinkCall},       CallName{"unlinkat", unlinkatCall},
    CallName{"mkdir", mkdirCall},         CallName{"mkdirat", mkdiratCall},
    CallName{"rmdir", rmdirCall},         CallName{"flock", flockCall},
    CallName{"ftruncate", ftruncateCall}, CallName{"link", linkCall},
    CallName{"linkat", linkatCall},       CallName{"mutating", mutatingCalls},
};

// What the armed slot does at its nth call; `count` only counts (the count file).
enum class Action { fail, killBefore, killAfter, runAfter, count };

// A slot is armed and disarmed by the test while any thread, or a signal handler, may be inside
// an interposed call; nothing here locks, so a handler that writes to a pipe cannot deadlock.
// Readers announce themselves in `users` before looking at `state`; disarming waits for them.
enum SlotState : int { freeSlot, armingSlot, activeSlot, drainingSlot };

// One armed fault. `seen` counts matching calls on names, files and folders since arming, and
// `fired` turns true once the slot's action was chosen. The plain fields describe the match and
// the action.
struct Slot {
    std::atomic<int> state{freeSlot};
    std::atomic<int> users{0};
    std::atomic<int> seen{0};
    std::atomic<bool> fired{false};
    // Written only while the slot is arming, read only while it is active.
    unsigned calls = 0;
    bool mutatingOnly = false;
    int nth = 1;
    Action action = Action::fail;
    int error = EIO;
    bool repeats = false;                       // fail from the nth call on
    const std::function<void()>* run = nullptr; // owned by the InjectedFault
};

// At most eight faults and count slots together can be armed at once; arm throws beyond that.
std::array<Slot, 8> slots;
// Read first by decide, so that with nothing armed no slot is touched.
std::atomic<int> activeSlots{0};

unsigned callsNamed(std::string_view name) {
    for (const CallName& entry : callNames) {
        if (entry.name == name) {
            return entry.calls;
        }
    }
    throw std::invalid_argument("unknown call for a fault: " + std::string(name));
}

// Claims the first free slot by swapping it from free to arming, so two threads arming at once
// never share one. It fills in the fields while readers ignore the slot, because they act only on
// active slots. It then publishes the slot as active, bumps activeSlots and returns the slot's
// index.
int arm(std::string_view call, int nth, Action action, int error,
        const std::function<void()>* run = nullptr, bool repeats = false) {
    const unsigned calls = callsNamed(call);
    // Rejects bad settings before claiming a slot: an nth below 1, a failure without a positive
    // errno, runAfter without a callable function, and repeats on anything but a failure.
    if (nth < 1 || (action == Action::fail && error < 1) ||
        (action == Action::runAfter && (run == nullptr || !*run)) ||
        (repeats && action != Action::fail)) {
        throw std::invalid_argument("a fault needs an nth of 1 or more, an errno above 0 to fail, "
                                    "a function to run, and only a failure repeats");
    }
    for (std::size_t index = 0; index < slots.size(); ++index) {
        Slot& slot = slots[index];
        int expected = freeSlot;
        if (!slot.state.compare_exchange_strong(expected, armingSlot)) {
            continue;
        }
        slot.calls = calls;
        // Only the catch-all name limits open and openat to their creating or truncating forms.
        slot.mutatingOnly = call == "mutating";
        slot.nth = nth;
        slot.action = action;
        slot.error = error;
        slot.repeats = repeats;
        slot.run = run;
        // Clears the counters left from the slot's previous use.
        slot.seen.store(0);
        slot.fired.store(false);
        slot.state.store(activeSlot);
        activeSlots.fetch_add(1);
        return static_cast<int>(index);
    }
    throw std::runtime_error("too many faults armed at once");
}

void disarm(int index) {
    // Takes the slot out of the fast path first, then marks it draining so new readers skip it. It
    // spins until every reader already inside decide has left, and only then frees the slot for
    // arm to reuse.
    Slot& slot = slots[static_cast<std::size_t>(index)];
    activeSlots.fetch_sub(1);
    slot.state.store(drainingSlot);
    while (slot.users.load() != 0) {
        std::this_thread::yield();
    }
    slot.state.store(freeSlot);
}

// Calls on a descriptor count only on files and folders: Qt and GLib wake their event loops
// through pipes and eventfds from any thread, and those must not shift the count.
bool isFileOrFolder(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
}

struct Decision {
    Action action = Action::count; // count: go on as usual
    int error = 0;
    const std::function<void()>* run = nullptr;
};

// `fd` is the descriptor a call works on, or -1 for calls on names.
Decision decide(unsigned call, bool mutating, int fd) {
    // Fast path: one relaxed load when nothing is armed.
    if (activeSlots.load(std::memory_order_relaxed) == 0) {
        return {};
    }
    // The checks below may call fstat, which can change errno, so the caller's errno is put back
    // before returning.
    const int savedErrno = errno;
    Decision decision;
    // fstat runs at most once per call, and only when some active slot matches the call.
    int fdMatches = -1; // not yet checked
    for (Slot& slot : slots) {
        // Announced before reading state, so disarm cannot free the slot while this thread still
        // looks at it.
        slot.users.fetch_add(1);
        if (slot.state.load() == activeSlot && (slot.calls & call) != 0 &&
            (mutating || !slot.mutatingOnly)) {
            if (fd >= 0 && fdMatches < 0) {
                fdMatches = isFileOrFolder(fd) ? 1 : 0;
            }
            if (fd < 0 || fdMatches == 1) {
                // Every matching slot counts, even after another slot has decided. With nth 3 and
                // no repeats, only the third call fires; with repeats, the third and every later
                // call fail.
                const int seen = slot.seen.fetch_add(1) + 1;
                if ((seen == slot.nth || (slot.repeats && seen > slot.nth)) &&
                    slot.action != Action::count) {
                    slot.fired.store(true);
                    // When several slots fire on one call, the lowest-indexed slot's action is
                    // taken, though each of them is marked fired.
                    if (decision.action == Action::count) {
                        decision = {slot.action, slot.error, slot.run};
                    }
                }
            }
        }
        slot.users.fetch_sub(1);
    }
    errno = savedErrno;
    return decision;
}

// SIGKILL cannot be caught or ignored, so the process dies as in a crash, with no cleanup. The
// pause loop only keeps the function from returning until the signal lands.
[[noreturn]] void killNow() {
    ::kill(::getpid(), SIGKILL);
    for (;;) {
        ::pause();
    }
}

// Looks up the next definition once and caches it per call site; two threads racing here both
// store the same pointer. The process aborts if there is none, since the call could not be made at
// all.
void* nextDefinition(const char* name, std::atomic<void*>& cache) {
    void* function = cache.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, name);
        if (function == nullptr) {
            std::fprintf(stderr, "fault injection: no next definition of %s\n", name);
            std::abort();
        }
        cache.store(function, std::memory_order_release);
    }
    return function;
}

// Each use expands to its own lambda with its own static cache, and casts the pointer to the exact
// type of the C library's declaration.
#define VARNEL_NEXT(name)                                                                          \
    [] {                                                                                           \
        static std::atomic<void*> cache{nullptr};                                                  \
        return reinterpret_cast<decltype(&::name)>(nextDefinition(#name, cache));                  \
    }()

template <typename Function, typename... Arguments>
auto intercept(unsigned call, bool mutating, int fd, Function next, Arguments... arguments) {
    const Decision decision = decide(call, mutating, fd);
    switch (decision.action) {
    case Action::fail:
        errno = decision.error;
        // -1 is cast to the real call's return type, int or ssize_t.
        return static_cast<decltype(next(arguments...))>(-1);
    case Action::killBefore:
        killNow();
    // killNow never returns, so no case falls into the next.
    case Action::killAfter:
        next(arguments...);
        killNow();
    case Action::runAfter: {
        const auto result = next(arguments...);
        const int savedErrno = errno;
        (*decision.run)();
        errno = savedErrno;
        return result;
    }
    case Action::count:
        break;
    }
    return next(arguments...);
}

bool createsOrTruncates(int flags) {
    // O_TMPFILE includes the O_DIRECTORY bit, so it is tested by matching all its bits; a plain
    // O_DIRECTORY open must not count as creating.
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool takesMode(int flags) {
    // The same test decides whether open was given a mode argument: one is passed only with
    // O_CREAT or O_TMPFILE, and reading a variadic argument that was not passed is undefined.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument of open and openat, present only when the flags ask for one.
#define VARNEL_OPEN_MODE(flags)                                                                    \
    mode_t mode = 0;                                                                               \
    if (takesMode(flags)) {                                                                        \
        va_list arguments;                                                                         \
        va_start(arguments, flags);                                                                \
        mode = va_arg(arguments, mode_t);                                                          \
        va_end(arguments);                                                                         \
    }

Action actionNamed(std::string_view text) {
    // Any text other than the two kill names means a failure, whose errno is then read from the
    // same text.
    if (text == "kill-before") {
        return Action::killBefore;
    }
    if (text == "kill-after") {
        return Action::killAfter;
    }
    return Action::fail;
}

int positiveNumber(std::string_view text) {
    // Parses at most nine digits, so the value fits an int. Empty text, longer text or any
    // non-digit gives 0, which arm then rejects as nth or errno. For example "12" gives 12 and
    // "1a" gives 0.
    int value = 0;
    if (text.empty() || text.size() > 9) {
        return 0;
    }
    for (const char character : text) {
        if (character < '0' || character > '9') {
            return 0;
        }
        value = value * 10 + (character - '0');
    }
    return value;
}

[[noreturn]] void refuseVariable(const char* name, const char* value) {
    // Exits at once with status 98, without running exit handlers.
    std::fprintf(stderr, "fault injection: cannot read %s=%s\n", name, value);
    std::_Exit(98);
}

// The count mode's slot and file, set only from the environment.
int countSlot = -1;
std::string countFile;

// Runs at exit and writes, as decimal text, how many matching calls the count slot saw.
void writeCount() {
    const std::string text = std::to_string(slots[static_cast<std::size_t>(countSlot)].seen.load());
    // The next definitions directly, so writing the count neither counts nor trips a fault.
    const int fd =
        VARNEL_NEXT(open)(countFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, the same as one that cannot open the file.
    if (fd < 0 ||
        VARNEL_NEXT(write)(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "fault injection: cannot write %s\n", countFile.c_str());
        std::_Exit(98);
    }
    ::close(fd);
}

// The environment-variable mode, read once when the program starts.
struct FromEnvironment {
    FromEnvironment() {
        // The fault variable holds "<call>:<nth>:<what>", where what is kill-before, kill-after or
        // an errno number to fail with. For example "rename:2:kill-after" kills the process right
        // after the second rename. A malformed value ends the program instead of letting the test
        // run without its fault.
        if (const char* value = std::getenv(faultVariable)) {
            const std::string_view text(value);
            const std::size_t first = text.find(':');
            // Without a first colon the search starts at npos and finds nothing, so a value
            // missing either colon reaches the refusal.
            const std::size_t second = text.find(':', first == text.npos ? first : first + 1);
            if (second == text.npos) {
                refuseVariable(faultVariable, value);
            }
            const std::string_view call = text.substr(0, first);
            const int nth = positiveNumber(text.substr(first + 1, second - first - 1));
            const std::string_view what = text.substr(second + 1);
            const Action action = actionNamed(what);
            // A kill needs no errno; EIO only fills the field.
            const int error = action == Action::fail ? positiveNumber(what) : EIO;
            try {
                arm(call, nth, action, error);
            } catch (const std::exception&) {
                refuseVariable(faultVariable, value);
            }
            ::unsetenv(faultVariable);
        }
        // Count mode arms a slot that only counts, on the named call or on every mutating call,
        // and writeCount stores the total at exit. Both modes unset their variables so processes
        // that the test starts do not inherit them.
        if (const char* path = std::getenv(faultCountFileVariable)) {
            const char* call = std::getenv(faultCountCallVariable);
            try {
                countSlot = arm(call == nullptr ? "mutating" : call, 1, Action::count, 0);
            } catch (const std::exception&) {
                refuseVariable(faultCountCallVariable, call);
            }
            countFile = path;
            std::atexit(writeCount);
            ::unsetenv(faultCountFileVariable);
            ::unsetenv(faultCountCallVariable);
        }
    }
};

// A namespace-scope object, so the environment is read during static initialization, before main
// runs the tests.
const FromEnvironment fromEnvironment;

Action actionFor(FaultAction action) {
    switch (action) {
    case FaultAction::fail:
        return Action::fail;
    case FaultAction::killBefore:
        return Action::killBefore;
    case FaultAction::killAfter:
        return Action::killAfter;
    case FaultAction::runAfter:
        return Action::runAfter;
    }
    // Reached only for a value outside the enumeration.
    throw std::invalid_argument("unknown fault action");
}

} // namespace

InjectedFault::InjectedFault(Fault fault)
    : run_(std::move(fault.run)), slot_(arm(fault.call, fault.nth, actionFor(fault.action),
                                            fault.error, &run_, fault.repeats)) {}

InjectedFault::~InjectedFault() {
    disarm(slot_);
}

int InjectedFault::seen() const {
    // Counts matching calls since arming, including those after the fault fired.
    return slots[static_cast<std::size_t>(slot_)].seen.load();
}

bool InjectedFault::fired() const {
    return slots[static_cast<std::size_t>(slot_)].fired.load();
}

} // namespace varnel::test

using namespace varnel::test;

// The interposed functions, with the C library's own declarations (and their exception
// specifications). glibc exports the 64-bit variants open64, openat64 and ftruncate64 as
// separate names that callers built with 64-bit file offsets (Qt) reach; they count as their
// plain names.
extern "C" {

int open(const char* path, int flags, ...) {
    // open counts as mutating only when it creates or truncates. It is a call on a name, so the
    // file-or-folder check does not apply.
    VARNEL_OPEN_MODE(flags)
    return intercept(openCall, createsOrTruncates(flags), -1, VARNEL_NEXT(open), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    VARNEL_OPEN_MODE(flags)
    return intercept(openCall, createsOrTruncates(flags), -1, VARNEL_NEXT(open64), path, flags,
                     mode);
}

int openat(int folder, const char* path, int flags, ...) {
    VARNEL_OPEN_MODE(flags)
    return intercept(openatCall, createsOrTruncates(flags), -1, VARNEL_NEXT(openat), folder, path,
                     flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    VARNEL_OPEN_MODE(flags)
    return intercept(openatCall, createsOrTruncates(flags), -1, VARNEL_NEXT(openat64), folder, path,
                     flags, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
    // Never mutating; counted only on regular files and folders, so event-loop pipes and eventfds
    // do not shift the count.
    return intercept(readCall, false, fd, VARNEL_NEXT(read), fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    // Writes to pipes and eventfds pass through uncounted.
    return intercept(writeCall, true, fd, VARNEL_NEXT(write), fd, buffer, size);
}

int fsync(int fd) {
    return intercept(fsyncCall, true, fd, VARNEL_NEXT(fsync), fd);
}

int fdatasync(int fd) {
    return intercept(fdatasyncCall, true, fd, VARNEL_NEXT(fdatasync), fd);
}

int fchmod(int fd, mode_t mode) noexcept {
    return intercept(fchmodCall, true, fd, VARNEL_NEXT(fchmod), fd, mode);
}

int rename(const char* from, const char* to) noexcept {
    // Calls on names are matched by call alone, with no file check.
    return intercept(renameCall, true, -1, VARNEL_NEXT(rename), from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    return intercept(renameatCall, true, -1, VARNEL_NEXT(renameat), fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
              unsigned int flags) noexcept {
    return intercept(renameat2Call, true, -1, VARNEL_NEXT(renameat2), fromFolder, from, toFolder,
                     to, flags);
}

int unlink(const char* path) noexcept {
    return intercept(unlinkCall, true, -1, VARNEL_NEXT(unlink), path);
}

int unlinkat(int folder, const char* path, int flags) noexcept {
    return intercept(unlinkatCall, true, -1, VARNEL_NEXT(unlinkat), folder, path, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
    return intercept(mkdirCall, true, -1, VARNEL_NEXT(mkdir), path, mode);
}

int mkdirat(int folder, const char* path, mode_t mode) noexcept {
    return intercept(mkdiratCall, true, -1, VARNEL_NEXT(mkdirat), folder, path, mode);
}

int rmdir(const char* path) noexcept {
    return intercept(rmdirCall, true, -1, VARNEL_NEXT(rmdir), path);
}

int flock(int fd, int operation) noexcept {
    // flock is not in the mutating set, so only a slot named flock matches it.
    return intercept(flockCall, false, fd, VARNEL_NEXT(flock), fd, operation);
}

int ftruncate(int fd, off_t length) noexcept {
    return intercept(ftruncateCall, true, fd, VARNEL_NEXT(ftruncate), fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept {
    // Shares ftruncate's bit, so a fault on ftruncate matches callers built with 64-bit offsets
    // too.
    return intercept(ftruncateCall, true, fd, VARNEL_NEXT(ftruncate64), fd, length);
}

int link(const char* from, const char* to) noexcept {
    return intercept(linkCall, true, -1, VARNEL_NEXT(link), from, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    return intercept(linkatCall, true, -1, VARNEL_NEXT(linkat), fromFolder, from, toFolder, to,
                     flags);
}

} // extern "C"
