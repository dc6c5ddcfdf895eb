// The worker protocol on both platforms: messages over the platform's pipe
// calls, the worker's loop and the hand-out of frames to a pool.
#include "cinhost/batch/WorkerProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

namespace cinhost {
namespace {

using Clock = std::chrono::steady_clock;
// After a stop, the frames in progress have this long to finish before
// their workers are made to give them up; a second stop gives them up at
// once. A worker that has not ended this long after is ended outright.
constexpr Clock::duration kStopGrace = std::chrono::seconds(5);
constexpr Clock::duration kGiveUpWait = std::chrono::seconds(2);

// The grace after a stop: kStopGrace, or for the tests the whole seconds
// that CINHOST_TEST_STOP_GRACE_SECONDS gives (a long one, to tell that a
// second stop does not wait for it; a short one, where it is not tested).
Clock::duration stopGrace()
{
    const char *test = std::getenv("CINHOST_TEST_STOP_GRACE_SECONDS");
    return test ? std::chrono::seconds(std::strtoul(test, nullptr, 10)) : kStopGrace;
}

// Far above anything a batch sends (a file name, an error line, a setup
// word), far below what would hurt to allocate.
constexpr uint32_t kMostFields = 64;
constexpr uint32_t kMostFieldBytes = 1u << 20;

void appendBytes(std::string &out, const void *bytes, size_t count)
{
    out.append(static_cast<const char *>(bytes), count);
}

// The frames of a run that were taken but not yet handed to a worker come
// first, then those that the work gives.
class FrameSource {
public:
    explicit FrameSource(const FrameWork &work) : work_(work) {}
    bool take(size_t &frame)
    {
        if (returned_.empty()) return work_.next(frame);
        frame = returned_.front();
        returned_.pop_front();
        return true;
    }
    void giveBack(size_t frame) { returned_.push_front(frame); }

private:
    const FrameWork &work_;
    std::deque<size_t> returned_;
};

using Clock = std::chrono::steady_clock;
// How long after a worker could not be started another start is tried.
constexpr Clock::duration kStartRetry = std::chrono::seconds(1);

} // namespace

bool readExactly(PipeEnd end, void *buffer, size_t count)
{
    char *at = static_cast<char *>(buffer);
    while (count > 0) {
        const long got = readSome(end, at, count);
        if (got <= 0) return false;
        at += got;
        count -= (size_t)got;
    }
    return true;
}

bool writeExactly(PipeEnd end, const void *buffer, size_t count)
{
    const char *at = static_cast<const char *>(buffer);
    while (count > 0) {
        const long put = writeSome(end, at, count);
        if (put <= 0) return false;
        at += put;
        count -= (size_t)put;
    }
    return true;
}

bool sendMessage(PipeEnd end, const Message &message)
{
    std::string bytes;
    const uint32_t fields = (uint32_t)message.fields.size();
    appendBytes(bytes, &message.frame, sizeof message.frame);
    appendBytes(bytes, &fields, sizeof fields);
    for (const std::string &field : message.fields) {
        const uint32_t length = (uint32_t)field.size();
        appendBytes(bytes, &length, sizeof length);
        bytes += field;
    }
    return writeExactly(end, bytes.data(), bytes.size());
}

bool receiveMessage(PipeEnd end, Message &message)
{
    uint32_t fields = 0;
    if (!readExactly(end, &message.frame, sizeof message.frame) || !readExactly(end, &fields, sizeof fields) ||
        fields > kMostFields)
        return false;
    message.fields.assign(fields, std::string());
    for (std::string &field : message.fields) {
        uint32_t length = 0;
        if (!readExactly(end, &length, sizeof length) || length > kMostFieldBytes) return false;
        field.resize(length);
        if (!readExactly(end, field.data(), length)) return false;
    }
    return true;
}

Parsed takeMessage(std::string &bytes, Message &message)
{
    size_t at = 0;
    // Copies the next count bytes out; false when the buffer ends first.
    auto next = [&](void *out, size_t count) {
        if (bytes.size() - at < count) return false;
        std::memcpy(out, bytes.data() + at, count);
        at += count;
        return true;
    };
    uint64_t frame = 0;
    uint32_t fields = 0;
    if (!next(&frame, sizeof frame) || !next(&fields, sizeof fields)) return Parsed::Partial;
    if (fields > kMostFields) return Parsed::Invalid;
    std::vector<std::pair<size_t, uint32_t>> spans;
    for (uint32_t k = 0; k < fields; ++k) {
        uint32_t length = 0;
        if (!next(&length, sizeof length)) return Parsed::Partial;
        if (length > kMostFieldBytes) return Parsed::Invalid;
        if (bytes.size() - at < length) return Parsed::Partial;
        spans.emplace_back(at, length);
        at += length;
    }
    message.frame = frame;
    message.fields.clear();
    for (const auto &[start, length] : spans) message.fields.emplace_back(bytes, start, length);
    bytes.erase(0, at);
    return Parsed::Whole;
}

void serveFrames(PipeEnd requests, PipeEnd answers, const FrameTask &task)
{
    const char *stall = std::getenv("CINHOST_TEST_STALL_ANSWER");
    bool stallNext = stall && std::strcmp(stall, "1") == 0;
    Message request;
    while (receiveMessage(requests, request)) {
        FrameAnswer answered = task(request.fields);
        const Message answer{request.frame, {std::move(answered.error), std::move(answered.data)}};
        if (stallNext) {
            // The frame, the field count and the first field's length, then nothing.
            stallNext = false;
            std::string start;
            const uint32_t fields = 2, length = (uint32_t)answer.fields[0].size();
            appendBytes(start, &answer.frame, sizeof answer.frame);
            appendBytes(start, &fields, sizeof fields);
            appendBytes(start, &length, sizeof length);
            if (!writeExactly(answers, start.data(), start.size())) return;
            std::fprintf(stderr, "cinhost: test hook: worker stopped part-way through its answer\n");
            std::fflush(stderr);
            stallWorker();
            if (!writeExactly(answers, answer.fields[0].data(), answer.fields[0].size())) return;
            const uint32_t dataLength = (uint32_t)answer.fields[1].size();
            if (!writeExactly(answers, &dataLength, sizeof dataLength) ||
                !writeExactly(answers, answer.fields[1].data(), answer.fields[1].size()))
                return;
            continue;
        }
        if (!sendMessage(answers, answer)) return;
    }
}

bool serveSetup(PipeEnd requests, PipeEnd answers, const FrameTaskMaker &makeTask)
{
    Message setup;
    if (!receiveMessage(requests, setup)) return false;
    FrameTask task = makeTask(setup.fields);
    if (!task)
        task = [](const std::vector<std::string> &) {
            return FrameAnswer{"cinhost: a worker got a setup it cannot read", {}};
        };
    serveFrames(requests, answers, task);
    return true;
}

int handOutFrames(WorkerPool &pool, unsigned jobs, const FrameWork &work)
{
    struct Slot {
        bool running = false;
        bool busy = false;
        bool abandoned = false;  // told to give its frame up
        size_t frame = 0;
    };
    std::vector<Slot> slots(jobs ? jobs : 1);
    FrameSource frames(work);
    Stops stops;
    int stopSignal = 0;
    // When the frames in progress are given up, and then ended.
    Clock::time_point giveUpAt = Clock::time_point::max(), endAt = Clock::time_point::max();
    Clock::time_point nextStart{};
    const Clock::duration grace = stopGrace();
    bool toldShort = false;
    auto count = [&](bool Slot::*state) {
        return (size_t)std::count_if(slots.begin(), slots.end(), [state](const Slot &slot) { return slot.*state; });
    };
    auto busySlots = [&] {
        std::vector<size_t> busy;
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].busy) busy.push_back(i);
        return busy;
    };
    // Waits for answers and stops. The first stop is told and gives the
    // frames in progress the grace to finish; then, or at a second stop,
    // they are given up, and kGiveUpWait later, or at one more stop, ended.
    auto waitFor = [&](const std::vector<size_t> &busy, int milliseconds, std::vector<Arrival> &arrivals) {
        const Clock::time_point now = Clock::now();
        if (now >= giveUpAt || now >= endAt) {
            pool.abandon(busy);
            for (size_t i : busy) slots[i].abandoned = true;
            endAt = now >= giveUpAt ? now + kGiveUpWait : Clock::time_point::max();
            giveUpAt = Clock::time_point::max();
        }
        if (const Clock::time_point next = std::min(giveUpAt, endAt); next != Clock::time_point::max())
            milliseconds = (int)std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, milliseconds);
        const int stopsBefore = stops.count;
        pool.wait(busy, milliseconds, arrivals, stops);
        if (stops.count == stopsBefore) return;
        if (!stopSignal) {
            stopSignal = stops.lastSignal;
            giveUpAt = Clock::now() + grace;
            if (work.stopping)
                work.stopping(stopSignal, busy.size(),
                              (int)std::chrono::duration_cast<std::chrono::seconds>(grace).count());
        }
        if (stops.count > 1) {
            if (endAt == Clock::time_point::max()) giveUpAt = Clock::now();
            else endAt = Clock::now();
        }
    };
    for (;;) {
        // Hand a frame to every idle worker, starting workers as needed. A
        // worker that cannot be started takes no frame; starting one is
        // tried again a little later.
        for (size_t i = 0; i < slots.size() && !stopSignal; ++i) {
            Slot &slot = slots[i];
            if (slot.busy) continue;
            if (!slot.running) {
                if (Clock::now() < nextStart) continue;
                std::string reason;
                if (!(slot.running = pool.start(i, reason))) {
                    nextStart = Clock::now() + kStartRetry;
                    if (!toldShort && work.shortOfWorkers) {
                        toldShort = true;
                        const size_t running = count(&Slot::running);
                        work.shortOfWorkers("cinhost: cannot start another worker process (" + reason + "): " +
                                            (running ? std::to_string(running) +
                                                           " run, and more are tried again as the frames go on"
                                                     : "cinhost works on the frames itself until one starts"));
                    }
                    continue;
                }
            }
            size_t frame = 0;
            if (!frames.take(frame)) break;
            if (!pool.send(i, Message{frame, work.request(frame)})) {
                // The worker is gone before it took the frame: the frame
                // goes to another, and a new worker is started later.
                pool.finish(i);
                slot.running = false;
                frames.giveBack(frame);
                nextStart = Clock::now() + kStartRetry;
                continue;
            }
            slot.busy = true;
            slot.abandoned = false;
            slot.frame = frame;
        }
        // No worker runs at all: the host works on a frame itself, then
        // looks for stops that came meanwhile.
        if (!stopSignal && count(&Slot::running) == 0 && work.task) {
            size_t frame = 0;
            if (frames.take(frame)) {
                FrameAnswer answer = work.task(work.request(frame));
                work.done(frame, {answer.error.empty() ? FrameResult::Succeeded : FrameResult::Failed, answer.error,
                                  std::move(answer.data)});
                work.tick();
                std::vector<Arrival> none;
                waitFor({}, 0, none);
                continue;
            }
        }
        const std::vector<size_t> busy = busySlots();
        if (busy.empty()) break;

        std::vector<Arrival> arrivals;
        waitFor(busy, work.tickMilliseconds, arrivals);
        for (const Arrival &arrival : arrivals) {
            Slot &slot = slots[arrival.worker];
            if (!slot.busy) {
                // A worker that ended between frames is replaced at the next.
                if (!arrival.answered && slot.running) {
                    pool.finish(arrival.worker);
                    slot.running = false;
                }
                continue;
            }
            slot.busy = false;
            const Message &answer = arrival.answer;
            if (arrival.answered && answer.frame == slot.frame && answer.fields.size() >= 2) {
                const std::string &error = answer.fields[0];
                if (error.empty())
                    work.done(slot.frame, {FrameResult::Succeeded, std::string(), answer.fields[1]});
                else if (slot.abandoned)
                    work.done(slot.frame, {FrameResult::Stopped, std::string(), {}});
                else
                    work.done(slot.frame, {FrameResult::Failed, error, answer.fields[1]});
                continue;
            }
            const std::string ended = pool.finish(arrival.worker);
            slot.running = false;
            if (slot.abandoned)
                work.done(slot.frame, {FrameResult::Stopped, std::string(), {}});
            else
                work.done(slot.frame, {FrameResult::Crashed, ended, {}});
        }
        work.tick();
    }
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].running) pool.finish(i);
    return stopSignal;
}

} // namespace cinhost
