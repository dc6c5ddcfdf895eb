// Many frames worked on at once: the frames are handed, one at a time, to
// worker processes that each convert (or check) one frame per request
// through their own copy of the loaded module, so that the module is only
// ever entered once at a time per process. A frame whose worker dies (even
// by a crash) is reported failed and the others go on. A worker that cannot
// be started fails no frame: the frames go to the workers that run,
// starting more is tried again later, and with none running the host works
// on a frame itself. WorkersPosix.cpp forks the workers from the host with
// the module loaded; WorkersWin32.cpp starts cinhost.exe itself in its
// worker mode, which loads the module once from the setup it is sent. Both
// speak the protocol of WorkerProtocol.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cinhost {

// What the work of one frame hands back from its worker: the frame's
// one-line error, empty on success, and the work's own small result as
// bytes (a conversion has none; a check hands back the frame's figures).
struct FrameAnswer {
    std::string error;
    std::string data;
};

struct FrameResult {
    // Crashed: the worker died on the frame; Stopped: it was made to give
    // the frame up after a stop.
    enum Outcome { Succeeded, Failed, Crashed, Stopped } outcome;
    // Failed: the frame's one-line error; Crashed: how the worker ended.
    std::string error;
    // Succeeded or Failed: the data of the frame's answer.
    std::string data;
};

// What a worker does with one frame, from the words of its request (for a
// conversion, the input and output names; for a check, the file and
// whether it goes on the contact sheet).
using FrameTask = std::function<FrameAnswer(const std::vector<std::string> &words)>;
// Builds a worker's task from the setup words a batch sends it; an empty
// task for words it does not know.
using FrameTaskMaker = std::function<FrameTask(const std::vector<std::string> &setup)>;

struct FrameWork {
    // The next frame to start, or false when none may start now (another
    // one's result may let more start later).
    std::function<bool(size_t &frame)> next;
    // The words of a frame's request, as its task takes them.
    std::function<std::vector<std::string>(size_t frame)> request;
    // The task, as a forked worker runs it.
    FrameTask task;
    // The setup from which a worker started afresh builds the same task
    // (the FrameTaskMaker that runWorkerProcess is given).
    std::vector<std::string> setup;
    // Told each frame's result, in the order they finish.
    std::function<void(size_t frame, const FrameResult &result)> done;
    // Called every tickMilliseconds and after each result.
    std::function<void()> tick;
    int tickMilliseconds = 250;
    // Told, once, that fewer workers run than asked and why.
    std::function<void(const std::string &line)> shortOfWorkers;
    // Told of the first stop signal, with the number of frames in progress
    // and the seconds they have to finish.
    std::function<void(int signal, size_t inProgress, int seconds)> stopping;
};

// Runs frames on at most `jobs` workers until next() gives no more and none
// is busy. SIGINT, SIGTERM or SIGHUP (on Windows the console's Ctrl-C,
// Ctrl-Break, close, logoff and shutdown) stops the handing out; the frames
// in progress have 5 seconds to finish, after which, or at a second stop,
// their workers are made to give them up (they remove their temporary files
// and end; one that has not within 2 seconds more is ended), and they are
// reported Stopped. Returns 0, or the number of the signal that stopped the
// run (Windows: 2 for Ctrl-C and Ctrl-Break, 1 for close, 15 for logoff and
// shutdown).
int runFrames(unsigned jobs, const FrameWork &work);

// The hidden command line of a worker process: cinhost WORKER_MODE, then
// what the platform passes (Windows: the handle of the host's event to give
// up the frame in progress). Not for users; not in --help.
constexpr const char *kWorkerMode = "--batch-worker";
// The life of a worker started afresh: the setup and then the requests on
// standard input, the answers on standard output, until the host closes
// the pipe. Returns the process's exit status.
int runWorkerProcess(const std::vector<std::string> &arguments, const FrameTaskMaker &makeTask);

// How many workers the process's limits let run at once, at most `wanted`:
// each takes two open files of the host's (RLIMIT_NOFILE) and one process
// of the user's (RLIMIT_NPROC). When that is fewer, says why in `why`.
unsigned workersTheLimitsAllow(unsigned wanted, std::string &why);

// What the command line needs of the platform around the workers.
unsigned processorCount();
// Whether standard error is a terminal (on Windows a console: the null
// device and other character devices are not), and whether the progress
// line may be erased there with the escape that erases to the end of the
// line (else it is drawn over with spaces: on Windows).
bool standardErrorIsTerminal();
bool standardErrorTakesEscapes();
void makeStandardOutputBinary();

} // namespace cinhost
