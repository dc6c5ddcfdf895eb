// What check finds in a reel: the kinds of problem, and each frame's
// figures and problems, which a worker hands back to the parent as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cinhost/pictures/Pictures.h"

namespace cinhost {

// In the order a frame's problems are listed. Cut and Uniform, found over
// the reel, are notes: a frame that follows a cut (a step in exposure that
// stays, or an edge of a uniform run), and a frame of a run of identical
// frames of one flat value (a leader, a slug).
enum class ProblemKind { Missing, CutShort, SizeDeclared, Unreadable, Differs, Repeated, Exposure, Cut, Uniform };
constexpr size_t kProblemKinds = 9;

// "cut_short", as in JSON and the text lines; "cut short", as in the summary.
const char *kindKey(ProblemKind kind);
const char *kindWords(ProblemKind kind);
// A note (a header that declares another size, a cut, a uniform run)
// leaves the exit status 0.
inline bool isNote(ProblemKind kind)
{
    return kind == ProblemKind::SizeDeclared || kind == ProblemKind::Cut || kind == ProblemKind::Uniform;
}

struct Problem {
    ProblemKind kind;
    std::string detail;
    int32_t code = 0; // the module's result code of an unreadable frame
};

// One frame as a worker found it.
struct FrameFindings {
    // The module answered its query: the picture's size.
    bool queried = false;
    uint32_t width = 0, height = 0;
    // As the header holds them.
    std::optional<unsigned> orientationCode, interleave;
    // The module loaded the pixels: the figures below hold, per channel,
    // in the values measured (the module's, or display values with --log).
    bool measured = false;
    std::array<double, 3> mean{};
    std::array<uint8_t, 3> least{}, most{};
    uint64_t pixelHash = 0; // of the module's rows, to tell a frame repeated
    Thumbnail thumbnail;    // when the frame is on the contact sheet
    std::vector<Problem> problems;

    bool hasProblem() const;          // any problem but a note
    bool has(ProblemKind kind) const; // one of this kind
};

// The findings as bytes and back, between a worker and the parent; false
// when the bytes are not a whole record.
std::string encodeFindings(const FrameFindings &findings);
bool decodeFindings(const std::string &bytes, FrameFindings &findings);

} // namespace cinhost
