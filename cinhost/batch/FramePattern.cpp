// Frame sequences: patterns, frame lists and the frames found on disk.
#include "cinhost/batch/FramePattern.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cinhost/messages/Quoted.h"
#include "cinhost/platform/Platform.h"

namespace cinhost {
namespace fs = std::filesystem;

namespace {

// Splits a file name around its one frame field and builds frame names back from the parts.
// fieldAt alone decides what a field is, and both looksLikePattern and parseFramePattern walk the
// name with it, so they agree on what they see. framesOnDisk goes the other way, from names in a
// folder to frame numbers, and uses frameName to confirm each one. parseFrameList and
// frameListText turn --frames text into ascending numbers and back. The parsers report bad input
// by returning false with a reason in problem.
constexpr int kMostDigits = 18;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Where a frame field starts at position i, its length in the name and the
// digits it asks for (-1: a malformed %...d field); length 0 when none does.
struct Field {
    size_t length = 0;
    int digits = 0;
};

// Needs i inside the name. It measures from i onward, so a caller that wants whole fields must
// step over the full length: starting at the second # of #### would report a field of three.
Field fieldAt(const std::string &name, size_t i)
{
    Field field;
    if (name[i] == '#') {
        while (i + field.length < name.size() && name[i + field.length] == '#') ++field.length;
        field.digits = (int)field.length;
        return field;
    }
    if (name[i] != '%') return field;
    size_t end = i + 1;
    while (end < name.size() && isDigit(name[end])) ++end;
    // Without the closing d the percent sign is ordinary text, as in 50%off, and the length stays
    // 0.
    if (end >= name.size() || name[end] != 'd') return field;
    field.length = end + 1 - i;
    const std::string width = name.substr(i + 1, end - i - 1);
    // A plain %d leaves digits at 0, which means no padding.
    if (width.empty()) return field;
    // Only zero padding makes sense in a file name: %0Nd, N at least 1.
    const int value = width.size() <= 3 ? std::stoi(width) : 0;
    // %04d gives 4 and %018d gives 18. %4d (no zero), %0d (no width), %00d and %019d all give -1.
    // A width of more than three characters was already turned into 0 above, which also keeps
    // std::stoi within range.
    field.digits = (width.size() >= 2 && width[0] == '0' && value >= 1 && value <= kMostDigits) ? value : -1;
    return field;
}

// The index just past the last separator, or 0 without one, so a # or % in a folder's name is
// never taken for a field.
size_t folderEnd(const std::string &name)
{
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

// Parses a run of digits no longer than kMostDigits; false when it is not one.
bool parseNumber(const std::string &text, int64_t &value)
{
    // Eighteen digits always fit in an int64_t, so the sum below cannot overflow. Empty text is
    // refused too, and the parsing of lists depends on that.
    if (text.empty() || text.size() > (size_t)kMostDigits) return false;
    value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

// A malformed field such as %4d counts as well, since its length is not 0; the name then reaches
// parseFramePattern, which explains what is wrong.
bool looksLikePattern(const std::string &name)
{
    for (size_t i = folderEnd(name); i < name.size(); ++i)
        if (fieldAt(name, i).length > 0) return true;
    return false;
}

// Use pattern only when this returns true: when a second field is refused, the parts from the
// first have already been written to it.
bool parseFramePattern(const std::string &name, FramePattern &pattern, std::string &problem)
{
    int fields = 0;
    for (size_t i = folderEnd(name); i < name.size();) {
        const Field field = fieldAt(name, i);
        if (field.length == 0) {
            ++i;
            continue;
        }
        const std::string text = name.substr(i, field.length);
        if (field.digits < 0) {
            problem = quoted(name, Quoting::Name) + ": malformed frame field " + quoted(text, Quoting::Name) +
                      "; use %d, %0Nd (N up to 18) or a run of #";
            return false;
        }
        // Only a run of # can get here, as fieldAt has already marked a %0Nd that is too wide as
        // malformed.
        if (field.digits > kMostDigits) {
            problem = quoted(name, Quoting::Name) + ": frame field " + quoted(text, Quoting::Name) +
                      " has more than 18 digits";
            return false;
        }
        if (++fields > 1) {
            problem = quoted(name, Quoting::Name) + ": more than one frame field";
            return false;
        }
        // For in/shot.####.cin the head is in/shot., the tail is .cin and digits is 4. The head
        // keeps the folders, so frameName gives a full path.
        pattern.head = name.substr(0, i);
        pattern.tail = name.substr(i + field.length);
        pattern.digits = field.digits;
        i += field.length;
    }
    if (fields == 0) {
        problem = quoted(name, Quoting::Name) + ": no frame field (%d, %0Nd or a run of #)";
        return false;
    }
    return true;
}

std::string frameName(const FramePattern &pattern, int64_t frame)
{
    std::string digits = std::to_string(frame);
    // Pads but never cuts: with 4 digits, frame 12 becomes 0012 and 12345 stays as it is. The test
    // also keeps the unsigned subtraction from wrapping.
    if (digits.size() < (size_t)pattern.digits) digits.insert(0, (size_t)pattern.digits - digits.size(), '0');
    return pattern.head + digits + pattern.tail;
}

// Works in two passes: the items are checked and counted as ranges first, and expanded only once
// the whole list is accepted. On failure frames is left untouched.
bool parseFrameList(const std::string &list, std::vector<int64_t> &frames, std::string &problem)
{
    const std::string shown = "--frames " + quoted(list, Quoting::Argument);
    if (list.empty()) {
        problem = shown + ": the frame list is empty";
        return false;
    }
    std::vector<std::pair<int64_t, int64_t>> ranges;
    size_t total = 0;
    // The bound includes list.size() so that a trailing comma, as in "1,2,", yields one more empty
    // item, which parseNumber refuses.
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        // Splits at the first dash only, so -5 fails on its empty first half and 1-2-3 fails on
        // 2-3.
        const size_t dash = item.find('-');
        int64_t first = 0, last = 0;
        const bool numbers = dash == std::string::npos
                                 ? parseNumber(item, first)
                                 : parseNumber(item.substr(0, dash), first) && parseNumber(item.substr(dash + 1), last);
        if (!numbers) {
            problem = shown + ": malformed item " + quoted(item, Quoting::Argument) +
                      "; use frames such as 1001-1100 or 1-10,20,30-35";
            return false;
        }
        if (dash == std::string::npos) last = first;
        // Testing last is enough: the next check refuses a first above it.
        if (last > kLargestFrame) {
            problem = shown + ": frame " + std::to_string(last) + " is past the largest frame number " +
                      std::to_string(kLargestFrame);
            return false;
        }
        if (last < first) {
            problem = shown + ": the range " + quoted(item, Quoting::Name) + " runs backwards";
            return false;
        }
        // Counts before anything is expanded, so 1-999999999 is refused without building its
        // frames. Overlapping ranges count in full here, as duplicates are dropped only later.
        total += (size_t)(last - first + 1);
        if (total > kMostFrames) {
            problem = shown + ": more than " + std::to_string(kMostFrames) + " frames";
            return false;
        }
        ranges.emplace_back(first, last);
    }
    frames.clear();
    frames.reserve(total);
    for (const auto &[first, last] : ranges)
        for (int64_t frame = first; frame <= last; ++frame) frames.push_back(frame);
    // std::unique drops only neighbours that are equal, so the sort must come first: "5,1-5" ends
    // as 1 to 5.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return true;
}

// Expects ascending frames without duplicates: 1, 2, 3, 7, 9, 10 becomes 1-3,7,9-10. No frames
// give an empty text.
std::string frameListText(const std::vector<int64_t> &frames)
{
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        size_t last = i;
        while (last + 1 < frames.size() && frames[last + 1] == frames[last] + 1) ++last;
        text += (text.empty() ? "" : ",") + std::to_string(frames[i]);
        if (last > i) text += "-" + std::to_string(frames[last]);
        i = last + 1;
    }
    return text;
}

std::vector<int64_t> framesOnDisk(const FramePattern &pattern)
{
    const size_t split = folderEnd(pattern.head);
    // A pattern without a folder is looked up in the current one.
    const std::string folder = split ? pattern.head.substr(0, split) : std::string(".");
    const std::string prefix = pattern.head.substr(split);
    std::vector<int64_t> frames;
    std::error_code error;
    // A folder that cannot be opened ends the loop at once; an error while reading ends it with
    // the frames found so far.
    for (fs::directory_iterator entry(filePath(folder), error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The name must be longer than both ends together. That leaves at least one character for
        // the number and keeps prefix and tail from overlapping, so the substr length below cannot
        // wrap.
        if (name.size() <= prefix.size() + pattern.tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - pattern.tail.size(), pattern.tail.size(), pattern.tail) != 0)
            continue;
        int64_t frame = 0;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - pattern.tail.size());
        // Only the spelling that the pattern gives the frame: under %04d,
        // "12" and "00012" are not frame 12.
        if (!parseNumber(digits, frame) || frame > kLargestFrame) continue;
        // With an empty head and tail, frameName returns just the padded number, to be compared
        // with the digits found.
        FramePattern bare{std::string(), std::string(), pattern.digits};
        if (frameName(bare, frame) == digits) frames.push_back(frame);
    }
    // A directory is read in no particular order, while expandInputs passes the frames on in the
    // order returned here.
    std::sort(frames.begin(), frames.end());
    return frames;
}

} // namespace cinhost
