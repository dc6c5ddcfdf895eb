// What the host reports when an operation fails: the file concerned, the
// trouble in plain words and the filter's result code that goes with it.
#pragma once

#include <cstdint>
#include <string>

namespace cinhost {

struct Failure {
    std::string file;
    std::string words;
    int32_t code;
};

// The name of a result code ("RC_FILE_FORMAT"), or "result" for a value
// that is not in the table (a callback's own value).
const char *resultName(int32_t code);

// "cinhost: FILE: WORDS (NAME, VALUE)", the file quoted as a name; names
// within the words are quoted where the words are made.
std::string describe(const Failure &failure);
// The trouble alone, for a report that names the file itself: "WORDS (NAME, VALUE)"
std::string describeTrouble(const Failure &failure);

} // namespace cinhost
