// Worker processes on POSIX: each is forked from the host with the module
// already loaded, reads frame numbers from its own pipe, works on each and
// answers on a second pipe. The parent waits on the answers and on a pipe
// that its signal handler writes to.
#include "cinhost/batch/Workers.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cinhost {
namespace {

// The signal handler's only state: where it reports a signal.
int gSignalPipe = -1;

void onStopSignal(int signal)
{
    const unsigned char number = (unsigned char)signal;
    const int saved = errno;
    if (gSignalPipe >= 0) (void)!write(gSignalPipe, &number, 1);
    errno = saved;
}

bool readExactly(int fd, void *buffer, size_t count)
{
    char *at = (char *)buffer;
    while (count > 0) {
        const ssize_t got = read(fd, at, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        count -= (size_t)got;
    }
    return true;
}

bool writeExactly(int fd, const void *buffer, size_t count)
{
    const char *at = (const char *)buffer;
    while (count > 0) {
        const ssize_t put = write(fd, at, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        count -= (size_t)put;
    }
    return true;
}

// The head of an answer, followed by the error's bytes and the data's.
struct Answer {
    uint64_t frame;
    uint32_t errorBytes;
    uint32_t dataBytes;
};

struct Worker {
    pid_t pid = -1;
    int frames = -1;   // the parent writes frame numbers here
    int answers = -1;  // and reads the worker's answers here
    bool busy = false;
    size_t frame = 0;
};

// The worker's life: one frame per request, until its pipe is closed. The
// stop signals are blocked here: the parent decides when to stop, and lets
// the frame in progress finish so that it leaves no partial file.
[[noreturn]] void serve(int frames, int answers, const FrameWork &work)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    uint64_t frame = 0;
    while (readExactly(frames, &frame, sizeof frame)) {
        const FrameAnswer answered = work.run((size_t)frame);
        const Answer answer{frame, (uint32_t)answered.error.size(), (uint32_t)answered.data.size()};
        if (!writeExactly(answers, &answer, sizeof answer) ||
            !writeExactly(answers, answered.error.data(), answered.error.size()) ||
            !writeExactly(answers, answered.data.data(), answered.data.size()))
            break;
    }
    _exit(0);
}

void closeFd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

bool start(Worker &worker, std::vector<Worker> &all, const int signalPipe[2], const FrameWork &work)
{
    int frames[2], answers[2];
    if (pipe2(frames, O_CLOEXEC) != 0) return false;
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(frames[0]);
        close(frames[1]);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only this worker's own ends stay open, so that each worker sees the
        // end of its pipe when the parent closes it.
        for (Worker &other : all) {
            closeFd(other.frames);
            closeFd(other.answers);
        }
        close(signalPipe[0]);
        close(signalPipe[1]);
        close(frames[1]);
        close(answers[0]);
        serve(frames[0], answers[1], work);
    }
    close(frames[0]);
    close(answers[1]);
    if (pid < 0) {
        close(frames[1]);
        close(answers[0]);
        return false;
    }
    worker.pid = pid;
    worker.frames = frames[1];
    worker.answers = answers[0];
    return true;
}

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "unknown status";
}

// Closes a worker's pipes and waits for it; its end in words.
std::string finish(Worker &worker)
{
    closeFd(worker.frames);
    closeFd(worker.answers);
    int status = 0;
    std::string ended;
    if (worker.pid > 0) {
        while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ended = howItEnded(status);
    }
    worker.pid = -1;
    worker.busy = false;
    return ended;
}

// Installs the stop handlers for the run (SIGINT, SIGTERM, SIGHUP) and puts
// the old ones back after.
class StopSignals {
public:
    StopSignals()
    {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
        gSignalPipe = pipe_[1];
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kStops; ++i) {
            // A signal the caller chose to ignore (nohup, a background job) stays ignored.
            sigaction(kStopSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &action, nullptr);
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~StopSignals()
    {
        for (size_t i = 0; i < kStops; ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
        gSignalPipe = -1;
        closeFd(pipe_[0]);
        closeFd(pipe_[1]);
    }
    int readEnd() const { return pipe_[0]; }
    const int *ends() const { return pipe_; }
    // The signals that arrived since the last call, the last one first.
    int take(int &count)
    {
        unsigned char number = 0, last = 0;
        while (read(pipe_[0], &number, 1) == 1) {
            last = number;
            ++count;
        }
        return last;
    }

private:
    static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr size_t kStops = 3;
    int pipe_[2];
    struct sigaction old_[kStops] {}, oldPipe_ {};
};

} // namespace

int runFrames(unsigned jobs, const FrameWork &work)
{
    StopSignals stops;
    std::vector<Worker> workers(jobs ? jobs : 1);
    int stopSignal = 0, signals = 0;
    for (;;) {
        // Hand a frame to every idle worker, starting workers as needed; a
        // worker that cannot take its frame is replaced once.
        for (Worker &worker : workers) {
            if (stopSignal || worker.busy) continue;
            size_t frame = 0;
            if (!work.next(frame)) break;
            const uint64_t number = frame;
            bool handed = false;
            for (int attempt = 0; attempt < 2 && !handed; ++attempt) {
                if (worker.pid < 0 && !start(worker, workers, stops.ends(), work)) break;
                handed = writeExactly(worker.frames, &number, sizeof number);
                if (!handed) finish(worker);
            }
            if (!handed) {
                work.done(frame, {FrameResult::Failed,
                                  "cinhost: cannot start a worker process: " + std::string(std::strerror(errno)), {}});
                continue;
            }
            worker.busy = true;
            worker.frame = frame;
        }
        std::vector<pollfd> waits{{stops.readEnd(), POLLIN, 0}};
        std::vector<Worker *> waited;
        for (Worker &worker : workers)
            if (worker.busy) {
                waits.push_back({worker.answers, POLLIN, 0});
                waited.push_back(&worker);
            }
        if (waited.empty()) break;
        if (poll(waits.data(), waits.size(), work.tickMilliseconds) < 0 && errno != EINTR) break;
        if (waits[0].revents) {
            const int signal = stops.take(signals);
            if (!stopSignal) stopSignal = signal;
            // A second signal: the frames in progress are given up.
            if (signals > 1)
                for (Worker *worker : waited) kill(worker->pid, SIGKILL);
        }
        for (size_t i = 0; i < waited.size(); ++i) {
            if (!waits[i + 1].revents) continue;
            Worker &worker = *waited[i];
            Answer answer{};
            std::string error, data;
            bool answered = readExactly(worker.answers, &answer, sizeof answer) && answer.frame == worker.frame;
            if (answered) {
                error.resize(answer.errorBytes);
                data.resize(answer.dataBytes);
                answered = readExactly(worker.answers, error.data(), error.size()) &&
                           readExactly(worker.answers, data.data(), data.size());
            }
            worker.busy = false;
            if (answered) {
                work.done(worker.frame,
                          {error.empty() ? FrameResult::Succeeded : FrameResult::Failed, error, std::move(data)});
                continue;
            }
            const std::string ended = finish(worker);
            if (signals > 1) {
                work.done(worker.frame, {FrameResult::Stopped, std::string(), {}});
            } else {
                work.done(worker.frame, {FrameResult::Crashed, ended, {}});
            }
        }
        work.tick();
    }
    for (Worker &worker : workers) finish(worker);
    return stopSignal;
}

unsigned processorCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return (unsigned)count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (unsigned)online : 1;
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

void makeStandardOutputBinary() {}

} // namespace cinhost
