// The parts of PinnedInput that every platform shares.
#include "cinhost/files/InputFile.h"

#include <cerrno>
#include <system_error>

#include "host/HostRecords.h"

namespace cinhost {

// Words open errors, hands out the one open stream from its start, and detects a file changed or
// replaced since opening.
std::string openErrorWords(int error)
{
    if (error == EACCES || error == EPERM) return "permission denied";
    return std::generic_category().message(error);
}

PinnedInput::~PinnedInput()
{
    if (stream_) std::fclose(stream_);
}

std::FILE *PinnedInput::stream()
{
    // Also clears the end-of-file and error flags that an earlier reader left.
    std::rewind(stream_);
    return stream_;
}

void PinnedInput::checkUnchanged() const
{
    const Identity now = identity();
    if (now.size != opened_.size || now.modified != opened_.modified)
        throw Failure{path_, "the file changed while it was read", RC_FILE_READ};
    // The open file's size and time cannot show that its name now leads elsewhere.
    if (byName_ && !pathLeadsHere())
        throw Failure{path_, "the file was replaced while it was read", RC_FILE_READ};
}

} // namespace cinhost
