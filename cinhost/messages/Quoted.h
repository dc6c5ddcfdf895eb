// Text quoted for the terminal and for JSON, with no control character left
// to reach either.
#pragma once

#include <cstdio>
#include <string>

namespace cinhost {

// A string quoted, with every byte outside printable ASCII escaped (\xNN in
// text, \u00NN in JSON), so that no control character reaches a terminal.
// A path keeps its bytes above 0x7F (its own encoding, UTF-8 as a rule).
inline std::string quoted(const std::string &bytes, bool json, bool keepHighBytes = false)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if ((c >= 0x20 && c < 0x7F) || (keepHighBytes && c >= 0x80)) {
            out += (char)c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", c);
            out += escape;
        }
    }
    return out + "\"";
}

} // namespace cinhost
