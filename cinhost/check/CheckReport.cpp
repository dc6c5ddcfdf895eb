// The report of a reel in text or JSON Lines, and its pictures.
#include "cinhost/check/CheckReport.h"

#include <array>
#include <cstdio>

#include "cinhost/messages/Quoted.h"
#include "cinhost/pictures/Pictures.h"

namespace cinhost {
namespace {

// Turns a reel whose frames have been examined into what the user sees: text or JSON Lines on
// standard output, and the cells and points handed to the picture writers. The printed report
// first gathers frame numbers by kind of problem, and takes its totals, counts and ranges from
// those groups; the sheet and the plot walk the reel itself. The reel is only read here, so its
// findings and its marks for the sheet must be complete before a report or picture is asked for.
constexpr size_t kRangesShown = 20;

// How the reel is named: its pattern, quoted, or "N files". On a picture
// every byte outside printable ASCII is escaped, as the text it draws must
// be UTF-8 and a name need not be.
std::string reelName(const ReelTitle &title, bool onPicture)
{
    return title.input.empty() ? std::to_string(title.files) + (title.files == 1 ? " file" : " files")
                               : quoted(title.input, onPicture ? Quoting::Text : Quoting::QuotedName);
}

// "150 frames 1001-1150", or for a list of files their count alone.
std::string reelExtent(const std::vector<ReelFrame> &reel, const ReelTitle &title, bool onPicture = false)
{
    if (title.input.empty()) return reelName(title, onPicture);
    // Missing places are in the reel too, so a pattern from 1001 to 1150 with 1075 absent still
    // reads as one range.
    std::vector<int64_t> frames;
    for (const ReelFrame &place : reel) frames.push_back(place.frame);
    return reelName(title, onPicture) + ": " + std::to_string(reel.size()) + (reel.size() == 1 ? " frame " : " frames ") +
           frameRanges(frames, kRangesShown);
}

std::string threeNumbers(const std::array<double, 3> &values)
{
    char text[96];
    std::snprintf(text, sizeof text, "[%.2f, %.2f, %.2f]", values[0], values[1], values[2]);
    return text;
}

// std::to_string takes each byte as an int, so 65 is written as 65 and not as the letter A.
std::string threeNumbers(const std::array<uint8_t, 3> &values)
{
    return "[" + std::to_string(values[0]) + ", " + std::to_string(values[1]) + ", " + std::to_string(values[2]) + "]";
}

std::string optionalNumber(const std::optional<unsigned> &value)
{
    return value ? std::to_string(*value) : "null";
}

std::string jsonLine(const ReelFrame &place)
{
    const FrameFindings &f = place.findings;
    const bool missing = f.has(ProblemKind::Missing);
    // The file's name is "path", as in info's records; "file", its name in
    // 1.x, is kept beside it.
    const std::string name = missing ? "null" : quoted(place.file, Quoting::JsonName);
    std::string line = "{\"frame\": " + std::to_string(place.frame) + ", \"path\": " + name + ", \"file\": " + name;
    line += ", \"width\": " + (f.queried ? std::to_string(f.width) : "null");
    line += ", \"height\": " + (f.queried ? std::to_string(f.height) : "null");
    line += ", \"orientation_code\": " + optionalNumber(f.orientationCode);
    line += ", \"interleave\": " + optionalNumber(f.interleave);
    line += ", \"mean\": " + (f.measured ? threeNumbers(f.mean) : "null");
    line += ", \"min\": " + (f.measured ? threeNumbers(f.least) : "null");
    line += ", \"max\": " + (f.measured ? threeNumbers(f.most) : "null");
    line += ", \"problems\": [";
    for (size_t i = 0; i < f.problems.size(); ++i) {
        const Problem &problem = f.problems[i];
        line += std::string(i ? ", " : "") + "{\"kind\": \"" + kindKey(problem.kind) +
                "\", \"detail\": " + quoted(problem.detail, Quoting::JsonText);
        if (problem.kind == ProblemKind::Unreadable) line += ", \"code\": " + std::to_string(problem.code);
        line += "}";
    }
    return line + "]}\n";
}

// The frames of each kind, in frame order.
std::array<std::vector<int64_t>, kProblemKinds> framesByKind(const std::vector<ReelFrame> &reel)
{
    // Indexed by the kind's own value, so the kinds must number from 0 and stay below
    // kProblemKinds.
    std::array<std::vector<int64_t>, kProblemKinds> byKind;
    for (const ReelFrame &place : reel)
        for (const Problem &problem : place.findings.problems) {
            std::vector<int64_t> &frames = byKind[(size_t)problem.kind];
            // A frame with two problems of one kind is entered once. Looking at the last entry is
            // enough, as a place's problems are visited together. The groups therefore count
            // frames, not problems.
            if (frames.empty() || frames.back() != place.frame) frames.push_back(place.frame);
        }
    return byKind;
}

// What a folded note line says of its frames, for one frame and for more.
struct NoteWords {
    const char *one, *many;
};
NoteWords noteWords(ProblemKind kind)
{
    switch (kind) {
    case ProblemKind::SizeDeclared:
        return {"declares another file size; its pixel data is whole",
                "declare another file size; their pixel data is whole"};
    case ProblemKind::Cut: return {"follows a cut", "follow a cut"};
    default:
        return {"is one of identical frames of one flat value (a leader, a slug)",
                "are identical frames of one flat value (a leader, a slug)"};
    }
}

// The kinds of a frame's problems (or of its notes) in words, for its cell.
std::string kindsInWords(const FrameFindings &findings, bool notes)
{
    // Called once for the problems and once for the notes, which splits a cell's findings without
    // overlap. A kind found twice is named twice here, unlike in framesByKind.
    std::string words;
    for (const Problem &problem : findings.problems)
        if (isNote(problem.kind) == notes) words += (words.empty() ? "" : ", ") + std::string(kindWords(problem.kind));
    return words;
}

} // namespace

// Goes through the numbers once, in the order given; a number that is not one above its
// predecessor starts a new run, so the input should ascend. For 1075, 1090, 1091, 1092 and a
// `most` of 1 the result is "1075 and 1 more": what is left out is counted in runs, not in frames.
// No frames give an empty text.
std::string frameRanges(const std::vector<int64_t> &frames, size_t most)
{
    std::string text;
    size_t runs = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t end = i + 1;
        while (end < frames.size() && frames[end] == frames[end - 1] + 1) ++end;
        if (runs == most) {
            size_t more = 0;
            // Counts the run at hand, then each later number that does not follow its predecessor:
            // 1090, 1091, 1100 left over make 2. Testing j == i first also keeps frames[j - 1]
            // from being read before the start.
            for (size_t j = i; j < frames.size(); ++j) more += j == i || frames[j] != frames[j - 1] + 1;
            return text + " and " + std::to_string(more) + " more";
        }
        text += (runs ? ", " : "") + std::to_string(frames[i]);
        if (end - i > 1) text += "-" + std::to_string(frames[end - 1]);
        ++runs;
        i = end;
    }
    return text;
}

void printReelReport(const std::vector<ReelFrame> &reel, const ReelTitle &title, bool json)
{
    const auto byKind = framesByKind(reel);
    size_t problems = 0, notes = 0;
    for (size_t k = 0; k < kProblemKinds; ++k) (isNote((ProblemKind)k) ? notes : problems) += byKind[k].size();
    std::string out;
    if (json) {
        for (const ReelFrame &place : reel) out += jsonLine(place);
        out += "{\"summary\": {\"input\": " + (title.input.empty() ? "null" : quoted(title.input, Quoting::JsonName)) +
               ", \"frames\": " + std::to_string(reel.size());
        out += ", \"first\": " + (reel.empty() ? "null" : std::to_string(reel.front().frame));
        out += ", \"last\": " + (reel.empty() ? "null" : std::to_string(reel.back().frame));
        out += ", \"problems\": " + std::to_string(problems) + ", \"notes\": " + std::to_string(notes) + ", \"counts\": {";
        for (size_t k = 0; k < kProblemKinds; ++k)
            out += std::string(k ? ", " : "") + "\"" + kindKey((ProblemKind)k) + "\": " + std::to_string(byKind[k].size());
        out += "}}}\n";
    } else {
        // Problems one line a frame; each kind of note on one line.
        const char *unit = title.input.empty() ? "file" : "frame";
        for (const ReelFrame &place : reel)
            for (const Problem &problem : place.findings.problems)
                if (!isNote(problem.kind))
                    out += std::string(unit) + " " + std::to_string(place.frame) + " " +
                           quoted(place.file, Quoting::QuotedName) + ": " + kindKey(problem.kind) + ": " + problem.detail +
                           "\n";
        for (size_t k = 0; k < kProblemKinds; ++k) {
            const std::vector<int64_t> &frames = byKind[k];
            if (!isNote((ProblemKind)k) || frames.empty()) continue;
            const NoteWords words = noteWords((ProblemKind)k);
            out += std::string(kindKey((ProblemKind)k)) + ": " + std::to_string(frames.size()) + " " + unit +
                   (frames.size() == 1 ? "" : "s") + " (" + frameRanges(frames, kRangesShown) + ") " +
                   (frames.size() == 1 ? words.one : words.many) + "\n";
        }
        std::string counts;
        for (size_t k = 0; k < kProblemKinds; ++k) {
            if (byKind[k].empty()) continue;
            counts += (counts.empty() ? "" : ", ") + std::to_string(byKind[k].size()) + " " +
                      kindWords((ProblemKind)k) + " (" + frameRanges(byKind[k], kRangesShown) + ")";
        }
        out += reelExtent(reel, title) + ": " + (counts.empty() ? "no problems" : counts) + "\n";
    }
    // Flushed by the program at its end, which tells a report that could
    // not be written.
    std::fputs(out.c_str(), stdout);
}

void writeReelSheet(const std::string &path, const std::vector<ReelFrame> &reel, const ReelTitle &title, size_t every)
{
    std::vector<SheetCell> cells;
    for (const ReelFrame &place : reel) {
        if (!place.onSheet) continue;
        SheetCell cell;
        cell.frame = place.frame;
        // Points into the reel instead of copying the picture; the cells are used up before this
        // function returns, while the reel is still there. A frame without a thumbnail gets a null
        // pointer.
        cell.thumbnail = place.findings.thumbnail.rgb.empty() ? nullptr : &place.findings.thumbnail;
        cell.problems = kindsInWords(place.findings, false);
        cell.notes = kindsInWords(place.findings, true);
        cell.missing = place.findings.has(ProblemKind::Missing);
        cells.push_back(std::move(cell));
    }
    std::string heading = reelExtent(reel, title, true);
    // `every` only words the heading; which frames are shown was settled earlier by onSheet.
    if (every > 1) heading += ", 1 in " + std::to_string(every) + " shown";
    if (title.displayValues) heading += " (display values)";
    writeContactSheet(path, heading, cells);
}

void writeReelPlot(const std::string &path, const std::vector<ReelFrame> &reel, const ReelTitle &title)
{
    // The kinds of problem in their order, each with its own marker.
    std::vector<std::string> kinds;
    std::array<uint8_t, kProblemKinds> mark{};
    for (size_t k = 0; k < kProblemKinds; ++k)
        if (!isNote((ProblemKind)k)) {
            mark[k] = (uint8_t)kinds.size();
            kinds.push_back(kindKey((ProblemKind)k));
        }
    std::vector<PlotFrame> frames;
    for (const ReelFrame &place : reel) {
        PlotFrame frame;
        frame.frame = place.frame;
        if (place.findings.measured) frame.mean = place.findings.mean;
        for (const Problem &problem : place.findings.problems)
            if (!isNote(problem.kind)) frame.kinds.push_back(mark[(size_t)problem.kind]);
        frame.cut = place.findings.has(ProblemKind::Cut);
        frame.uniform = place.findings.has(ProblemKind::Uniform);
        frames.push_back(std::move(frame));
    }
    writeExposurePlot(path,
                      reelExtent(reel, title, true) + ": mean of each channel" +
                          (title.displayValues ? " (display values)" : ""),
                      frames, kinds);
}

} // namespace cinhost
