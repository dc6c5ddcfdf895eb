// A stand-in filter module for the worker tests: it passes every call on to
// the real module named by CINHOST_REAL_MODULE, except a load of a file whose
// real name (links followed) holds one of these words:
//   hold   the load says "crashing module: holding NAME" on standard error
//          and waits until the descriptor CINHOST_TEST_HOLD_FD reads its end
//          (POSIX; the test closes the other end of that pipe), or, where a
//          scheduler passes no descriptors to the job, until the file that
//          CINHOST_TEST_HOLD_UNTIL names exists, then goes on;
//   crash  the load dies as a faulty module would (after a hold, if both): by
//          a segmentation fault, or on Windows an access violation;
//   fewer  the load hands the host every row but the last.
// Before any load it also does what another process or another module
// might: with CINHOST_TEST_SWAP_FROM=A and CINHOST_TEST_SWAP_TO=B it renames
// A over B, as a farm replaces a frame between the query and the load; with
// CINHOST_TEST_BITMAP_WIDTH=N it sets the bitmap's width to N, as a module
// that delivers rows of another width would say so; with
// CINHOST_TEST_REWRITE_WIDTH=N (POSIX) it writes N into the three channels'
// width fields of the file in place, as another process rewriting the frame
// would, and sets the modification time back, as a rewrite within one tick
// of the file system's clock leaves it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/FilterEntry.h"

namespace {

template <typename Proc> Proc realEntry(const char *name)
{
    const char *path = std::getenv("CINHOST_REAL_MODULE");
#ifdef _WIN32
    HMODULE module = path ? LoadLibraryA(path) : nullptr;
    return module ? reinterpret_cast<Proc>(reinterpret_cast<void *>(GetProcAddress(module, name))) : nullptr;
#else
    void *module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return module ? reinterpret_cast<Proc>(dlsym(module, name)) : nullptr;
#endif
}

// The last part of the real name of the file, links followed, into name; false
// when there is none.
bool realBaseName(const char *fileName, char (&name)[4096])
{
    if (!fileName) return false;
#ifdef _WIN32
    char target[MAX_PATH] = {};
    const HANDLE file = CreateFileA(fileName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD length = GetFinalPathNameByHandleA(file, target, MAX_PATH, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (length == 0 || length >= MAX_PATH) return false;
    const char *slash = std::strrchr(target, '\\');
#else
    char target[PATH_MAX];
    if (!realpath(fileName, target)) return false;
    const char *slash = std::strrchr(target, '/');
#endif
    std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : target);
    return true;
}

void holdUntilReleased(const char *name)
{
    std::fprintf(stderr, "crashing module: holding %s\n", name);
    std::fflush(stderr);
    if (const char *until = std::getenv("CINHOST_TEST_HOLD_UNTIL")) {
        std::FILE *go;
        while (!(go = std::fopen(until, "rb"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::fclose(go);
        return;
    }
#ifndef _WIN32
    const char *fd = std::getenv("CINHOST_TEST_HOLD_FD");
    if (!fd) return;
    char byte;
    while (read(std::atoi(fd), &byte, 1) < 0 && errno == EINTR) {
    }
#endif
}

[[noreturn]] void crash()
{
#ifdef _WIN32
    *static_cast<volatile int *>(nullptr) = 0;
#else
    std::raise(SIGSEGV);
#endif
    std::abort();
}

// The host's callback and its value, behind the one that drops the last row.
struct RowPassage {
    RowDeliverProc deliver;
    uintptr_t userData;
    int32_t rows;
};

int32_t HOST_CALL allButTheLastRow(uintptr_t context, HostBitmap *bitmap, uint8_t *row, int32_t flags,
                                   int32_t rowIndex, int32_t rowCount, uintptr_t userData)
{
    const RowPassage *passage = reinterpret_cast<const RowPassage *>(userData);
    if (rowIndex == passage->rows - 1) return RC_SUCCESS;
    return passage->deliver(context, bitmap, row, flags, rowIndex, rowCount, passage->userData);
}

#ifndef _WIN32
void rewriteWidth(const char *fileName, uint32_t width)
{
    const int fd = open(fileName, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat before;
    if (fstat(fd, &before) == 0) {
        const unsigned char word[4] = {(unsigned char)(width >> 24), (unsigned char)(width >> 16),
                                       (unsigned char)(width >> 8), (unsigned char)width};
        for (off_t at : {200, 228, 256})
            if (pwrite(fd, word, 4, at) != 4) break;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
    }
    close(fd);
}
#endif

} // namespace

extern "C" {

int32_t HOST_CALL fltInfo(FltInfoRequest *request)
{
    const FltInfoProc real = realEntry<FltInfoProc>("fltInfo");
    return real ? real(request) : RC_FILE_OPEN;
}

int32_t HOST_CALL fltLoad(FltLoadRequest *request)
{
    const char *swapFrom = std::getenv("CINHOST_TEST_SWAP_FROM"), *swapTo = std::getenv("CINHOST_TEST_SWAP_TO");
    if (swapFrom && swapTo) std::rename(swapFrom, swapTo);
    if (const char *width = std::getenv("CINHOST_TEST_BITMAP_WIDTH")) request->bitmap->width = std::atoi(width);
#ifndef _WIN32
    if (const char *width = std::getenv("CINHOST_TEST_REWRITE_WIDTH"))
        rewriteWidth(request->fileName, (uint32_t)std::strtoul(width, nullptr, 10));
#endif
    const FltLoadProc real = realEntry<FltLoadProc>("fltLoad");
    char name[4096];
    if (!realBaseName(request->fileName, name)) return real ? real(request) : RC_FILE_OPEN;
    if (std::strstr(name, "hold")) holdUntilReleased(name);
    if (std::strstr(name, "crash")) crash();
    if (!real) return RC_FILE_OPEN;
    if (!std::strstr(name, "fewer")) return real(request);
    RowPassage passage{request->rowDeliver, request->deliverUserData, request->bitmap->height};
    request->rowDeliver = allButTheLastRow;
    request->deliverUserData = reinterpret_cast<uintptr_t>(&passage);
    return real(request);
}

int32_t HOST_CALL fltSave(FltSaveRequest *request)
{
    const FltSaveProc real = realEntry<FltSaveProc>("fltSave");
    return real ? real(request) : RC_FILE_CREATE;
}

} // extern "C"
