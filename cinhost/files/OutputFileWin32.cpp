// OutputFile on Windows: a named temporary file beside the target, flushed
// and moved over it with write-through.
#include "cinhost/files/OutputFile.h"

#include <cerrno>
#include <string>

#include <io.h>
#include <windows.h>

#include "cinhost/platform/Interrupt.h"
#include "cinhost/platform/Platform.h"
#include "host/HostRecords.h"

namespace cinhost {

OutputFile::OutputFile(const std::string &target) : target_(target), destination_(target)
{
    const size_t slash = target.find_last_of("/\\");
    folder_ = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw Failure{target, "is a folder, not a file", RC_FILE_CREATE};
        if (attributes & FILE_ATTRIBUTE_READONLY)
            throw Failure{target, "cannot write: permission denied", RC_FILE_CREATE};
        replacing_ = true;
    }
    createNamedTemporary();
}

void OutputFile::commit()
{
    if (std::fflush(stream_) != 0 || std::ferror(stream_) || _commit(_fileno(stream_)) != 0) throw writeFailure();
    const bool closeFailed = std::fclose(stream_) != 0;
    stream_ = nullptr;
    if (closeFailed) throw writeFailure();
    // Write-through: the move returns once it is on disk.
    if (!MoveFileExA(temporary_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw Failure{target_, "cannot replace the file: Windows error " + std::to_string((unsigned long)GetLastError()),
                      RC_FILE_CREATE};
    committed_ = true;
}

// A writer holds its temporary file open without sharing deletion, so the
// removal of a live one fails; only a file that no process has open goes.
void removeStaleTemporaries(const std::vector<std::string> &targets)
{
    for (const std::string &target : targets) {
        const size_t slash = target.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + "." + base + ".*.tmp").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                temporaryBase(found.cFileName) == base)
                DeleteFileA((folder + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
}

} // namespace cinhost
