// Worker processes on POSIX: each is forked from the host with the module
// already loaded and serves requests on its own pipe, answering on a
// second; the host waits on the answers and on a pipe that its signal
// handler writes to, and gives a frame up by the give-up signal, on which
// the worker removes its temporary files and ends.
#include "cinhost/batch/Workers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cinhost/batch/WorkerProtocol.h"
#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Limits.h"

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

void closeFd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// A worker's stop signals are blocked: the host decides when to stop, lets
// the frame in progress finish so that it leaves no partial file, and
// gives it up by the give-up signal, whose handler removes the worker's
// temporary files and ends it.
void leaveStopsToHost()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    installGiveUpCleanup();
}

std::string howItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "unknown status";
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
    // Counts the signals that arrived since the last call; the last one is
    // the newest.
    void take(Stops &stops)
    {
        unsigned char number = 0;
        while (read(pipe_[0], &number, 1) == 1) {
            stops.lastSignal = number;
            ++stops.count;
        }
    }

private:
    static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr size_t kStops = 3;
    int pipe_[2];
    struct sigaction old_[kStops] {}, oldPipe_ {};
};

class ForkedWorkers : public WorkerPool {
public:
    ForkedWorkers(unsigned jobs, const FrameWork &work) : workers_(jobs ? jobs : 1), work_(work) {}

    bool start(size_t i, std::string &reason) override
    {
        int requests[2], answers[2];
        if (pipe2(requests, O_CLOEXEC) != 0) return failed(reason);
        if (pipe2(answers, O_CLOEXEC) != 0) {
            const int saved = errno;
            close(requests[0]);
            close(requests[1]);
            errno = saved;
            return failed(reason);
        }
        std::fflush(nullptr);
        const pid_t host = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // A host that is killed outright gives its workers' frames up
            // too, so that none is left converting, or stuck, with its
            // temporary file.
            prctl(PR_SET_PDEATHSIG, giveUpSignal());
            if (getppid() != host) _exit(0);
            // Only this worker's own ends stay open, so that each worker sees
            // the end of its pipe when the host closes it.
            for (Worker &other : workers_) {
                closeFd(other.requests);
                closeFd(other.answers);
            }
            close(stops_.ends()[0]);
            close(stops_.ends()[1]);
            close(requests[1]);
            close(answers[0]);
            leaveStopsToHost();
            serveFrames(requests[0], answers[1], work_.task);
            _exit(0);
        }
        const int saved = errno;
        close(requests[0]);
        close(answers[1]);
        if (pid < 0) {
            close(requests[1]);
            close(answers[0]);
            errno = saved;
            return failed(reason);
        }
        // The host reads answers as they come, never waiting inside one: a
        // worker stopped part-way through its answer leaves the host free
        // to watch the stop signals and its other workers.
        const int flags = fcntl(answers[0], F_GETFL);
        if (flags >= 0) fcntl(answers[0], F_SETFL, flags | O_NONBLOCK);
        workers_[i] = Worker{pid, requests[1], answers[0], false, {}};
        return true;
    }

    bool send(size_t i, const Message &request) override { return sendMessage(workers_[i].requests, request); }

    void wait(const std::vector<size_t> &busy, int milliseconds, std::vector<Arrival> &arrivals,
              Stops &stops) override
    {
        std::vector<pollfd> waits{{stops_.readEnd(), POLLIN, 0}};
        for (size_t i : busy) waits.push_back({workers_[i].answers, POLLIN, 0});
        if (poll(waits.data(), waits.size(), milliseconds) < 0) return;
        if (waits[0].revents) stops_.take(stops);
        for (size_t k = 0; k < busy.size(); ++k)
            if (waits[k + 1].revents) takeAnswers(busy[k], arrivals);
    }

    void abandon(const std::vector<size_t> &busy) override
    {
        for (size_t i : busy) {
            kill(workers_[i].pid, workers_[i].givenUp ? SIGKILL : giveUpSignal());
            workers_[i].givenUp = true;
        }
    }

    std::string finish(size_t i) override
    {
        Worker &worker = workers_[i];
        closeFd(worker.requests);
        closeFd(worker.answers);
        worker.received.clear();
        int status = 0;
        std::string ended;
        if (worker.pid > 0) {
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            ended = howItEnded(status);
        }
        worker.pid = -1;
        return ended;
    }

private:
    struct Worker {
        pid_t pid = -1;
        int requests = -1;  // the host writes requests here
        int answers = -1;   // and reads the worker's answers here
        bool givenUp = false;  // sent the give-up signal
        std::string received;  // bytes of an answer not yet whole
    };

    // Reads what the worker's pipe holds now, and adds each whole answer in
    // it; the end of the pipe, an error or bytes that are no answer add an
    // arrival without one. The start of an answer waits for the rest.
    void takeAnswers(size_t i, std::vector<Arrival> &arrivals)
    {
        Worker &worker = workers_[i];
        bool ended = false;
        char chunk[65536];
        for (;;) {
            const ssize_t got = read(worker.answers, chunk, sizeof chunk);
            if (got > 0) {
                worker.received.append(chunk, (size_t)got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        for (;;) {
            Arrival arrival;
            arrival.worker = i;
            const Parsed parsed = takeMessage(worker.received, arrival.answer);
            if (parsed == Parsed::Partial) break;
            arrival.answered = parsed == Parsed::Whole;
            arrivals.push_back(std::move(arrival));
            if (parsed == Parsed::Invalid) return;
        }
        if (ended) {
            Arrival arrival;
            arrival.worker = i;
            arrivals.push_back(std::move(arrival));
        }
    }

    static bool failed(std::string &reason)
    {
        reason = std::strerror(errno);
        return false;
    }

    StopSignals stops_;
    std::vector<Worker> workers_;
    const FrameWork &work_;
};

} // namespace

long readSome(PipeEnd end, void *buffer, size_t count)
{
    ssize_t got;
    while ((got = read((int)end, buffer, count)) < 0 && errno == EINTR) {
    }
    return (long)got;
}

long writeSome(PipeEnd end, const void *buffer, size_t count)
{
    ssize_t put;
    while ((put = write((int)end, buffer, count)) < 0 && errno == EINTR) {
    }
    return (long)put;
}

int runFrames(unsigned jobs, const FrameWork &work)
{
    ForkedWorkers workers(jobs, work);
    return handOutFrames(workers, jobs, work);
}

int runWorkerProcess(const std::vector<std::string> &, const FrameTaskMaker &makeTask)
{
    leaveStopsToHost();
    // Nothing but the answers may reach the host's pipe: the program's own
    // standard output goes to /dev/null.
    const int answers = dup(STDOUT_FILENO);
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (answers < 0 || nothing < 0 || dup2(nothing, STDOUT_FILENO) < 0) return 1;
    close(nothing);
    return serveSetup(STDIN_FILENO, answers, makeTask) ? 0 : 1;
}

unsigned workersTheLimitsAllow(unsigned wanted, std::string &why)
{
    unsigned allowed = wanted;
    // Each worker keeps two pipe ends open in the host; the host keeps what
    // it has open now, and a few for itself: the signal pipe, the two more
    // that starting a worker opens for a moment, a frame it works on itself.
    constexpr uint64_t kHostFiles = 16;
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        std::error_code error;
        uint64_t open = 0;
        for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
             entry.increment(error))
            ++open;
        const uint64_t needed = open + kHostFiles;
        const uint64_t fit = files.rlim_cur > needed ? (files.rlim_cur - needed) / 2 : 0;
        if (fit < allowed) {
            allowed = (unsigned)std::max<uint64_t>(fit, 1);
            why = "the open-file limit of " + std::to_string(files.rlim_cur) + " (ulimit -n) allows no more";
        }
    }
    // The user's processes, the host among them; root is not held to it.
    struct rlimit processes {};
    if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
        processes.rlim_cur - 1 < allowed) {
        allowed = (unsigned)std::max<rlim_t>(processes.rlim_cur - 1, 1);
        why = "the process limit of " + std::to_string(processes.rlim_cur) + " (ulimit -u) allows no more";
    }
    return allowed;
}

unsigned processorCount()
{
    // The processors this process may run on, and no more than its control
    // group's CPU quota keeps busy.
    unsigned count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) count = (unsigned)CPU_COUNT(&set);
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? (unsigned)online : 1;
    }
    const unsigned quota = controlGroupLimits().processors;
    return quota > 0 && quota < count ? quota : count;
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool standardErrorTakesEscapes()
{
    return true;
}

void makeStandardOutputBinary() {}

void stallWorker()
{
    raise(SIGSTOP);
}

} // namespace cinhost
