// The host's platform calls on Windows.
#include "cinhost/platform/Platform.h"

#include <atomic>
#include <cstdlib>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "cinhost/platform/Interrupt.h"

namespace cinhost {

std::filesystem::path filePath(const std::string &name)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), (int)name.size(), nullptr, 0);
    if (length <= 0) return std::filesystem::path(name);
    std::wstring wide((size_t)length, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), (int)name.size(), wide.data(), length);
    return std::filesystem::path(wide);
}

const char *defaultModuleFileName()
{
    return "cinfilter.dll";
}

std::string executableFolder()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string full(path, length);
    size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
}

bool openModule(const std::string &path, LoadedModule &module, std::string &error)
{
    // Only the named file: no search of the system folders or PATH for a
    // module of the same name.
    HMODULE handle = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle) {
        module.handle = (void *)handle;
        return true;
    }
    error = windowsErrorWords(GetLastError());
    return false;
}

std::string windowsErrorWords(unsigned long code)
{
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = 0;
    return n > 0 ? std::string(text) : "Windows error " + std::to_string(code);
}

void *moduleSymbol(const LoadedModule &module, const char *name)
{
    return (void *)GetProcAddress((HMODULE)module.handle, name);
}

void closeModule(LoadedModule &module)
{
    if (module.handle) FreeLibrary((HMODULE)module.handle);
    module.handle = nullptr;
}

void *allocateImageMemory(size_t size)
{
    if (size == 0) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseImageMemory(void *block, size_t)
{
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}

void populateImageMemory(void *, size_t, size_t) noexcept {}

std::FILE *createNewFile(const std::string &path)
{
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE *file = _fdopen(fd, "wb");
    if (!file) _close(fd);
    return file;
}

long currentProcessId() noexcept
{
    return (long)GetCurrentProcessId();
}

void removeFileNow(const char *path) noexcept
{
    DeleteFileA(path);
}

void sleepBriefly() noexcept
{
    Sleep(100);
}

namespace {

std::atomic<int> requestedExit{0};
std::atomic<bool> eventsLeftToHost{false};

// Runs on a thread of its own. The main thread sees the request at its next
// row, stops, removes its temporary file on the way out and exits with the
// status asked for. A close, logoff or shutdown ends the process when this
// returns, so the handler waits for that, and at the last removes what it
// can and exits itself. In a worker the frame goes on: Ctrl-C and
// Ctrl-Break are the host's alone, and nothing is asked of the main thread.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const int status = interrupt ? 130 : event == CTRL_CLOSE_EVENT ? 129 : 143;
    if (eventsLeftToHost.load()) {
        if (interrupt) return TRUE;
    } else {
        requestedExit.store(status);
    }
    for (int waited = 0; waited < 40; ++waited) Sleep(100);
    removeRememberedTemporaries();
    ExitProcess((UINT)status);
    return TRUE;
}

} // namespace

void leaveConsoleEventsToHost()
{
    eventsLeftToHost.store(true);
    installInterruptCleanup();
}

void stopConversion() noexcept
{
    requestedExit.store(130);
}

void installInterruptCleanup()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// The frames of a batch are converted in this process: no workers to give up.
int giveUpSignal() noexcept
{
    return 0;
}

void installGiveUpCleanup() {}

int interruptExitStatus() noexcept
{
    return requestedExit.load();
}

// Files are read rather than mapped here.
const void *mapWholeFile(std::FILE *, size_t &)
{
    return nullptr;
}

void unmapWholeFile(const void *, size_t) {}

bool mappedViewLost(const void *) noexcept
{
    return false;
}

uint64_t availableMemory()
{
    if (const char *test = std::getenv("CINHOST_TEST_AVAILABLE_MEMORY")) return std::strtoull(test, nullptr, 10);
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? (uint64_t)status.ullAvailPhys : 0;
}

bool makePrivateFolder(const std::string &path)
{
    return _mkdir(path.c_str()) == 0;
}

// The console runtime gives every process its three streams.
void holdClosedStandardStreams() {}

// Binary mode: the runtime writes each '\n' as it is. A console moves to the
// start of the next line on a line feed alone.
void endLinesWithLineFeeds()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace cinhost
