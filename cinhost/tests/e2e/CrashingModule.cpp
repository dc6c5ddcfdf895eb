// A stand-in filter module for the tests: it passes every call on to the
// real module named by CINHOST_REAL_MODULE, except a load of a file whose
// real name (links followed) holds "crash", where it dies as a faulty module
// would. Before a load it also does what another process or another module
// might: with CINHOST_TEST_SWAP_FROM=A and CINHOST_TEST_SWAP_TO=B it renames
// A over B, as a farm replaces a frame between the query and the load; with
// CINHOST_TEST_BITMAP_WIDTH=N it sets the bitmap's width to N, as a module
// that delivers rows of another width would say so.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#include <dlfcn.h>

#include "host/FilterEntry.h"

namespace {

template <typename Proc> Proc realEntry(const char *name)
{
    const char *path = std::getenv("CINHOST_REAL_MODULE");
    void *module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return module ? reinterpret_cast<Proc>(dlsym(module, name)) : nullptr;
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
    char target[PATH_MAX];
    if (request->fileName && realpath(request->fileName, target) && std::strstr(target, "crash")) std::raise(SIGSEGV);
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
