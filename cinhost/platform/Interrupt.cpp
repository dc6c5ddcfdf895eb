// The table of named temporary files that an interruption removes, and the
// writers' per-row checkpoint with the tests' pause hook.
#include "cinhost/platform/Interrupt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cinhost/platform/Platform.h"

namespace cinhost {
namespace {

// A slot is free (owner 0), being filled (owner -1) or holds a path of the
// process whose id is its owner. A handler reads only slots of its own
// process, so a child forked while the parent held a temporary file leaves
// that file to the parent.
constexpr int kSlots = 32;
constexpr size_t kPathBytes = 4096;

struct Slot {
    std::atomic<long> owner{0};
    char path[kPathBytes];
};

Slot slots[kSlots];
static_assert(std::atomic<long>::is_always_lock_free, "the handlers read the table without locks");

long envNumber(const char *name)
{
    const char *text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace

int rememberTemporary(const std::string &path)
{
    if (path.size() >= kPathBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        long expected = 0;
        if (!slots[i].owner.compare_exchange_strong(expected, -1)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].owner.store(currentProcessId());
        return i;
    }
    return -1;
}

void forgetTemporary(int ticket)
{
    if (ticket >= 0 && ticket < kSlots) slots[ticket].owner.store(0);
}

void removeRememberedTemporaries() noexcept
{
    const long self = currentProcessId();
    for (Slot &slot : slots)
        if (slot.owner.load() == self) removeFileNow(slot.path);
}

bool rowCheckpoint(size_t rowsDone) noexcept
{
    // CINHOST_TEST_PAUSE_AFTER_ROWS=N: after row N the conversion says so on
    // standard error and waits for a signal, with part of its output written.
    static const long pauseAfter = envNumber("CINHOST_TEST_PAUSE_AFTER_ROWS");
    static const bool resumeOnInput = envNumber("CINHOST_TEST_RESUME_ON_INPUT") == 1;
    if (pauseAfter > 0 && rowsDone == (size_t)pauseAfter) {
        std::fprintf(stderr, "cinhost: test hook: paused after %ld rows\n", pauseAfter);
        std::fflush(stderr);
        if (resumeOnInput) {
            for (int c = std::getchar(); c != '\n' && c != EOF;) c = std::getchar();
        } else {
            while (interruptExitStatus() == 0) sleepBriefly();
        }
    }
    return interruptExitStatus() == 0;
}

bool testWantsNamedTemporary()
{
    return envNumber("CINHOST_TEST_NAMED_TEMPORARY") == 1;
}

} // namespace cinhost
