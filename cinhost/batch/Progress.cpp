// The progress line, the failures and the summary of a batch.
#include "cinhost/batch/Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "cinhost/batch/Workers.h"
#include "cinhost/messages/Quoted.h"

namespace cinhost {
namespace {

// The first few names of frames, in frame order, then how many more.
std::string someNames(const BatchPlan &plan, std::vector<size_t> &frames, size_t shown)
{
    // Sorts the caller's own vector in place, so the report's list is left in frame order. With 6
    // frames and shown at 4, the result is four quoted names, then "and 2 more".
    std::sort(frames.begin(), frames.end());
    std::string names;
    for (size_t i = 0; i < std::min(shown, frames.size()); ++i)
        names += (i ? ", " : "") + quoted(plan.inputs[frames[i]], Quoting::Name);
    if (frames.size() > shown) names += " and " + std::to_string(frames.size() - shown) + " more";
    return names;
}

std::string clockTime(double seconds)
{
    // Adding a half before the cast rounds to the nearest second: 3725.6 becomes 3726, printed as
    // 1:02:06.
    const long long whole = (long long)(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// How long a frame goes on without an end before the progress line names
// it: far longer than any frame of film takes. CINHOST_TEST_STALLED_SECONDS=N
// sets another time for the tests.
std::chrono::steady_clock::duration stalledAfter()
{
    if (const char *test = std::getenv("CINHOST_TEST_STALLED_SECONDS"))
        return std::chrono::seconds(std::max(1l, std::strtol(test, nullptr, 10)));
    return std::chrono::minutes(2);
}

} // namespace

Report::Report(const BatchPlan &plan, const BatchOptions &options)
    : total_(plan.inputs.size()), unit_(plan.sequence ? "frames" : "files"), quiet_(options.progress == Progress::Quiet),
      terminal_(!quiet_ && standardErrorIsTerminal()), plain_(!terminal_ && options.progress == Progress::Always),
      start_(Clock::now()), names_(plan.inputs), stalledAfter_(stalledAfter())
{
    if (terminal_) escapes_ = standardErrorTakesEscapes();
}

void Report::started(size_t frame)
{
    inProgress_[frame] = Clock::now();
}

void Report::ended(size_t frame)
{
    inProgress_.erase(frame);
}

void Report::failure(size_t frame, const std::string &error)
{
    // The count is raised here, so a caller must not raise failed as well.
    ++failed;
    failedFrames_.push_back(frame);
    clearLine();
    std::fprintf(stderr, "%s\n", error.c_str());
}

void Report::redone(Wholeness why)
{
    // The reason is used as the index, and the array ends at Unreadable, so that must stay the
    // highest value of Wholeness.
    ++redone_[(size_t)why];
}

void Report::note(const std::string &line, bool always)
{
    if (quiet_ && !always) return;
    clearLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void Report::stopped(size_t frame)
{
    // Only the name is kept: the frame enters no count, and so falls among those not done in the
    // summary.
    stoppedFrames_.push_back(frame);
}

void Report::tick(bool force)
{
    if (!terminal_ && !plain_) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastShown_ < (terminal_ ? kTerminalEvery : kPlainEvery)) return;
    lastShown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const size_t worked = converted + failed, done = worked + skipped;
    const double rate = seconds > 0 ? worked / seconds : 0;
    std::string line = "cinhost: " + std::to_string(done) + " of " + std::to_string(total_) + " " + unit_ + ", " +
                       std::to_string(failed) + " failed";
    char figures[96];
    if (worked > 0) {
        std::snprintf(figures, sizeof figures, ", %.1f %s/s, %s left", rate, unit_,
                      clockTime((double)(total_ - done) / rate).c_str());
        line += figures;
    }
    // The frame that has gone on longest, when that is long: a worker
    // stopped or stuck on it holds the run.
    const auto oldest = std::min_element(inProgress_.begin(), inProgress_.end(),
                                         [](const auto &a, const auto &b) { return a.second < b.second; });
    if (oldest != inProgress_.end() && now - oldest->second >= stalledAfter_ && oldest->first < names_.size()) {
        const size_t stalled = (size_t)std::count_if(inProgress_.begin(), inProgress_.end(), [&](const auto &entry) {
            return now - entry.second >= stalledAfter_;
        });
        line += "; no end yet to " + quoted(names_[oldest->first], Quoting::Name) + " after " +
                clockTime(std::chrono::duration<double>(now - oldest->second).count());
        if (stalled > 1) line += " (and " + std::to_string(stalled - 1) + " more)";
    }
    if (terminal_ && escapes_) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        shown_ = true;
    } else if (terminal_) {
        // Spaces over what is left of a longer line before it.
        const size_t cover = shown_ && shownLength_ > line.size() ? shownLength_ - line.size() : 0;
        std::fprintf(stderr, "\r%s%*s", line.c_str(), (int)cover, "");
        shown_ = true;
        shownLength_ = line.size();
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

void Report::summary(const BatchPlan &plan, const std::string &ending, bool always)
{
    clearLine();
    if (quiet_ && !always) return;
    std::string line = "cinhost: " + std::string(always ? "interrupted: " : "") + "converted " +
                       std::to_string(converted) + " of " + std::to_string(total_) + " " + unit_;
    if (skipped) line += ", " + std::to_string(skipped) + " already there";
    // Outputs that were there but not whole, by why.
    std::string redoneWhy;
    size_t redone = 0;
    for (size_t why = 0; why < std::size(redone_); ++why) {
        if (!redone_[why]) continue;
        redone += redone_[why];
        redoneWhy += (redoneWhy.empty() ? "" : ", ") + std::to_string(redone_[why]) + " " +
                     wholenessWords((Wholeness)why);
    }
    if (redone) line += ", " + std::to_string(redone) + " redone (" + redoneWhy + ")";
    // The first few in frame order, whatever order they failed in.
    if (failed) line += "; " + std::to_string(failed) + " failed: " + someNames(plan, failedFrames_, kNamesShown);
    // The counts are unsigned and must not overlap: a frame counted twice could wrap this to a
    // huge number. Of 10 frames, 6 converted, 1 failed and 2 skipped leave 1.
    const size_t notDone = total_ - converted - failed - skipped;
    if (notDone) {
        line += "; " + std::to_string(notDone) + " not done";
        if (!stoppedFrames_.empty())
            line += ", " + std::to_string(stoppedFrames_.size()) +
                    " of them stopped unfinished: " + someNames(plan, stoppedFrames_, kNamesShown);
        line += ending;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Report::clearLine()
{
    if (shown_ && escapes_) std::fputs("\r\033[K", stderr);
    if (shown_ && !escapes_) std::fprintf(stderr, "\r%*s\r", (int)shownLength_, "");
    shown_ = false;
}

} // namespace cinhost
