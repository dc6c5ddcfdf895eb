// A stand-in filter module for the tests: it passes every call on to the
// real module named by CINHOST_REAL_MODULE, except a load of a file whose
// real name (links followed) holds "crash", where it dies as a faulty module
// would: by a segmentation fault, or on Windows an access violation. Before
// a load it also does what another process or another module might: with
// CINHOST_TEST_SWAP_FROM=A and CINHOST_TEST_SWAP_TO=B it renames A over B,
// as a farm replaces a frame between the query and the load; with
// CINHOST_TEST_BITMAP_WIDTH=N it sets the bitmap's width to N, as a module
// that delivers rows of another width would say so.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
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

bool namesACrash(const char *fileName)
{
    if (!fileName) return false;
#ifdef _WIN32
    char target[MAX_PATH] = {};
    const HANDLE file = CreateFileA(fileName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD length = GetFinalPathNameByHandleA(file, target, MAX_PATH, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    return length > 0 && length < MAX_PATH && std::strstr(target, "crash");
#else
    char target[PATH_MAX];
    return realpath(fileName, target) && std::strstr(target, "crash");
#endif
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
    if (namesACrash(request->fileName)) {
#ifdef _WIN32
        *static_cast<volatile int *>(nullptr) = 0;
#else
        std::raise(SIGSEGV);
#endif
    }
    const char *swapFrom = std::getenv("CINHOST_TEST_SWAP_FROM"), *swapTo = std::getenv("CINHOST_TEST_SWAP_TO");
    if (swapFrom && swapTo) std::rename(swapFrom, swapTo);
    if (const char *width = std::getenv("CINHOST_TEST_BITMAP_WIDTH")) request->bitmap->width = std::atoi(width);
    const FltLoadProc real = realEntry<FltLoadProc>("fltLoad");
    return real ? real(request) : RC_FILE_OPEN;
}

int32_t HOST_CALL fltSave(FltSaveRequest *request)
{
    const FltSaveProc real = realEntry<FltSaveProc>("fltSave");
    return real ? real(request) : RC_FILE_CREATE;
}

} // extern "C"
