// The worker protocol, written once for both platforms: the messages on the
// two pipes between the host and a worker, the exact transfers under them,
// the worker's loop, and the hand-out of frames to a pool of workers. The
// platform files supply only their processes, pipes and stops.
//
// A message is a frame number and a list of fields (byte strings), sent as
// uint64 frame, uint32 field count, then each field as uint32 length and
// its bytes, in the host's byte order (both ends are the same program):
// - the setup (host to a worker started afresh, once, frame 0): the words
//   from which the worker builds its task;
// - a request (host to worker): the frame and the words its task needs;
// - an answer (worker to host): the same frame, then the error text (empty
//   on success) and the task's data (FrameAnswer). A reader takes the
//   fields it knows and ignores any after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cinhost/batch/Workers.h"

namespace cinhost {

// One end of a pipe as the platform names it: a file descriptor or a HANDLE.
using PipeEnd = intptr_t;

// The platform's transfer calls: at most count bytes; the number moved, 0
// at the end of the pipe, -1 on an error (an interrupted call is retried).
long readSome(PipeEnd end, void *buffer, size_t count);
long writeSome(PipeEnd end, const void *buffer, size_t count);

bool readExactly(PipeEnd end, void *buffer, size_t count);
bool writeExactly(PipeEnd end, const void *buffer, size_t count);

struct Message {
    uint64_t frame = 0;
    std::vector<std::string> fields;
};
bool sendMessage(PipeEnd end, const Message &message);
// False at the end of the pipe, on an error, or on a message past the
// protocol's limits (a peer that is not a worker of this program).
bool receiveMessage(PipeEnd end, Message &message);

// What the bytes at the start of a buffer hold: a whole message (taken out
// of the buffer into message), the start of one, or bytes past the
// protocol's limits (the buffer left as it is).
enum class Parsed { Whole, Partial, Invalid };
Parsed takeMessage(std::string &bytes, Message &message);

// Stops the calling worker where it stands, as a debugger or a frozen
// control group would (the tests' hook CINHOST_TEST_STALL_ANSWER=1 calls it
// part-way through a worker's first answer).
void stallWorker();

// The worker's loop: each request's words to the task, its answer back,
// until the host closes the pipe.
void serveFrames(PipeEnd requests, PipeEnd answers, const FrameTask &task);
// A worker started afresh: the setup first, its task built once, then the
// requests as serveFrames serves them. False when no setup came.
bool serveSetup(PipeEnd requests, PipeEnd answers, const FrameTaskMaker &makeTask);

// What reached the host while it waited: a worker's answer, or the end of
// its pipe (the worker died).
struct Arrival {
    size_t worker = 0;
    bool answered = false;
    Message answer;
};

// The stops (signals, console events) since the run began, and the signal
// number of the last one.
struct Stops {
    int count = 0;
    int lastSignal = 0;
};

// What the hand-out needs of the platform: worker processes in numbered
// slots and their pipes.
class WorkerPool {
public:
    virtual ~WorkerPool() = default;
    // Starts the slot's worker, ready for requests; false with the reason.
    virtual bool start(size_t worker, std::string &reason) = 0;
    virtual bool send(size_t worker, const Message &request) = 0;
    // Waits at most milliseconds for an answer of a busy worker or a stop;
    // adds what arrived and brings stops up to date.
    virtual void wait(const std::vector<size_t> &busy, int milliseconds, std::vector<Arrival> &arrivals,
                      Stops &stops) = 0;
    // Makes the busy workers give up their frames: the first time, so that
    // they remove their temporary files and end; the next, at once.
    virtual void abandon(const std::vector<size_t> &busy) = 0;
    // Closes the worker's pipes and waits for it to end; how it ended.
    virtual std::string finish(size_t worker) = 0;
};

// runFrames over a platform's pool; returns the signal number of the first
// stop, or 0.
int handOutFrames(WorkerPool &pool, unsigned jobs, const FrameWork &work);

} // namespace cinhost
