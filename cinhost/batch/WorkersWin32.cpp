// Frames on Windows: worked one after another in the host's own process
// whatever the number of jobs asked, since a process there cannot be forked
// with the module loaded. A console interruption (Ctrl-C, Ctrl-Break, the
// window closed) stops the frame in progress without leaving its output,
// and the run with it.
#include "cinhost/batch/Workers.h"

#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "cinhost/platform/Interrupt.h"

namespace cinhost {

int runFrames(unsigned, const FrameWork &work)
{
    size_t frame = 0;
    while (interruptExitStatus() == 0 && work.next(frame)) {
        FrameAnswer answer = work.run(frame);
        const bool stopped = interruptExitStatus() != 0;
        work.done(frame, {stopped ? FrameResult::Stopped
                                  : answer.error.empty() ? FrameResult::Succeeded : FrameResult::Failed,
                          answer.error, std::move(answer.data)});
        work.tick();
    }
    // The exit status asked for is 128 + the number of the signal it stands for.
    const int status = interruptExitStatus();
    return status > 128 ? status - 128 : status;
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
