// PinnedInput on Windows: the file is held open with writes, renames and
// deletions by others refused until it is closed, and the module reaches it
// by its path, which is checked by handle to lead to the same file.
#include "cinhost/files/InputFile.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "host/HostRecords.h"

namespace cinhost {
namespace {

bool identityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION &info)
{
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

} // namespace

PinnedInput::PinnedInput(const std::string &path) : path_(path), readerName_(path), byName_(true)
{
    struct _stat64 info;
    if (_stat64(path.c_str(), &info) != 0) {
        const int cause = errno;
        if (cause == ENOENT) throw Failure{path, "no such file", RC_FILE_OPEN};
        throw Failure{path, "cannot open: " + openErrorWords(cause), RC_FILE_OPEN};
    }
    if ((info.st_mode & _S_IFMT) == _S_IFDIR) throw Failure{path, "is a folder, not a file", RC_FILE_OPEN};
    if ((info.st_mode & _S_IFMT) != _S_IFREG) throw Failure{path, "is not a regular file", RC_FILE_OPEN};
    // Shared for reading only: while it is open, nobody else may write,
    // rename or delete it.
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYWR, 0) != 0)
        throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};
    if (GetFileType((HANDLE)_get_osfhandle(fd)) != FILE_TYPE_DISK) {
        _close(fd);
        throw Failure{path, "is not a regular file", RC_FILE_OPEN};
    }
    stream_ = _fdopen(fd, "rb");
    if (!stream_) {
        _close(fd);
        throw Failure{path, "cannot open: " + openErrorWords(errno), RC_FILE_OPEN};
    }
    opened_ = identity();
    size_ = opened_.size;
}

PinnedInput::Identity PinnedInput::identity() const
{
    BY_HANDLE_FILE_INFORMATION info;
    Identity out;
    if (!identityOf((HANDLE)_get_osfhandle(_fileno(stream_)), info)) return out;
    out.device = info.dwVolumeSerialNumber;
    out.file = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    out.size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    out.modified = (int64_t)(((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime);
    return out;
}

bool PinnedInput::pathLeadsHere() const
{
    // Attributes only, shared every way, so that this open disturbs nobody.
    HANDLE handle = CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = identityOf(handle, info);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return known && info.dwVolumeSerialNumber == opened_.device &&
           (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) == opened_.file;
}

// Holes are not looked for here: every byte counts as data.
uint64_t PinnedInput::dataBytes(uint64_t from, uint64_t to)
{
    return to > from ? to - from : 0;
}

} // namespace cinhost
