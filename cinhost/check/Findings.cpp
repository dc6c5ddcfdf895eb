// The kinds of problem by name, and a frame's findings as bytes: each value
// in the machine's own layout (the parent and its workers are one program),
// texts and the thumbnail after their lengths.
#include "cinhost/check/Findings.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace cinhost {
namespace {

struct KindNames {
    const char *key, *words;
};
constexpr KindNames kKindNames[kProblemKinds] = {
    {"missing", "missing"},     {"cut_short", "cut short"}, {"size_declared", "size declared"},
    {"unreadable", "unreadable"}, {"differs", "differs"},   {"repeated", "repeated"},
    {"exposure", "exposure"},   {"cut", "cut"},             {"uniform", "uniform"}};

class Writer {
public:
    template <typename T> void put(const T &value)
    {
        // The object's own bytes are copied, so a string or vector would leave only its pointers
        // in the record; their contents go through putBytes.
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    void putBytes(const void *data, size_t size)
    {
        put<uint64_t>(size);
        bytes_.append(static_cast<const char *>(data), size);
    }
    template <typename T> void putOptional(const std::optional<T> &value)
    {
        // Flag and value are both written, T{} standing in for an absent one, so getOptional can
        // read the two without branching.
        put<bool>(value.has_value());
        put<T>(value.value_or(T{}));
    }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Reads what Writer wrote; every read past the end fails the record.
class Reader {
public:
    explicit Reader(const std::string &bytes) : bytes_(bytes) {}
    template <typename T> bool get(T &value)
    {
        // at_ never passes the end, so this subtraction cannot wrap below zero.
        if (bytes_.size() - at_ < sizeof value) return false;
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    template <typename Bytes> bool getBytes(Bytes &out)
    {
        uint64_t size = 0;
        // The length comes from the record itself and is tested against the bytes left before
        // anything is copied. Adding it to at_ instead could wrap for a huge length and pass.
        if (!get(size) || bytes_.size() - at_ < size) return false;
        out.assign(bytes_.data() + at_, bytes_.data() + at_ + size);
        at_ += size;
        return true;
    }
    template <typename T> bool getOptional(std::optional<T> &value)
    {
        bool has = false;
        T held{};
        if (!get(has) || !get(held)) return false;
        value = has ? std::optional<T>(held) : std::nullopt;
        return true;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    // A reference, not a copy: the string must outlive the Reader.
    const std::string &bytes_;
    size_t at_ = 0;
};

} // namespace

const char *kindKey(ProblemKind kind)
{
    return kKindNames[(size_t)kind].key;
}

const char *kindWords(ProblemKind kind)
{
    return kKindNames[(size_t)kind].words;
}

bool FrameFindings::hasProblem() const
{
    // A frame whose only problem is SizeDeclared gives false here, though has(SizeDeclared) gives
    // true.
    for (const Problem &problem : problems)
        if (!isNote(problem.kind)) return true;
    return false;
}

bool FrameFindings::has(ProblemKind kind) const
{
    for (const Problem &problem : problems)
        if (problem.kind == kind) return true;
    return false;
}

// The order and types of these calls are the whole format, with no tags between values, so
// decodeFindings must change in step with any change here.
std::string encodeFindings(const FrameFindings &findings)
{
    Writer out;
    out.put(findings.queried);
    out.put(findings.width);
    out.put(findings.height);
    out.putOptional(findings.orientationCode);
    out.putOptional(findings.interleave);
    out.put(findings.measured);
    out.put(findings.mean);
    out.put(findings.least);
    out.put(findings.most);
    out.put(findings.pixelHash);
    out.put(findings.thumbnail.width);
    out.put(findings.thumbnail.height);
    out.putBytes(findings.thumbnail.rgb.data(), findings.thumbnail.rgb.size());
    out.put<uint64_t>(findings.problems.size());
    for (const Problem &problem : findings.problems) {
        out.put(problem.kind);
        out.put(problem.code);
        out.putBytes(problem.detail.data(), problem.detail.size());
    }
    return out.take();
}

bool decodeFindings(const std::string &bytes, FrameFindings &findings)
{
    Reader in(bytes);
    // Filled aside and moved out only at the end, so a failed decode leaves the caller's findings
    // as they were.
    FrameFindings got;
    uint64_t problems = 0;
    if (!(in.get(got.queried) && in.get(got.width) && in.get(got.height) && in.getOptional(got.orientationCode) &&
          in.getOptional(got.interleave) && in.get(got.measured) && in.get(got.mean) && in.get(got.least) &&
          in.get(got.most) && in.get(got.pixelHash) && in.get(got.thumbnail.width) && in.get(got.thumbnail.height) &&
          in.getBytes(got.thumbnail.rgb) && in.get(problems)))
        return false;
    // A 160 x 120 thumbnail must bring 57600 bytes; a frame without one has 0 x 0 and no bytes,
    // which passes.
    if (got.thumbnail.rgb.size() != 3 * (size_t)got.thumbnail.width * got.thumbnail.height) return false;
    // Nothing is reserved from the count, so one that is too large simply fails at the first read
    // past the end.
    for (uint64_t i = 0; i < problems; ++i) {
        Problem problem{ProblemKind::Missing, {}, 0};
        if (!(in.get(problem.kind) && in.get(problem.code) && in.getBytes(problem.detail))) return false;
        // kindKey and kindWords index their table unchecked, so an unknown kind must stop here. A
        // negative one becomes huge in the cast and is refused too.
        if ((size_t)problem.kind >= kProblemKinds) return false;
        got.problems.push_back(std::move(problem));
    }
    // Bytes left over mean the record does not match this layout.
    if (!in.atEnd()) return false;
    findings = std::move(got);
    return true;
}

} // namespace cinhost
