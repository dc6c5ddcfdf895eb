// The worker protocol on both platforms: messages over the platform's pipe
// calls, the worker's loop and the hand-out of frames to a pool.
#include "cinhost/batch/WorkerProtocol.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace cinhost {
namespace {

using Clock = std::chrono::steady_clock;
// After a stop, the frames in progress have this long to finish before
// their workers are made to give them up; a second stop gives them up at
// once. A worker that has not ended this long after is ended outright.
constexpr Clock::duration kStopGrace = std::chrono::seconds(5);
constexpr Clock::duration kGiveUpWait = std::chrono::seconds(2);

// Far above anything a batch sends (a file name, an error line, a setup
// word), far below what would hurt to allocate.
constexpr uint32_t kMostFields = 64;
constexpr uint32_t kMostFieldBytes = 1u << 20;

void appendBytes(std::string &out, const void *bytes, size_t count)
{
    out.append(static_cast<const char *>(bytes), count);
}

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

void serveFrames(PipeEnd requests, PipeEnd answers, const FrameTask &task)
{
    Message request;
    while (receiveMessage(requests, request)) {
        FrameAnswer answered = task(request.fields);
        const Message answer{request.frame, {std::move(answered.error), std::move(answered.data)}};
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
    Stops stops;
    int stopSignal = 0;
    // When the frames in progress are given up, and then ended.
    Clock::time_point giveUpAt = Clock::time_point::max(), endAt = Clock::time_point::max();
    for (;;) {
        // Hand a frame to every idle worker, starting workers as needed; a
        // worker that cannot take its frame is replaced once.
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot &slot = slots[i];
            if (stopSignal || slot.busy) continue;
            size_t frame = 0;
            if (!work.next(frame)) break;
            const Message request{frame, work.request(frame)};
            std::string reason;
            bool handed = false;
            for (int attempt = 0; attempt < 2 && !handed; ++attempt) {
                if (!slot.running && !(slot.running = pool.start(i, reason))) break;
                handed = pool.send(i, request);
                if (!handed) {
                    reason = "it ended before it took a frame (" + pool.finish(i) + ")";
                    slot.running = false;
                }
            }
            if (!handed) {
                work.done(frame, {FrameResult::Failed, "cinhost: cannot start a worker process: " + reason, {}});
                continue;
            }
            slot.busy = true;
            slot.abandoned = false;
            slot.frame = frame;
        }
        std::vector<size_t> busy;
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].busy) busy.push_back(i);
        if (busy.empty()) break;

        const Clock::time_point now = Clock::now();
        if (now >= giveUpAt || now >= endAt) {
            pool.abandon(busy);
            for (size_t i : busy) slots[i].abandoned = true;
            endAt = now >= giveUpAt ? now + kGiveUpWait : Clock::time_point::max();
            giveUpAt = Clock::time_point::max();
        }
        int milliseconds = work.tickMilliseconds;
        if (const Clock::time_point next = std::min(giveUpAt, endAt); next != Clock::time_point::max())
            milliseconds = (int)std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, milliseconds);
        std::vector<Arrival> arrivals;
        const int stopsBefore = stops.count;
        pool.wait(busy, milliseconds, arrivals, stops);
        if (stops.count > stopsBefore) {
            if (!stopSignal) {
                stopSignal = stops.lastSignal;
                giveUpAt = Clock::now() + kStopGrace;
                if (work.stopping)
                    work.stopping(busy.size(), (int)std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
            }
            // A second stop: the frames in progress are given up now; one
            // after they were given up ends them.
            if (stops.count > 1) {
                if (endAt == Clock::time_point::max()) giveUpAt = Clock::now();
                else endAt = Clock::now();
            }
        }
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
