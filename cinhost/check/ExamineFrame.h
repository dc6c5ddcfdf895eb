// One frame of a reel examined, in a worker: the header's sizes read by the
// host, then the module's query and load, each row measured as it streams
// in (the means, least and most values, a hash of the pixels and, for the
// contact sheet, the area averages of a thumbnail). Nothing of the frame is
// held beyond one row.
#pragma once

#include <string>

#include "cinhost/check/Findings.h"
#include "cinhost/convert/Filter.h"
#include "cinhost/convert/LogCurve.h"

namespace cinhost {

struct ExamineOptions {
    bool absentIsMissing = false;        // a frame of a pattern: no file is a missing frame
    bool thumbnail = false;              // the frame is on the contact sheet
    const ByteTable *display = nullptr;  // --log: measure display values
};

// Never throws for the frame's own troubles: they are its problems.
FrameFindings examineFrame(Filter &filter, const std::string &path, const ExamineOptions &options);

} // namespace cinhost
