// An output written safely: complete and flushed to disk before it takes the
// target's name, in one step, in the target's own folder. On Linux the file
// is unnamed until then (O_TMPFILE), so not even SIGKILL leaves a partial
// file behind; elsewhere, or where the file system lacks unnamed files, it
// is a hidden temporary file beside the target, removed on every way out
// that the program sees, interruptions included. Until commit() the target
// is untouched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cinhost/messages/Failure.h"

namespace cinhost {

class OutputFile {
public:
    // Refuses, before anything is created, a target that is a folder or not
    // a regular file, or that the user may not write. A symbolic link is
    // followed: the file it names is replaced, in its own folder.
    explicit OutputFile(const std::string &target);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return target_; }
    // The new file, open for writing.
    std::FILE *stream() { return stream_; }
    // A name by which a writer that opens files itself (the module) reaches
    // the new file, while nothing has gone through stream(): the temporary
    // file, or /proc/self/fd/N of the unnamed one.
    const std::string &nameForWriter() const { return writerName_; }
    // Flushes the new file to disk, gives it the target's permission bits
    // (and owner, where allowed), puts it in the target's place and flushes
    // the folder.
    void commit();

private:
    Failure writeFailure() const;
    void openUnnamed();
    void createNamedTemporary();
    std::string newTemporaryName() const;
    Failure creationFailure(int error) const;
    Failure replaceFailure(int error) const;
    void takeTargetName();
    void syncFolder() const;

    std::string target_;      // as the user gave it, for messages
    std::string destination_; // the file replaced: target_ with symbolic links followed
    std::string folder_;      // destination_'s folder
    std::string temporary_;   // the named temporary file, if there is one
    std::string writerName_;
    std::FILE *stream_ = nullptr;
    int ticket_ = -1;
    bool unnamed_ = false;
    bool committed_ = false;
    // What an existing target had, kept by the file that replaces it.
    bool replacing_ = false;
    uint32_t mode_ = 0;
    uint32_t owner_ = 0;
    uint32_t group_ = 0;
};

// Removes the stale temporary files that outputs to these targets left
// behind (".NAME.<16 hex digits>.tmp" beside each target's destination, left
// by SIGKILL, a crash or a power loss): only the user's own regular files of
// exactly that name that no live process holds (a writer holds its file
// locked, on Windows open, until it takes the target's name).
void removeStaleTemporaries(const std::vector<std::string> &targets);

// The NAME of a temporary file name ".NAME.<16 hex digits>.tmp", or an
// empty string for any other name.
std::string temporaryBase(const std::string &fileName);

} // namespace cinhost
