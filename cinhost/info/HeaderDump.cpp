// The Cineon header dump: each block's fields decoded from the file's bytes
// into one tree, which is printed as indented text or as JSON. Values that
// the format marks undefined (all-ones integers, 0x80000000 signed, the
// float bits 7F 80 00 00, empty text) are shown as undefined, or null.
#include "cinhost/info/HeaderDump.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cinhost/info/HeaderFacts.h"
#include "cinhost/messages/Quoted.h"

namespace cinhost {
namespace {

// These are the bits of positive infinity. realNode shows any non-finite value as undefined, so
// this constant only decides whether the raw bits are shown beside it: 7F800000 prints a bare
// "undefined", while FF800000 or a NaN also prints its pattern.
constexpr uint32_t kUndefinedFloatBits = 0x7F800000u;

// One entry of the dump: a field, or a group of fields (a block, a channel),
// or a list of either.
struct Node {
    // The first four kinds are leaves that scalarText turns into words; Group and List carry their
    // content in children. Groups print their children with keys, lists of plain values print the
    // values alone.
    enum class Kind { Undefined, Integer, Real, Text, Group, List };
    Kind kind = Kind::Undefined;
    std::string key;   // the JSON key, and the text key of a field
    std::string title; // the text heading of a group
    // Signed 64 bits hold both the unsigned and the signed 32-bit header fields without loss. An
    // undefined field may still carry its raw number here, so kind has to be checked first.
    int64_t integer = 0;
    double real = 0;
    std::string text;
    std::string meaning;    // words for a value, after it in the text
    // Read by printJson only while it walks a group's children. With an empty key the meaning
    // appears in the text dump alone.
    std::string meaningKey; // when set, the JSON key of the meaning as well
    // Shown in the text heading only; in JSON the warnings tell which blocks are incomplete.
    bool cutShort = false;  // a group of which the file holds only a part
    std::vector<Node> children;
};

Node field(const std::string &key, Node::Kind kind)
{
    Node node;
    node.key = key;
    node.kind = kind;
    return node;
}

// The key may be empty for a group that sits in a list, as the channels do, because lists print no
// keys.
Node group(const std::string &key, const std::string &title)
{
    Node node = field(key, Node::Kind::Group);
    node.title = title;
    return node;
}

// The meanings of the coded bytes.
std::string orientationMeaning(unsigned code)
{
    static const char *const meanings[8] = {
        "left to right, top to bottom", "left to right, bottom to top", "right to left, top to bottom",
        "right to left, bottom to top", "top to bottom, left to right", "top to bottom, right to left",
        "bottom to top, left to right", "bottom to top, right to left"};
    // The code is the index into the table, so the order of the strings is the coding itself. The
    // test keeps the codes from 8 up out of the array; 255 never gets here, since addU8 asks for
    // no meaning of an undefined byte.
    return code < 8 ? meanings[code] : "not defined by the format";
}

// Each half falls back to its number on its own: metric 0 with colour 1 gives "universal metric,
// red printing density", metric 5 with colour 9 gives "metric code 5, colour code 9".
std::string designatorMeaning(unsigned metric, unsigned colour)
{
    static const char *const colours[7] = {"black and white",       "red printing density",
                                           "green printing density", "blue printing density",
                                           "red, CCIR XA/11",        "green, CCIR XA/11",
                                           "blue, CCIR XA/11"};
    const std::string first = metric == 0 ? "universal metric" : metric == 1 ? "vendor defined" : "metric code " + std::to_string(metric);
    return first + ", " + (colour < 7 ? colours[colour] : "colour code " + std::to_string(colour));
}

// The functions that explain a single byte share one signature, so that addU8 can take any of them
// as a pointer.
std::string interleaveMeaning(unsigned code)
{
    static const char *const meanings[3] = {"pixel interleave", "line interleave", "channel interleave"};
    return code < 3 ? meanings[code] : "not defined by the format";
}

std::string packingMeaning(unsigned code)
{
    static const char *const meanings[7] = {
        "all bits used, no boundaries",        "8-bit boundaries, left justified", "8-bit boundaries, right justified",
        "16-bit boundaries, left justified",   "16-bit boundaries, right justified",
        "32-bit boundaries, left justified",   "32-bit boundaries, right justified"};
    return code < 7 ? meanings[code] : "not defined by the format";
}

std::string signednessMeaning(unsigned code)
{
    return code == 0 ? "unsigned" : code == 1 ? "signed" : "not defined by the format";
}

std::string senseMeaning(unsigned code)
{
    return code == 0 ? "positive image" : code == 1 ? "negative image" : "not defined by the format";
}

// Decodes fields of the header bytes that the file holds into the nodes of
// one group; a field that lies past the end of the bytes is left out and
// marks the group as cut short.
class BlockReader {
public:
    // Both arguments are kept as references, so the bytes and the target node must outlive the
    // reader, and the target must not move while fields are being added.
    BlockReader(const std::vector<uint8_t> &bytes, Node &target) : bytes_(bytes), target_(target) {}

    // Offsets count from the start of the file, not of the block. A failed test is more than an
    // answer: it also marks the group as cut short.
    bool has(size_t offset, size_t length)
    {
        if (offset + length <= bytes_.size()) return true;
        target_.cutShort = true;
        return false;
    }
    // Neither this nor u8 checks the range; a caller must first have had a true answer from has
    // for the same bytes.
    uint32_t u32(size_t offset) const { return bigEndian32(&bytes_[offset]); }
    uint8_t u8(size_t offset) const { return bytes_[offset]; }

    void addU8(const char *key, size_t offset, std::string (*meaning)(unsigned) = nullptr, const char *meaningKey = "")
    {
        if (!has(offset, 1)) return;
        Node node = byteNode(key, offset);
        // An undefined byte gets neither meaning nor meaning key. Orientation 255 therefore
        // becomes "orientation_code": null in JSON, with no "orientation" entry after it.
        if (meaning && node.kind != Node::Kind::Undefined) {
            node.meaning = meaning(u8(offset));
            node.meaningKey = meaningKey;
        }
        target_.children.push_back(node);
    }
    void addU32(const char *key, size_t offset)
    {
        if (!has(offset, 4)) return;
        Node node = field(key, u32(offset) == 0xFFFFFFFFu ? Node::Kind::Undefined : Node::Kind::Integer);
        node.integer = u32(offset);
        target_.children.push_back(node);
    }
    void addI32(const char *key, size_t offset)
    {
        if (!has(offset, 4)) return;
        // The bits are compared before the sign is applied. FFFFFFFF, which addU32 treats as
        // undefined, is an ordinary -1 here.
        Node node = field(key, u32(offset) == 0x80000000u ? Node::Kind::Undefined : Node::Kind::Integer);
        node.integer = (int32_t)u32(offset);
        target_.children.push_back(node);
    }
    void addR32(const char *key, size_t offset)
    {
        if (has(offset, 4)) target_.children.push_back(realNode(key, offset));
    }
    // Two R32 values, x and y.
    void addPair(const char *key, size_t offset)
    {
        // The pair is taken whole or left out: with only x in the file, nothing is shown. The keys
        // x and y never reach the output, because a list prints values only.
        if (!has(offset, 8)) return;
        Node node = field(key, Node::Kind::List);
        node.children = {realNode("x", offset), realNode("y", offset + 4)};
        target_.children.push_back(node);
    }
    // A fixed-width text field: the bytes up to the first zero byte.
    void addText(const char *key, size_t offset, size_t length)
    {
        // The full width must be in the file, even if the text would end at an earlier zero byte.
        if (!has(offset, length)) return;
        // The width bounds the scan, so a field filled to its last byte needs no terminator. A
        // zero in the first byte leaves end at offset, and the field is undefined.
        size_t end = offset;
        while (end < offset + length && bytes_[end] != 0) ++end;
        Node node = field(key, end == offset ? Node::Kind::Undefined : Node::Kind::Text);
        node.text.assign(bytes_.begin() + (std::ptrdiff_t)offset, bytes_.begin() + (std::ptrdiff_t)end);
        target_.children.push_back(node);
    }
    // The two designator bytes of a channel, with their meaning.
    void addDesignator(const char *key, size_t offset)
    {
        if (!has(offset, 2)) return;
        Node node = field(key, Node::Kind::List);
        node.children = {byteNode("metric", offset), byteNode("colour", offset + 1)};
        // Words are given only when both bytes are defined. Metric 0 with colour 255 prints as "0,
        // undefined" without a meaning.
        if (u8(offset) != 0xFF && u8(offset + 1) != 0xFF) node.meaning = designatorMeaning(u8(offset), u8(offset + 1));
        target_.children.push_back(node);
    }

private:
    Node byteNode(const char *key, size_t offset) const
    {
        Node node = field(key, u8(offset) == 0xFF ? Node::Kind::Undefined : Node::Kind::Integer);
        node.integer = u8(offset);
        return node;
    }
    Node realNode(const char *key, size_t offset) const
    {
        // The value is judged after its bits are reinterpreted as a float, and the bits are kept
        // because a NaN's pattern could not be told from its value.
        const uint32_t bits = u32(offset);
        const float value = std::bit_cast<float>(bits);
        Node node = field(key, std::isfinite(value) ? Node::Kind::Real : Node::Kind::Undefined);
        node.real = value;
        if (!std::isfinite(value) && bits != kUndefinedFloatBits) {
            char pattern[32];
            std::snprintf(pattern, sizeof pattern, "float bits %08X", (unsigned)bits);
            node.meaning = pattern;
        }
        return node;
    }

    const std::vector<uint8_t> &bytes_;
    Node &target_;
};

struct Block {
    const char *key;
    const char *title;
    size_t offset, size;
};

// The blocks join without gaps, each offset being the previous offset plus size: 0 + 192 = 192,
// 192 + 488 = 680, 680 + 32 = 712, 712 + 312 = 1024. Their keys also name the blocks in the
// warnings.
constexpr Block kFileBlock{"file", "file information", 0, 192};
constexpr Block kImageBlock{"image", "image information", 192, 488};
constexpr Block kFormatBlock{"data_format", "data format", 680, 32};
constexpr Block kOriginationBlock{"origination", "image origination", 712, 312};
constexpr Block kFilmBlock{"film", "film", 1024, 1024};

Node blockNode(const Block &block)
{
    char title[96];
    // The range shown is inclusive, hence the minus one: the image block reads "bytes 192 to 679".
    std::snprintf(title, sizeof title, "%s (bytes %zu to %zu)", block.title, block.offset,
                  block.offset + block.size - 1);
    return group(block.key, title);
}

// The number of channel descriptors shown: as many as the header counts, or
// the first alone when the count is zero, undefined or beyond the eight slots.
size_t shownChannels(const std::vector<uint8_t> &bytes)
{
    // The count is byte 193, so at least 194 bytes are needed to read it.
    if (bytes.size() < 194) return 1;
    const uint8_t count = bytes[193];
    return count >= 1 && count <= 8 ? count : 1;
}

struct Dump {
    std::vector<Node> blocks;
    std::vector<std::string> warnings;
    size_t headerBytes = 0;
};

// Works through the blocks in file order, then adds the warnings. A short header is no error here:
// the fields that are present are decoded and the rest are left out.
Dump decode(const HeaderBytes &header)
{
    const std::vector<uint8_t> &bytes = header.bytes;
    Dump dump;
    dump.headerBytes = bytes.size();
    // The number must cover every call of begin below; one block more would reallocate the vector
    // and leave the earlier references dangling.
    dump.blocks.reserve(5); // the references that begin() returns stay valid
    auto begin = [&](const Block &block) -> Node & {
        dump.blocks.push_back(blockNode(block));
        // Judged by the block's full range, not by the fields shown. With 700 header bytes the
        // data format fields, which end at 692, are all listed, yet the block is marked because it
        // runs to 712.
        dump.blocks.back().cutShort = block.offset + block.size > bytes.size();
        return dump.blocks.back();
    };

    Node &file = begin(kFileBlock);
    {
        BlockReader r(bytes, file);
        // The magic number is shown as eight hex digits in file order rather than as a number, so
        // a foreign value can be recognised too.
        if (r.has(0, 4)) {
            Node magic = field("magic", Node::Kind::Text);
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X", (unsigned)r.u32(0));
            magic.text = hex;
            file.children.push_back(magic);
        }
        r.addU32("image_data_offset", 4);
        r.addU32("generic_header_length", 8);
        r.addU32("industry_header_length", 12);
        r.addU32("user_data_length", 16);
        r.addU32("declared_file_size", 20);
        // This comes from the file itself, not from the header bytes, and is added without a range
        // test. The file block thus has an entry even when the file holds no header byte.
        Node actual = field("actual_file_size", Node::Kind::Integer);
        actual.integer = (int64_t)header.fileSize;
        file.children.push_back(actual);
        r.addText("version", 24, 8);
        r.addText("file_name", 32, 100);
        r.addText("creation_date", 132, 12);
        r.addText("creation_time", 144, 12);
    }

    Node &image = begin(kImageBlock);
    {
        BlockReader r(bytes, image);
        r.addU8("orientation_code", 192, orientationMeaning, "orientation");
        r.addU8("channel_count", 193);
        Node channels = field("channels", Node::Kind::List);
        for (size_t n = 0; n < shownChannels(bytes); ++n) {
            Node channel = group("", "channel " + std::to_string(n + 1));
            // Each channel has its own reader, so its fields and its cut-short mark land in its
            // own group.
            BlockReader c(bytes, channel);
            // Descriptors are 28 bytes apart from byte 196: the third starts at 252, and eight of
            // them end at 420, exactly where the white point begins.
            const size_t at = 196 + 28 * n;
            c.addDesignator("designator", at);
            c.addU8("bits_per_sample", at + 2);
            c.addU32("pixels_per_line", at + 4);
            c.addU32("lines_per_image", at + 8);
            c.addR32("minimum_data_value", at + 12);
            c.addR32("minimum_quantity", at + 16);
            c.addR32("maximum_data_value", at + 20);
            c.addR32("maximum_quantity", at + 24);
            if (channel.cutShort) image.cutShort = true;
            // A channel of which no field is in the file is dropped; one held in part stays, with
            // its heading marked.
            if (!channel.children.empty()) channels.children.push_back(channel);
        }
        image.children.push_back(channels);
        r.addPair("white_point", 420);
        r.addPair("red_primary", 428);
        r.addPair("green_primary", 436);
        r.addPair("blue_primary", 444);
        r.addText("label", 452, 200);
    }

    Node &format = begin(kFormatBlock);
    {
        BlockReader r(bytes, format);
        r.addU8("interleave", 680, interleaveMeaning);
        r.addU8("packing", 681, packingMeaning);
        r.addU8("signedness", 682, signednessMeaning);
        r.addU8("image_sense", 683, senseMeaning);
        r.addU32("end_of_line_padding", 684);
        r.addU32("end_of_channel_padding", 688);
    }

    Node &origination = begin(kOriginationBlock);
    {
        BlockReader r(bytes, origination);
        r.addI32("x_offset", 712);
        r.addI32("y_offset", 716);
        r.addText("file_name", 720, 100);
        r.addText("creation_date", 820, 12);
        r.addText("creation_time", 832, 12);
        r.addText("input_device", 844, 64);
        r.addText("device_model", 908, 32);
        r.addText("device_serial", 940, 32);
        r.addR32("x_device_pitch", 972);
        r.addR32("y_device_pitch", 976);
        r.addR32("image_gamma", 980);
    }

    Node &film = begin(kFilmBlock);
    {
        BlockReader r(bytes, film);
        r.addU8("manufacturer_id", 1024);
        r.addU8("film_type", 1025);
        r.addU8("offset_perforations", 1026);
        r.addU32("prefix", 1028);
        r.addU32("count", 1032);
        r.addText("format", 1036, 32);
        r.addU32("frame_position", 1068);
        r.addR32("frame_rate", 1072);
        r.addText("frame_id", 1076, 32);
        r.addText("slate", 1108, 200);
    }

    // A header cut short: which blocks the file holds in part, or not at all.
    if (bytes.size() < kCineonHeaderSize) {
        std::string which;
        for (const Block *block : {&kFileBlock, &kImageBlock, &kFormatBlock, &kOriginationBlock, &kFilmBlock}) {
            // Blocks held in full are passed over. With 700 bytes the list reads "data_format
            // block incomplete, origination block missing, film block missing".
            if (block->offset + block->size <= bytes.size()) continue;
            which += which.empty() ? "" : ", ";
            which += std::string(block->key) + (block->offset < bytes.size() ? " block incomplete" : " block missing");
        }
        dump.warnings.push_back("the header is cut short: the file holds " + std::to_string(bytes.size()) + " of its " +
                                std::to_string(kCineonHeaderSize) + " bytes (" + which + ")");
    }

    // A file that ends before its pixel data, told apart from a header that
    // only declares another total size over whole pixel data (as some
    // writers' headers do).
    const HeaderFacts facts = headerFacts(header);
    if (isCutShort(facts)) dump.warnings.push_back("the file is cut short: " + cutShortDetail(facts));
    if (declaresAnotherSize(facts))
        dump.warnings.push_back("the declared file size differs: " + declaredSizeDetail(facts));
    return dump;
}

// The shortest text that reads back as the same float.
std::string realText(double value)
{
    char text[32];
    // The cast back to float matters: 0.1 read as a float and printed as a double would give
    // 0.10000000149011612. to_chars writes no terminating zero, so the string's end is taken from
    // the result.
    const auto result = std::to_chars(text, text + sizeof text, (float)value);
    return std::string(text, result.ptr);
}

// For leaves only; both printers deal with groups and lists before they call it.
std::string scalarText(const Node &node, bool json)
{
    switch (node.kind) {
    case Node::Kind::Integer: return std::to_string(node.integer);
    case Node::Kind::Real: return realText(node.real);
    case Node::Kind::Text: return quoted(node.text, json ? Quoting::JsonText : Quoting::Text);
    default: return json ? "null" : "undefined";
    }
}

void printText(const Node &node, int indent, std::string &out)
{
    const std::string pad((size_t)indent, ' ');
    if (node.kind == Node::Kind::Group) {
        out += pad + node.title + (node.cutShort ? ", cut short" : "") + ":\n";
        for (const Node &child : node.children) printText(child, indent + 2, out);
        return;
    }
    // A list of groups has no line of its own: each channel prints its heading at the list's own
    // indent. An empty list prints nothing.
    if (node.kind == Node::Kind::List && (node.children.empty() || node.children[0].kind == Node::Kind::Group)) {
        for (const Node &child : node.children) printText(child, indent, out);
        return;
    }
    std::string value;
    if (node.kind == Node::Kind::List) {
        // The values share one line, and only the list's own meaning follows them; a meaning held
        // by a single child is not printed.
        for (const Node &child : node.children) value += (value.empty() ? "" : ", ") + scalarText(child, false);
    } else {
        value = scalarText(node, false);
    }
    out += pad + node.key + ": " + value + (node.meaning.empty() ? "" : " (" + node.meaning + ")") + "\n";
}

// Writes the value alone; the key before it is the caller's work, which lets the same function
// serve lists, groups and whole blocks.
void printJson(const Node &node, std::string &out)
{
    if (node.kind == Node::Kind::Group || node.kind == Node::Kind::List) {
        const bool object = node.kind == Node::Kind::Group;
        out += object ? "{" : "[";
        bool first = true;
        for (const Node &child : node.children) {
            if (!first) out += ", ";
            first = false;
            if (object) out += quoted(child.key, Quoting::JsonText) + ": ";
            printJson(child, out);
            // The meaning becomes a sibling entry after its value: "orientation_code": 0,
            // "orientation": "left to right, top to bottom".
            if (object && !child.meaningKey.empty())
                out += ", " + quoted(child.meaningKey, Quoting::JsonText) + ": " + quoted(child.meaning, Quoting::JsonText);
        }
        out += object ? "}" : "]";
        return;
    }
    out += scalarText(node, true);
}

} // namespace

// The whole output is built in one string and written at the end, so a Failure thrown while the
// file is opened or read leaves no half-printed JSON object on stdout.
void printHeader(const std::string &path, bool json)
{
    PinnedInput input(path);
    const Dump dump = decode(readHeaderBytes(input));
    std::string out;
    if (json) {
        out = "{\"path\": " + quoted(path, Quoting::JsonName) + ", \"header_bytes\": " + std::to_string(dump.headerBytes);
        for (const Node &block : dump.blocks) {
            out += ", " + quoted(block.key, Quoting::JsonText) + ": ";
            if (block.children.empty())
                out += "null";
            else
                printJson(block, out);
        }
        out += ", \"warnings\": [";
        // The array is written even when there are no warnings, so a reader of the JSON can rely
        // on the key.
        for (size_t i = 0; i < dump.warnings.size(); ++i) out += (i ? ", " : "") + quoted(dump.warnings[i], Quoting::JsonText);
        out += "]}\n";
    } else {
        out = "file: " + quoted(path, Quoting::Name) + "\n";
        for (const Node &block : dump.blocks) {
            if (block.children.empty())
                out += block.title + ": not in the file\n";
            else
                printText(block, 0, out);
        }
        for (const std::string &warning : dump.warnings) out += "warning: " + warning + "\n";
    }
    std::fputs(out.c_str(), stdout);
}

} // namespace cinhost
