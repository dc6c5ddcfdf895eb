// An output written atomically: into a new temporary file in the target's
// folder, renamed over the target only once it is complete. Until commit()
// the target is untouched; a destroyed, uncommitted OutputFile removes its
// temporary file, so a failure leaves nothing behind.
#pragma once

#include <cstdio>
#include <string>

namespace cinhost {

class OutputFile {
public:
    explicit OutputFile(const std::string &target);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &target() const { return target_; }
    const std::string &temporaryPath() const { return temporary_; }
    // The open temporary file, for writers that take a stream.
    std::FILE *stream() { return stream_; }
    // Closes the stream, so that another writer (the module) can open the
    // temporary file by name; a failed flush is a write failure.
    void closeStream();
    // Renames the finished temporary file over the target.
    void commit();

private:
    std::string target_;
    std::string temporary_;
    std::FILE *stream_ = nullptr;
    bool committed_ = false;
};

} // namespace cinhost
