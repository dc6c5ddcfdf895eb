// What a batch tells as it runs, on standard error: the failures as they
// come, a progress line (rewritten in place on a terminal, plain lines with
// --progress), and the summary line at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "cinhost/batch/Batch.h"

namespace cinhost {

// The run's counts and what it prints about them.
class Report {
public:
    Report(const BatchPlan &plan, const BatchOptions &options);

    size_t converted = 0, failed = 0, skipped = 0;

    // A frame that failed: its one-line error now, its name in the summary.
    void failure(size_t frame, const std::string &error);
    // An output that was there but not whole, converted again.
    void redone(Wholeness why);
    // A line about the run itself, such as fewer workers than asked; not
    // with --quiet unless always.
    void note(const std::string &line, bool always = false);
    // A frame given up unfinished when the run was stopped: its name in the
    // summary.
    void stopped(size_t frame);
    // A frame handed to a worker, and its end whatever the outcome: a frame
    // that has gone on for long without an end is named on the progress
    // line.
    void started(size_t frame);
    void ended(size_t frame);
    // The progress line, at most every so often unless forced.
    void tick(bool force = false);
    // The last line: the counts, the first few failed names and why the run
    // ended early (ending), when it did; always, even with --quiet, after
    // an interruption.
    void summary(const BatchPlan &plan, const std::string &ending, bool always);
    // Takes the progress line off the terminal, before other output.
    void clearLine();

private:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kNamesShown = 4;
    static constexpr Clock::duration kTerminalEvery = std::chrono::milliseconds(200);
    static constexpr Clock::duration kPlainEvery = std::chrono::milliseconds(500);
    size_t total_;
    const char *unit_;
    bool quiet_, terminal_, plain_;
    // On a terminal without escapes the line is drawn over with spaces.
    bool escapes_ = true;
    bool shown_ = false;
    size_t shownLength_ = 0;
    Clock::time_point start_, lastShown_{};
    std::vector<size_t> failedFrames_, stoppedFrames_;
    const std::vector<std::string> &names_;
    std::map<size_t, Clock::time_point> inProgress_;
    Clock::duration stalledAfter_;
    size_t redone_[(size_t)Wholeness::Unreadable + 1] = {};
};

} // namespace cinhost
