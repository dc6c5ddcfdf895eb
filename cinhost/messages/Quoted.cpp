// The one quoting of names and text for the terminal and for JSON.
#include "cinhost/messages/Quoted.h"

#include <cstdint>
#include <cstdio>

namespace cinhost {
namespace {

// The length of the valid UTF-8 sequence at bytes[at] and its code point,
// or 0 when the byte there begins none (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut short).
size_t utf8Sequence(const std::string &bytes, size_t at, uint32_t &code)
{
    const unsigned char first = (unsigned char)bytes[at];
    size_t length = 0;
    uint32_t lowest = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2, code = first & 0x1F, lowest = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, code = first & 0x0F, lowest = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, code = first & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = (unsigned char)bytes[at + i];
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool isControl(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// The private-use characters that stand for single bytes in JSON names.
bool isByteStandIn(uint32_t code)
{
    return code >= 0xEF80 && code <= 0xEFFF;
}

void escape(std::string &out, const char *format, unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// Whether a name may be shown bare in text: nothing in it needs an escape
// and nothing in it could be taken for the quoted form.
bool plainName(const std::string &bytes)
{
    if (bytes.empty() || bytes.front() == '"' || bytes.front() == ' ' || bytes.back() == ' ') return false;
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code = 0;
        const size_t length = utf8Sequence(bytes, at, code);
        if (length == 0 || isControl(code)) return false;
        at += length;
    }
    return true;
}

} // namespace

std::string quoted(const std::string &bytes, Quoting how)
{
    if (how == Quoting::Name && plainName(bytes)) return bytes;
    if (how == Quoting::Argument) {
        if (bytes.empty() || plainName(bytes)) return "'" + bytes + "'";
        how = Quoting::Name;
    }
    const bool json = how == Quoting::JsonName || how == Quoting::JsonText;
    // Names are read as UTF-8; a text field's bytes are taken one by one.
    if (how == Quoting::QuotedName) how = Quoting::Name;
    const bool utf8 = how == Quoting::Name || how == Quoting::JsonName;
    std::string out = "\"";
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char c = (unsigned char)bytes[at];
        uint32_t code = c;
        const size_t length = utf8 ? utf8Sequence(bytes, at, code) : (c < 0x80 ? 1 : 0);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (length > 0 && !isControl(code) && !(how == Quoting::JsonName && isByteStandIn(code))) {
            out.append(bytes, at, length);
        } else if (json && length > 0 && !isByteStandIn(code)) {
            escape(out, "\\u%04x", code); // a control character, by its code
        } else {
            // Shown byte by byte: a byte that is not valid UTF-8 (any byte
            // outside ASCII, in a text field), a control character in text,
            // or a character of the stand-in range that a name holds itself.
            const size_t count = length ? length : 1;
            for (size_t i = 0; i < count; ++i) {
                const unsigned byte = (unsigned char)bytes[at + i];
                if (!json) escape(out, "\\x%02x", byte);
                else escape(out, "\\u%04x", how == Quoting::JsonName && byte >= 0x80 ? 0xEF00 + byte : byte);
            }
        }
        at += length ? length : 1;
    }
    return out + "\"";
}

} // namespace cinhost
