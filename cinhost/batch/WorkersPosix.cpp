// Worker processes on POSIX: each is forked from the host with the module
// already loaded, reads frame numbers from its own pipe, converts each and
// answers on a second pipe. The parent waits on the answers and on a pipe
// that its signal handler writes to; on a stop it gives the frames in
// progress a few seconds, then gives them up.
#include "cinhost/batch/Workers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cinhost/platform/Interrupt.h"

namespace cinhost {
namespace {

using Clock = std::chrono::steady_clock;
// After a stop signal, the frames in progress have this long to finish
// before they are given up; a second signal gives them up at once.
constexpr Clock::duration kStopGrace = std::chrono::seconds(5);
// A worker asked to give up its frame removes its temporary file and exits;
// one that has not within this time is killed.
constexpr Clock::duration kGiveUpWait = std::chrono::seconds(2);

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

struct Answer {
    uint64_t frame;
    uint32_t errorBytes;
};

struct Worker {
    pid_t pid = -1;
    int frames = -1;   // the parent writes frame numbers here
    int answers = -1;  // and reads the worker's answers here
    bool busy = false;
    size_t frame = 0;
    bool givenUp = false;  // asked to give up its frame
};

// The worker's life: one frame per request, until its pipe is closed. The
// stop signals are blocked here: the parent decides when to stop, lets the
// frame in progress finish, and gives it up by the give-up signal, on which
// the worker removes its temporary file and exits.
[[noreturn]] void serve(int frames, int answers, const FrameWork &work)
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    installGiveUpCleanup();
    uint64_t frame = 0;
    while (readExactly(frames, &frame, sizeof frame)) {
        const std::string error = work.convert((size_t)frame);
        // Every byte of the answer is set, padding too.
        Answer answer;
        std::memset(&answer, 0, sizeof answer);
        answer.frame = frame;
        answer.errorBytes = (uint32_t)error.size();
        if (!writeExactly(answers, &answer, sizeof answer) || !writeExactly(answers, error.data(), error.size()))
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
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A parent that is killed outright gives its workers' frames up too,
        // so that none is left converting, or stuck, with its temporary file.
        prctl(PR_SET_PDEATHSIG, giveUpSignal());
        if (getppid() != parent) _exit(0);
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
    worker.givenUp = false;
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
    Clock::time_point giveUpAt = Clock::time_point::max(), killAt = Clock::time_point::max();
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
                work.done(frame, {FrameResult::Failed, "cinhost: cannot start a worker process: " +
                                                          std::string(std::strerror(errno))});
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
        // The frames in progress after a stop: asked to give up once their
        // time is over, killed if they have not a while after.
        const Clock::time_point now = Clock::now();
        if (now >= giveUpAt) {
            giveUpAt = Clock::time_point::max();
            killAt = now + kGiveUpWait;
            for (Worker *worker : waited) {
                worker->givenUp = true;
                kill(worker->pid, giveUpSignal());
            }
        } else if (now >= killAt) {
            killAt = Clock::time_point::max();
            for (Worker *worker : waited) kill(worker->pid, SIGKILL);
        }
        const Clock::time_point next = std::min(giveUpAt, killAt);
        int timeout = work.tickMilliseconds;
        if (next != Clock::time_point::max())
            timeout = (int)std::min<long long>(
                timeout, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) break;
        if (waits[0].revents) {
            const int signal = stops.take(signals);
            if (!stopSignal) {
                stopSignal = signal;
                giveUpAt = Clock::now() + kStopGrace;
                work.stopping(waited.size(), (int)std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
            }
            // A second signal: the frames in progress are given up now.
            if (signals > 1 && killAt == Clock::time_point::max()) giveUpAt = Clock::now();
        }
        for (size_t i = 0; i < waited.size(); ++i) {
            if (!waits[i + 1].revents) continue;
            Worker &worker = *waited[i];
            Answer answer{};
            std::string error;
            bool answered = readExactly(worker.answers, &answer, sizeof answer) && answer.frame == worker.frame;
            if (answered) {
                error.resize(answer.errorBytes);
                answered = readExactly(worker.answers, error.data(), error.size());
            }
            worker.busy = false;
            if (answered) {
                work.done(worker.frame, {error.empty() ? FrameResult::Converted : FrameResult::Failed, error});
                continue;
            }
            const bool givenUp = worker.givenUp;
            const std::string ended = finish(worker);
            work.done(worker.frame, givenUp ? FrameResult{FrameResult::Stopped, std::string()}
                                            : FrameResult{FrameResult::Crashed, ended});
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
