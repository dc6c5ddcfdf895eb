// Many frames worked on at once: the frames are handed, one at a time, to
// worker processes that each convert (or check) one frame per request
// through their own copy of the loaded module, so that the module is only
// ever entered once at a time per process. A frame whose worker dies (even
// by a crash) is reported failed and the others go on. WorkersPosix.cpp
// forks the workers; WorkersWin32.cpp works the frames one after another in
// the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace cinhost {

// What the work of one frame hands back from its worker: the frame's
// one-line error, empty on success, and the work's own small result as
// bytes (a conversion has none; a check hands back the frame's figures).
struct FrameAnswer {
    std::string error;
    std::string data;
};

struct FrameResult {
    // Crashed: the worker died on the frame; Stopped: it was killed on a
    // second stop signal.
    enum Outcome { Succeeded, Failed, Crashed, Stopped } outcome;
    // Failed: the frame's one-line error; Crashed: how the worker ended.
    std::string error;
    // Succeeded or Failed: the data of the frame's answer.
    std::string data;
};

struct FrameWork {
    // The next frame to start, or false when none may start now (another
    // one's result may let more start later).
    std::function<bool(size_t &frame)> next;
    // Works on one frame (converts or checks it); runs in a worker.
    std::function<FrameAnswer(size_t frame)> run;
    // Told each frame's result, in the order they finish.
    std::function<void(size_t frame, const FrameResult &result)> done;
    // Called every tickMilliseconds and after each result.
    std::function<void()> tick;
    int tickMilliseconds = 250;
};

// Runs frames on at most `jobs` workers until next() gives no more and none
// is busy. SIGINT, SIGTERM or SIGHUP stops the handing out; the frames in progress
// are finished (a second signal kills their workers, and they are reported
// Stopped). Returns 0, or the number of the signal that stopped the run.
int runFrames(unsigned jobs, const FrameWork &work);

// What the command line needs of the platform around the workers.
unsigned processorCount();
bool standardErrorIsTerminal();
void makeStandardOutputBinary();

} // namespace cinhost
