// Interruptions of a conversion: the named temporary files that an
// interruption removes before the program exits (SIGINT, SIGTERM and SIGHUP
// exit 130, 143 and 129; on Windows the console's control events do the
// same), and the per-row checkpoint of the writers, which also holds the
// tests' pause hook.
#pragma once

#include <cstddef>
#include <string>

namespace cinhost {

// Installs the handlers once per process; later calls do nothing.
void installInterruptCleanup();

// The signal by which a batch gives up a worker's frame (SIGUSR1 on POSIX;
// 0 on Windows, whose batches have no workers), and, in a worker process,
// its handler, which removes the worker's temporary files and exits at once
// as the stop signals do in a process of its own.
int giveUpSignal() noexcept;
void installGiveUpCleanup();

// Records a named temporary file for removal on interruption, in the table
// of the process that calls (a forked child removes only its own entries).
// Returns a ticket for forgetTemporary, or -1 when the table is full or the
// name too long (the file is then still removed on every other way out).
int rememberTemporary(const std::string &path);
void forgetTemporary(int ticket);

// Removes every temporary file this process recorded and has not forgotten.
// Async-signal-safe: the handlers call it.
void removeRememberedTemporaries() noexcept;

// Called by the writers after each row that went out. False when the
// conversion is to stop because an interruption asked for it (Windows;
// on POSIX the handler removes the files and exits at once).
// CINHOST_TEST_PAUSE_AFTER_ROWS=N pauses the conversion after row N until a
// signal ends it, or with CINHOST_TEST_RESUME_ON_INPUT=1 until a line or the
// end of standard input lets it go on.
bool rowCheckpoint(size_t rowsDone) noexcept;

// The exit status that an interruption asked for, or 0 when there was none.
int interruptExitStatus() noexcept;

#ifdef _WIN32
// For a worker process of a batch: the console's events are its host's to
// act on, and the frame in progress goes on. Ctrl-C and Ctrl-Break are
// left to the host; a close, logoff or shutdown gives the frame the
// seconds the system allows, then removes the temporary files and exits.
void leaveConsoleEventsToHost();
// Makes the conversion in progress stop at its next row, as an
// interruption would, and leaves the process running (a worker whose host
// gives its frame up). The exit status asked for is 130.
void stopConversion() noexcept;
#endif

// True when the tests ask for a named temporary file even where unnamed
// files are available (CINHOST_TEST_NAMED_TEMPORARY=1), so that the
// fallback path runs on every machine.
bool testWantsNamedTemporary();

} // namespace cinhost
