// Many frames converted at once: the frames are handed, one at a time, to
// worker processes that each convert one frame per request through their
// own copy of the loaded module, so that the module is only ever entered
// once at a time per process. A frame whose worker dies (even by a crash) is
// reported failed and the others go on. WorkersPosix.cpp forks the workers;
// WorkersWin32.cpp converts the frames one after another in the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace cinhost {

struct FrameResult {
    // Crashed: the worker died on the frame; Stopped: it was given up
    // unfinished after a stop signal.
    enum Outcome { Converted, Failed, Crashed, Stopped } outcome;
    // Failed: the frame's one-line error; Crashed: how the worker ended.
    std::string error;
};

struct FrameWork {
    // The next frame to start, or false when none may start now (another
    // one's result may let more start later).
    std::function<bool(size_t &frame)> next;
    // Converts one frame; runs in a worker; an empty string on success,
    // otherwise the frame's one-line error.
    std::function<std::string(size_t frame)> convert;
    // Told each frame's result, in the order they finish.
    std::function<void(size_t frame, const FrameResult &result)> done;
    // Called every tickMilliseconds and after each result.
    std::function<void()> tick;
    // Told, at the first stop signal, how many frames are in progress and
    // how many seconds they have to finish.
    std::function<void(size_t inProgress, int seconds)> stopping;
    int tickMilliseconds = 250;
};

// Runs frames on at most `jobs` workers until next() gives no more and none
// is busy. SIGINT, SIGTERM or SIGHUP stops the handing out; the frames in
// progress have a few seconds to finish (on POSIX 5), after which, or at a
// second signal, they are given up: their workers remove their temporary
// files and exit, and the frames are reported Stopped. Returns 0, or the
// number of the signal that stopped the run.
int runFrames(unsigned jobs, const FrameWork &work);

// What the command line needs of the platform around the workers.
unsigned processorCount();
bool standardErrorIsTerminal();
void makeStandardOutputBinary();

} // namespace cinhost
