// A stand-in filter module for the worker tests: it passes every call on to
// the real module named by CINHOST_REAL_MODULE, except a load of a file whose
// real name (links followed) holds one of these words:
//   hold   the load says "crashing module: holding NAME" on standard error
//          and waits until the descriptor CINHOST_TEST_HOLD_FD reads its end
//          (the test closes the other end of that pipe), then goes on;
//   crash  the load dies as a faulty module would (after a hold, if both);
//   fewer  the load hands the host every row but the last.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

#include "host/FilterEntry.h"

namespace {

template <typename Proc> Proc realEntry(const char *name)
{
    const char *path = std::getenv("CINHOST_REAL_MODULE");
    void *module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return module ? reinterpret_cast<Proc>(dlsym(module, name)) : nullptr;
}

void holdUntilReleased(const char *name)
{
    std::fprintf(stderr, "crashing module: holding %s\n", name);
    std::fflush(stderr);
    const char *fd = std::getenv("CINHOST_TEST_HOLD_FD");
    if (!fd) return;
    char byte;
    while (read(std::atoi(fd), &byte, 1) < 0 && errno == EINTR) {
    }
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

} // namespace

extern "C" {

int32_t HOST_CALL fltInfo(FltInfoRequest *request)
{
    const FltInfoProc real = realEntry<FltInfoProc>("fltInfo");
    return real ? real(request) : RC_FILE_OPEN;
}

int32_t HOST_CALL fltLoad(FltLoadRequest *request)
{
    const FltLoadProc real = realEntry<FltLoadProc>("fltLoad");
    char target[PATH_MAX];
    if (!request->fileName || !realpath(request->fileName, target)) return real ? real(request) : RC_FILE_OPEN;
    const char *slash = std::strrchr(target, '/');
    const char *name = slash ? slash + 1 : target;
    if (std::strstr(name, "hold")) holdUntilReleased(name);
    if (std::strstr(name, "crash")) std::raise(SIGSEGV);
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
