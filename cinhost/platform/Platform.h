// What the host needs of the platform, kept to a few calls: the loader of
// loadable modules (open a module by file name, look a symbol up by name,
// close it), the folder of the running program, memory for whole images and
// how much is available, mapped files, new files and folders.
// PlatformPosix.cpp and PlatformWin32.cpp hold the two implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace cinhost {

struct LoadedModule {
    void *handle = nullptr;
};

// A file name as the standard library's paths take it. On Windows the
// program's names are UTF-8 too (its manifest makes UTF-8 the process's
// code page), which the MinGW library would read as Latin-1; a path gives
// its name back as UTF-8 (string()) on both platforms.
std::filesystem::path filePath(const std::string &name);

// The file name of the filter module as the build places it beside the host.
const char *defaultModuleFileName();

// The folder that holds the running executable, with a trailing separator,
// or an empty string when the platform cannot tell.
std::string executableFolder();

// Opens the module; on failure returns false and a plain reason in error.
bool openModule(const std::string &path, LoadedModule &module, std::string &error);

// The address of an exported symbol, or null when the module lacks it.
void *moduleSymbol(const LoadedModule &module, const char *name);

void closeModule(LoadedModule &module);

// Memory for a whole image, straight from the operating system (on Linux in
// large pages where it allows them, which saves most of the page faults of
// a first touch); null on failure. Released with the same size.
void *allocateImageMemory(size_t size);
void releaseImageMemory(void *block, size_t size);
// Brings in the pages of bytes [from, to) of such a block without changing
// them (where the system can; elsewhere nothing), so that a thread may
// take the cost of their first touch off another that is about to write
// them. Never fails: at worst the pages come in on their first touch.
void populateImageMemory(void *block, size_t from, size_t to) noexcept;

// Creates a new file for writing, failing (with errno set) if the name is
// taken; null on failure. On POSIX the file holds a lock (flock) while it is
// open, which tells a sweep of stale temporary files that it is in use.
std::FILE *createNewFile(const std::string &path);

// The id of this process. Async-signal-safe.
long currentProcessId() noexcept;

// Removes a file by name, ignoring failure. Async-signal-safe.
void removeFileNow(const char *path) noexcept;

// Sleeps for a tenth of a second.
void sleepBriefly() noexcept;

// The whole of an open file, mapped read-only, and its size; null when the
// platform or the file does not allow it (the caller then reads the file).
// The mapping stays valid after the file is closed. A page of it that the
// file no longer holds (it was cut short meanwhile) reads as zeros instead
// of ending the process, and the view is then lost.
const void *mapWholeFile(std::FILE *file, size_t &size);
void unmapWholeFile(const void *view, size_t size);
bool mappedViewLost(const void *view) noexcept;

// The memory that this process may still use without pressing the system
// (the memory available, within the limit of its control group on Linux),
// or 0 when the platform cannot tell. CINHOST_TEST_AVAILABLE_MEMORY=BYTES
// sets it for the tests.
uint64_t availableMemory();

// Makes a folder that only this user may enter (mode 0700 on POSIX); false
// with errno set when it cannot.
bool makePrivateFolder(const std::string &path);

// Standard input, output and error that are closed are held by the null
// device, opened for reading only: no file the program opens takes their
// numbers, and a write to them fails as it would have.
void holdClosedStandardStreams();

// Lines on standard output and error end with a line feed alone, as on
// POSIX, so that what scripts read is the same on every platform (the
// Windows runtime's text mode would end them with CR LF).
void endLinesWithLineFeeds();

#ifdef _WIN32
// The system's words for a Windows error code (GetLastError), without the
// closing full stop.
std::string windowsErrorWords(unsigned long code);
#endif

} // namespace cinhost
