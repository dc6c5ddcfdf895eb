// Frames on Windows: converted one after another in the host's own process
// whatever the number of jobs asked, since a process there cannot be forked
// with the module loaded. Ctrl-C or SIGTERM stops the run after the frame in
// progress.
#include "cinhost/Workers.h"

#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace cinhost {
namespace {

// The signal handler's only state: the signal that asked the run to stop.
volatile std::sig_atomic_t gStopSignal = 0;

void onStopSignal(int signal)
{
    gStopSignal = signal;
    std::signal(signal, onStopSignal);
}

} // namespace

int runFrames(unsigned, const FrameWork &work)
{
    gStopSignal = 0;
    auto oldInt = std::signal(SIGINT, onStopSignal);
    auto oldTerm = std::signal(SIGTERM, onStopSignal);
    size_t frame = 0;
    while (!gStopSignal && work.next(frame)) {
        const std::string error = work.convert(frame);
        work.done(frame, {error.empty() ? FrameResult::Converted : FrameResult::Failed, error});
        work.tick();
    }
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    return (int)gStopSignal;
}

unsigned processorCount()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? (unsigned)info.dwNumberOfProcessors : 1;
}

bool standardErrorIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

void makeStandardOutputBinary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace cinhost
