// The host's input files: each opened once, without blocking and only when
// it is a regular file, with the reasons for failure in plain words. Every
// reader of the file (the module's query and load, the host's own readers)
// then reaches that one file, whatever becomes of its name meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cinhost/messages/Failure.h"

namespace cinhost {

class PinnedInput {
public:
    // Refuses a missing file, a folder and anything else that is not a
    // regular file (a pipe, a device, a socket) before opening it, and opens
    // the rest without waiting on it. Throws a Failure.
    explicit PinnedInput(const std::string &path);
    ~PinnedInput();
    PinnedInput(const PinnedInput &) = delete;
    PinnedInput &operator=(const PinnedInput &) = delete;

    // The name as the user gave it, for messages.
    const std::string &path() const { return path_; }
    // A name by which a reader that opens files itself (the module) reaches
    // this same file: /proc/self/fd/N, or where the system has no such name
    // (Windows) the path, which checkUnchanged() then holds to this file.
    const std::string &nameForReader() const { return readerName_; }
    // The file, open for reading, at its start.
    std::FILE *stream();
    // Its size when it was opened.
    uint64_t size() const { return size_; }
    // How many of the bytes from `from` to `to` the file holds as data, not
    // as holes of a sparse file (all of them where the system cannot tell).
    // Moves the stream: call stream() again after.
    uint64_t dataBytes(uint64_t from, uint64_t to);
    // Fails with RC_FILE_READ when the file's size or modification time has
    // changed since it was opened (it was rewritten while it was read), or
    // when its name leads to another file and readers went by the name.
    void checkUnchanged() const;

private:
    struct Identity {
        uint64_t device = 0, file = 0, size = 0;
        int64_t modified = 0;
    };
    // The open file's identity, size and modification time.
    Identity identity() const;
    // Whether the path still names the open file.
    bool pathLeadsHere() const;

    std::string path_;
    std::string readerName_;
    std::FILE *stream_ = nullptr;
    uint64_t size_ = 0;
    Identity opened_;
    bool byName_ = false;
};

// The words for an errno value from opening a file.
std::string openErrorWords(int error);

} // namespace cinhost
