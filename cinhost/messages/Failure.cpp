// Failures in one line: the file, the trouble, the result code by name and value.
#include "cinhost/messages/Failure.h"

#include "cinhost/messages/Quoted.h"
#include "host/HostRecords.h"

namespace cinhost {

// The names are string literals, so the pointer stays valid and the caller frees nothing.
const char *resultName(int32_t code)
{
    switch (code) {
    case RC_SUCCESS: return "RC_SUCCESS";
    case RC_NO_MEMORY: return "RC_NO_MEMORY";
    case RC_FILE_WRITE: return "RC_FILE_WRITE";
    case RC_FILE_READ: return "RC_FILE_READ";
    case RC_NO_FILE_NAME: return "RC_NO_FILE_NAME";
    case RC_FILE_FORMAT: return "RC_FILE_FORMAT";
    case RC_FILE_OPEN: return "RC_FILE_OPEN";
    case RC_FILE_VERSION: return "RC_FILE_VERSION";
    case RC_FILE_CREATE: return "RC_FILE_CREATE";
    case RC_BITS_PER_PIXEL: return "RC_BITS_PER_PIXEL";
    // An unlisted code still gets a word, never null, which describeTrouble can append to a
    // string; the number printed after it tells such codes apart.
    default: return "result";
    }
}

std::string describe(const Failure &failure)
{
    // The ending comes from describeTrouble, so both forms of report word the same failure alike.
    return "cinhost: " + quoted(failure.file, Quoting::Name) + ": " + describeTrouble(failure);
}

std::string describeTrouble(const Failure &failure)
{
    return failure.words + " (" + resultName(failure.code) + ", " + std::to_string(failure.code) + ")";
}

} // namespace cinhost
