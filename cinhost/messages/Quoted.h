// Text quoted for the terminal and for JSON, with no control character left
// to reach either, and the bytes of every name recoverable from what is shown.
#pragma once

#include <string>

namespace cinhost {

enum class Quoting {
    // A file name or an argument in a line of text. A plain name is shown as
    // it is, so that ordinary names look as they always did; one that holds
    // a control character (C0, DEL, C1), a byte that is not valid UTF-8, a
    // space at either end or a leading quote is shown in quotes, with those
    // bytes as \xNN and quote and backslash as \" and \\.
    Name,
    // A name always in quotes, as in the lines of a report that lists
    // names (check's), escaped as a name.
    QuotedName,
    // A value that the user typed, in a message about it: in single quotes
    // as typed ('1-x', ''), or quoted as a name when it must be.
    Argument,
    // A text field of a file (not necessarily UTF-8): always in quotes, every
    // byte outside printable ASCII as \xNN.
    Text,
    // A name as a JSON string: valid UTF-8 kept as it is, control characters
    // as \u00NN, and every byte that is not valid UTF-8 as \uefNN, the
    // private-use character U+EF00 + the byte (U+EF80 to U+EFFF). A name's
    // own characters in that range are written as their three bytes so, so
    // each such character in the string always stands for one byte.
    JsonName,
    // A text field as a JSON string: every byte outside printable ASCII as
    // \u00NN, so that each character up to U+00FF stands for one byte.
    JsonText,
};

// The one quoting of cinhost: every name printed goes through it.
std::string quoted(const std::string &bytes, Quoting how);

} // namespace cinhost
