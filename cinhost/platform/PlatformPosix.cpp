// The host's platform calls on Linux and other POSIX systems.
#include "cinhost/platform/Platform.h"

#include "cinhost/platform/Interrupt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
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

void releaseImageMemory(void *block, size_t size)
{
    if (!block) return;
    munmap(block, (size + kLargePage - 1) / kLargePage * kLargePage);
}

std::FILE *createNewFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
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

// The handlers exit at once, so a conversion never sees an interruption.
int interruptExitStatus() noexcept
{
    return 0;
}

const void *mapWholeFile(std::FILE *file, size_t &size)
{
    struct stat info;
    const int fd = fileno(file);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        (uint64_t)info.st_size > SIZE_MAX)
        return nullptr;
    // Populated up front: the pages are the page cache's own, so nothing is
    // zeroed or copied, and the first touch of each page costs no fault.
    void *view = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (view == MAP_FAILED) return nullptr;
    size = (size_t)info.st_size;
    return view;
}

void unmapWholeFile(const void *view, size_t size)
{
    if (view) munmap(const_cast<void *>(view), size);
}

} // namespace cinhost
