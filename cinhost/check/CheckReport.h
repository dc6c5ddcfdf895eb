// What check tells of a reel: one text line per problem, one per kind of
// note (its frames' ranges and count) and a summary line, or JSON Lines
// (one object per frame with all its problems and notes, then the summary); and the contact
// sheet and the exposure plot. Every name goes through quoted().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cinhost/check/ReelProblems.h"

namespace cinhost {

struct ReelTitle {
    std::string input;        // the pattern as given; empty for a list of files
    size_t files = 0;         // the list's length
    bool displayValues = false; // --log
};

// Frame numbers with runs collapsed: "1075, 1090-1092"; past the first
// `most` runs, "and N more".
std::string frameRanges(const std::vector<int64_t> &frames, size_t most);

// Prints the report to standard output.
void printReelReport(const std::vector<ReelFrame> &reel, const ReelTitle &title, bool json);

// Writes the contact sheet of the frames on it, and the plot of every
// frame's means; throws a Failure.
void writeReelSheet(const std::string &path, const std::vector<ReelFrame> &reel, const ReelTitle &title, size_t every);
void writeReelPlot(const std::string &path, const std::vector<ReelFrame> &reel, const ReelTitle &title);

} // namespace cinhost
