// Worker processes on Windows, where a process cannot be forked with the
// module loaded: each worker is cinhost.exe itself, started in its worker
// mode with its requests on standard input and its answers on standard
// output. The batch's options and every name go over the pipe, never on a
// command line. A thread per worker reads its answers; the host waits on
// one event that those threads and its console handler set.
#include "cinhost/batch/Workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "cinhost/batch/WorkerProtocol.h"
#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"

namespace cinhost {
namespace {

// The console handler's only state during a run: the stops so far and the
// signal that the last stands for.
std::atomic<int> gStops{0};
std::atomic<int> gLastStop{0};

// Set when an answer or a stop arrives; made once and kept for the life of
// the process, so that a late console handler never meets a closed handle.
HANDLE wakeEvent()
{
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onStopEvent(DWORD event)
{
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    gLastStop.store(interrupt ? 2 : event == CTRL_CLOSE_EVENT ? 1 : 15);
    gStops.fetch_add(1);
    SetEvent(wakeEvent());
    // Ctrl-C and Ctrl-Break end here: the run finishes its frames and exits
    // on its own. A close, logoff or shutdown ends the process once the
    // handlers return; the platform's handler, next, holds it for the
    // seconds the system allows.
    return interrupt ? TRUE : FALSE;
}

// The run's console handler, in front of the platform's for as long as the
// run lasts.
class ConsoleStops {
public:
    ConsoleStops()
    {
        wakeEvent();
        gStops.store(0);
        SetConsoleCtrlHandler(onStopEvent, TRUE);
    }
    ~ConsoleStops() { SetConsoleCtrlHandler(onStopEvent, FALSE); }
    ConsoleStops(const ConsoleStops &) = delete;
    ConsoleStops &operator=(const ConsoleStops &) = delete;
};

PipeEnd pipeEnd(HANDLE handle)
{
    return (PipeEnd)(intptr_t)handle;
}

HANDLE handleOf(PipeEnd end)
{
    return (HANDLE)(intptr_t)end;
}

void closeHandle(HANDLE &handle)
{
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

std::wstring runningProgram()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size());
        if (length == 0) return std::wstring();
        if (length < path.size()) return path.substr(0, length);
        path.resize(2 * path.size());
    }
}

std::string howItEnded(DWORD code)
{
    char text[40];
    // Exit codes from 0xC0000000 are the exceptions that ended a process (a crash).
    if ((code & 0xC0000000u) == 0xC0000000u)
        std::snprintf(text, sizeof text, "exception 0x%08lX", (unsigned long)code);
    else
        std::snprintf(text, sizeof text, "exit status %lu", (unsigned long)code);
    return text;
}

SECURITY_ATTRIBUTES inheritable()
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// The workers' standard error: the host's own, or NUL when it has none.
HANDLE inheritableStandardError()
{
    HANDLE copy = nullptr;
    const HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    if (own && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return copy;
    SECURITY_ATTRIBUTES attributes = inheritable();
    copy = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0,
                       nullptr);
    return copy == INVALID_HANDLE_VALUE ? nullptr : copy;
}

class StartedWorkers : public WorkerPool {
public:
    StartedWorkers(unsigned jobs, const FrameWork &work)
        : workers_(jobs ? jobs : 1), work_(work), program_(runningProgram()), errors_(inheritableStandardError())
    {
        SECURITY_ATTRIBUTES attributes = inheritable();
        giveUp_ = CreateEventW(&attributes, TRUE, FALSE, nullptr);
    }
    ~StartedWorkers() override
    {
        for (size_t i = 0; i < workers_.size(); ++i) finish(i);
        closeHandle(giveUp_);
        closeHandle(errors_);
    }
    StartedWorkers(const StartedWorkers &) = delete;
    StartedWorkers &operator=(const StartedWorkers &) = delete;

    bool start(size_t i, std::string &reason) override
    {
        if (program_.empty() || !errors_ || !giveUp_) return failed(reason, GetLastError());
        HANDLE requestRead = nullptr, requestWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
        if (!CreatePipe(&requestRead, &requestWrite, nullptr, 0)) return failed(reason, GetLastError());
        if (!CreatePipe(&answerRead, &answerWrite, nullptr, 0)) {
            const DWORD error = GetLastError();
            CloseHandle(requestRead);
            CloseHandle(requestWrite);
            return failed(reason, error);
        }
        // Only the worker's own ends are inheritable, and only while it is
        // made: the host makes one process at a time, so that no worker holds
        // another's pipe open.
        SetHandleInformation(requestRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(answerWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = requestRead;
        startup.hStdOutput = answerWrite;
        startup.hStdError = errors_;
        // No name is on the command line: the program is named apart, and the
        // batch's names and options go over the pipe.
        const std::string mode = kWorkerMode;
        std::wstring commandLine = L"cinhost " + std::wstring(mode.begin(), mode.end()) + L" " +
                                   std::to_wstring((unsigned long long)(uintptr_t)giveUp_);
        PROCESS_INFORMATION made{};
        const BOOL started = CreateProcessW(program_.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &made);
        const DWORD error = GetLastError();
        CloseHandle(requestRead);
        CloseHandle(answerWrite);
        if (!started) {
            CloseHandle(requestWrite);
            CloseHandle(answerRead);
            return failed(reason, error);
        }
        CloseHandle(made.hThread);
        Worker &worker = workers_[i];
        worker.process = made.hProcess;
        worker.requests = requestWrite;
        worker.answers = answerRead;
        worker.reader = std::thread(&StartedWorkers::readAnswers, this, i, answerRead);
        if (!sendMessage(pipeEnd(requestWrite), Message{0, work_.setup})) {
            reason = "it ended before it took its setup (" + finish(i) + ")";
            return false;
        }
        return true;
    }

    bool send(size_t i, const Message &request) override
    {
        return sendMessage(pipeEnd(workers_[i].requests), request);
    }

    void wait(const std::vector<size_t> &, int milliseconds, std::vector<Arrival> &arrivals, Stops &stops) override
    {
        bool waiting = gStops.load() == stops.count;
        if (waiting) {
            std::lock_guard<std::mutex> hold(lock_);
            waiting = arrived_.empty();
        }
        if (waiting) WaitForSingleObject(wakeEvent(), (DWORD)milliseconds);
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (Arrival &arrival : arrived_) arrivals.push_back(std::move(arrival));
            arrived_.clear();
        }
        stops.count = gStops.load();
        stops.lastSignal = gLastStop.load();
    }

    void abandon(const std::vector<size_t> &busy) override
    {
        // The workers stop at their next row and remove their temporary
        // files; told once more, the host ends them at once.
        if (!gaveUp_) {
            SetEvent(giveUp_);
            gaveUp_ = true;
            return;
        }
        for (size_t i : busy) TerminateProcess(workers_[i].process, 130);
    }

    std::string finish(size_t i) override
    {
        Worker &worker = workers_[i];
        // The worker sees the end of its requests and ends.
        closeHandle(worker.requests);
        std::string ended;
        if (worker.process) {
            WaitForSingleObject(worker.process, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(worker.process, &code);
            ended = howItEnded(code);
            closeHandle(worker.process);
        }
        // Its answers ended with it.
        if (worker.reader.joinable()) worker.reader.join();
        closeHandle(worker.answers);
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t k = arrived_.size(); k-- > 0;)
            if (arrived_[k].worker == i) arrived_.erase(arrived_.begin() + (ptrdiff_t)k);
        return ended;
    }

private:
    struct Worker {
        HANDLE process = nullptr;
        HANDLE requests = nullptr; // the host writes requests here
        HANDLE answers = nullptr;  // and the reader thread reads the answers here
        std::thread reader;
    };

    static bool failed(std::string &reason, DWORD error)
    {
        reason = windowsErrorWords(error);
        return false;
    }

    void readAnswers(size_t i, HANDLE answers)
    {
        for (;;) {
            Arrival arrival;
            arrival.worker = i;
            arrival.answered = receiveMessage(pipeEnd(answers), arrival.answer);
            const bool ended = !arrival.answered;
            {
                std::lock_guard<std::mutex> hold(lock_);
                arrived_.push_back(std::move(arrival));
            }
            SetEvent(wakeEvent());
            if (ended) return;
        }
    }

    std::vector<Worker> workers_;
    const FrameWork &work_;
    const std::wstring program_;
    HANDLE errors_ = nullptr; // the workers' standard error, inheritable
    HANDLE giveUp_ = nullptr; // set to make the workers give their frames up, inheritable
    bool gaveUp_ = false;
    std::mutex lock_;
    std::vector<Arrival> arrived_;
};

LONG WINAPI endOnCrash(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

long readSome(PipeEnd end, void *buffer, size_t count)
{
    DWORD got = 0;
    if (ReadFile(handleOf(end), buffer, (DWORD)std::min<size_t>(count, 1u << 30), &got, nullptr)) return (long)got;
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

long writeSome(PipeEnd end, const void *buffer, size_t count)
{
    DWORD put = 0;
    if (WriteFile(handleOf(end), buffer, (DWORD)std::min<size_t>(count, 1u << 30), &put, nullptr)) return (long)put;
    return -1;
}

int runFrames(unsigned jobs, const FrameWork &work)
{
    ConsoleStops stops;
    StartedWorkers workers(jobs, work);
    return handOutFrames(workers, jobs, work);
}

int runWorkerProcess(const std::vector<std::string> &arguments, const FrameTaskMaker &makeTask)
{
    // A crash in the module ends the worker at once, with the exception as
    // its exit code: no dialog box waits for a user to answer it, and no
    // debugger is started.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
    leaveConsoleEventsToHost();
    const HANDLE requests = GetStdHandle(STD_INPUT_HANDLE);
    // Nothing but the answers may reach the host's pipe: the program's own
    // standard output goes to NUL.
    HANDLE answers = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &answers, 0,
                         FALSE, DUPLICATE_SAME_ACCESS) ||
        !std::freopen("NUL", "wb", stdout))
        return 1;
    // The host's event to give up the frame in progress (after a stop).
    if (arguments.size() == 1) {
        const HANDLE giveUp = (HANDLE)(uintptr_t)std::strtoull(arguments[0].c_str(), nullptr, 10);
        std::thread([giveUp] {
            if (WaitForSingleObject(giveUp, INFINITE) == WAIT_OBJECT_0) stopConversion();
        }).detach();
    }
    return serveSetup(pipeEnd(requests), pipeEnd(answers), makeTask) ? 0 : 1;
}

unsigned workersTheLimitsAllow(unsigned wanted, std::string &)
{
    return wanted;
}

unsigned processorCount()
{
    // The processors this process may run on, as sched_getaffinity gives them on Linux.
    DWORD_PTR mine = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine != 0) {
        unsigned count = 0;
        for (; mine; mine &= mine - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? (unsigned)info.dwNumberOfProcessors : 1;
}

// A console answers GetConsoleMode; _isatty is true of every character
// device, the null device too.
bool standardErrorIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The progress line is drawn over with spaces, which every console takes.
// The erasing escape needs the console's virtual-terminal processing, and
// Wine's console takes the mode but prints the escape as characters.
bool standardErrorTakesEscapes()
{
    return false;
}

void makeStandardOutputBinary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

void stallWorker()
{
    Sleep(INFINITE);
}

} // namespace cinhost
