// A stand-in filter module for the worker and farm tests: it passes every
// call on to the real module named by CINHOST_REAL_MODULE, except a load of
// a file whose real name (links followed) holds "crash", where it dies as a
// faulty module would, or "stall", where it says so on standard error
// ("stalled on NAME") and waits until the file that
// CINHOST_TEST_STALL_UNTIL names exists (for ever without it), as a frame
// on slow storage would, before it goes on.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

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
    const bool named = request->fileName && realpath(request->fileName, target);
    if (named && std::strstr(target, "crash")) std::raise(SIGSEGV);
    if (named && std::strstr(target, "stall")) {
        std::fprintf(stderr, "stalled on %s\n", request->fileName);
        std::fflush(stderr);
        const char *until = std::getenv("CINHOST_TEST_STALL_UNTIL");
        const timespec pause{0, 20 * 1000 * 1000};
        while (!until || access(until, F_OK) != 0) nanosleep(&pause, nullptr);
    }
    const FltLoadProc real = realEntry<FltLoadProc>("fltLoad");
    return real ? real(request) : RC_FILE_OPEN;
}

int32_t HOST_CALL fltSave(FltSaveRequest *request)
{
    const FltSaveProc real = realEntry<FltSaveProc>("fltSave");
    return real ? real(request) : RC_FILE_CREATE;
}

} // extern "C"
