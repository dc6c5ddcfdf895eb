// The host's platform calls on Linux and other POSIX systems.
#include "cinhost/platform/Platform.h"

#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Limits.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cinhost {

std::filesystem::path filePath(const std::string &name)
{
    return std::filesystem::path(name);
}

const char *defaultModuleFileName()
{
    return "libcinfilter.so";
}

std::string executableFolder()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    std::string full(path, (size_t)length);
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

bool openModule(const std::string &path, LoadedModule &module, std::string &error)
{
    // A bare name would send dlopen searching the library path; the host
    // means the file it names, so a name without a folder is taken as ./name.
    std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    module.handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle) return true;
    const char *reason = dlerror();
    error = reason ? reason : "unknown loader error";
    return false;
}

void *moduleSymbol(const LoadedModule &module, const char *name)
{
    return dlsym(module.handle, name);
}

void closeModule(LoadedModule &module)
{
    if (module.handle) dlclose(module.handle);
    module.handle = nullptr;
}

namespace {

constexpr size_t kLargePage = size_t(2) << 20;

} // namespace

void *allocateImageMemory(size_t size)
{
    if (size == 0) return nullptr;
    // One large page more than asked, so that the block can start on a
    // large-page boundary; the unused head and tail are given back.
    const size_t span = (size + kLargePage - 1) / kLargePage * kLargePage;
    if (span < size || span + kLargePage < span) return nullptr;
    void *raw = mmap(nullptr, span + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = ((uintptr_t)raw + kLargePage - 1) & ~(uintptr_t)(kLargePage - 1);
    const size_t head = start - (uintptr_t)raw;
    if (head) munmap(raw, head);
    if (kLargePage - head) munmap((void *)(start + span), kLargePage - head);
#ifdef MADV_HUGEPAGE
    madvise((void *)start, span, MADV_HUGEPAGE);
#endif
    return (void *)start;
}

void populateImageMemory(void *block, size_t from, size_t to) noexcept
{
#ifdef MADV_POPULATE_WRITE
    // Whole pages only: the block starts on a large page.
    const size_t page = 4096;
    from = (from + page - 1) / page * page;
    if (block && to > from) madvise(static_cast<char *>(block) + from, to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)from;
    (void)to;
#endif
}

void releaseImageMemory(void *block, size_t size)
{
    if (!block) return;
    munmap(block, (size + kLargePage - 1) / kLargePage * kLargePage);
}

std::FILE *createNewFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // Locked while it is open, and still under its name once locked: a sweep
    // of stale files may have removed it in between, and then the name is
    // given up as taken.
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
         held.st_dev != named.st_dev)) {
        close(fd);
        errno = EEXIST;
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "wb");
    if (!file) close(fd);
    return file;
}

long currentProcessId() noexcept
{
    return (long)getpid();
}

void removeFileNow(const char *path) noexcept
{
    unlink(path);
}

void sleepBriefly() noexcept
{
    usleep(100000);
}

namespace {

// Removes this process's named temporary files and exits as a shell reports
// death by the signal (128 + its number), without running destructors or
// exit handlers, which are not safe here.
extern "C" void exitOnSignal(int signalNumber)
{
    removeRememberedTemporaries();
    _exit(128 + signalNumber);
}

} // namespace

void installInterruptCleanup()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = exitOnSignal;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signalNumber : signals) sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : signals) {
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signalNumber, &action, nullptr);
    }
}

int giveUpSignal() noexcept
{
    return SIGUSR1;
}

void installGiveUpCleanup()
{
    struct sigaction action {};
    action.sa_handler = exitOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(giveUpSignal(), &action, nullptr);
}

// The handlers exit at once, so a conversion never sees an interruption.
int interruptExitStatus() noexcept
{
    return 0;
}

namespace {

// The mapped views that a bus error may fall in. A page of a file that was
// cut short while it was mapped gives SIGBUS when it is read; the handler
// puts a page of zeros in its place, marks the view lost and lets the read
// go on, so that the conversion fails in plain words instead of ending the
// process. A bus error elsewhere goes to the handler that was there before.
struct MappedView {
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> lost{false};
};
constexpr int kViews = 8;
MappedView mappedViews[kViews];
struct sigaction previousBusHandler {};
std::atomic<uintptr_t> pageSize{0};

extern "C" void onBusError(int, siginfo_t *info, void *)
{
    const uintptr_t address = (uintptr_t)info->si_addr;
    for (MappedView &view : mappedViews) {
        const uintptr_t start = view.start.load();
        if (start == 0 || address < start || address - start >= view.size.load()) continue;
        const uintptr_t page = pageSize.load();
        void *at = (void *)(address & ~(page - 1));
        if (mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
        view.lost.store(true);
        return;
    }
    // Not a view's: the fault happens again under the earlier handler.
    sigaction(SIGBUS, &previousBusHandler, nullptr);
}

void installBusErrorHandler()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    pageSize.store((uintptr_t)sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusHandler);
}

MappedView *viewAt(const void *view) noexcept
{
    for (MappedView &slot : mappedViews)
        if (slot.start.load() == (uintptr_t)view) return &slot;
    return nullptr;
}

} // namespace

const void *mapWholeFile(std::FILE *file, size_t &size)
{
    struct stat info;
    const int fd = fileno(file);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        (uint64_t)info.st_size > SIZE_MAX)
        return nullptr;
    MappedView *slot = viewAt(nullptr);
    if (!slot) return nullptr;
    installBusErrorHandler();
    // Populated up front: the pages are the page cache's own, so nothing is
    // zeroed or copied, and the first touch of each page costs no fault.
    void *view = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (view == MAP_FAILED) return nullptr;
    size = (size_t)info.st_size;
    slot->lost.store(false);
    slot->size.store(size);
    slot->start.store((uintptr_t)view);
    return view;
}

void unmapWholeFile(const void *view, size_t size)
{
    if (!view) return;
    if (MappedView *slot = viewAt(view)) slot->start.store(0);
    munmap(const_cast<void *>(view), size);
}

bool mappedViewLost(const void *view) noexcept
{
    const MappedView *slot = view ? viewAt(view) : nullptr;
    return slot && slot->lost.load();
}

uint64_t availableMemory()
{
    if (const char *test = std::getenv("CINHOST_TEST_AVAILABLE_MEMORY")) return std::strtoull(test, nullptr, 10);
    uint64_t available = 0;
    std::ifstream info("/proc/meminfo");
    for (std::string key; info >> key;) {
        uint64_t kib = 0;
        info >> kib;
        if (key == "MemAvailable:") available = kib * 1024;
        info.ignore(64, '\n');
    }
    // What the groups leave now (not the figures read when the process began).
    const uint64_t room = readControlGroupLimits("").memoryRoom;
    if (room > 0 && (available == 0 || room < available)) available = room;
    return available;
}

bool makePrivateFolder(const std::string &path)
{
    return mkdir(path.c_str(), 0700) == 0;
}

void holdClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

void endLinesWithLineFeeds() {}

} // namespace cinhost
