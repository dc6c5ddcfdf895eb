// The interrupt clean-up across fork: a process removes the temporary files
// it recorded itself, never those of the process it was forked from, so
// that workers and their parent each clean up after themselves.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cinhost/platform/Interrupt.h"

namespace {

bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void create(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

TEST(InterruptCleanup, ASignalRemovesTheFilesOfTheProcessItArrivesInOnly)
{
    char folderTemplate[] = "/tmp/cinhost-interrupt-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string parentFile = folder + "/parent.tmp", childFile = folder + "/child.tmp";
    // The handlers are what is tested here, whatever the caller set: nohup
    // ignores SIGHUP, and an ignored signal would stay ignored.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) signal(signalNumber, SIG_DFL);
    cinhost::installInterruptCleanup();
    const int parentTicket = cinhost::rememberTemporary(parentFile);
    ASSERT_GE(parentTicket, 0);
    create(parentFile);

    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's own file, then the signal, as a worker would meet it.
            if (cinhost::rememberTemporary(childFile) < 0) _exit(1);
            const int fd = open(childFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) _exit(2);
            raise(signalNumber);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signalNumber;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
        EXPECT_FALSE(exists(childFile)) << "signal " << signalNumber;
        EXPECT_TRUE(exists(parentFile)) << "signal " << signalNumber;
    }

    // A forgotten file stays: it has been renamed into place, or is gone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int ticket = cinhost::rememberTemporary(childFile);
        const int fd = open(childFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (ticket < 0 || fd < 0) _exit(1);
        cinhost::forgetTemporary(ticket);
        raise(SIGTERM);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143);
    EXPECT_TRUE(exists(childFile));

    cinhost::forgetTemporary(parentTicket);
    std::remove(parentFile.c_str());
    std::remove(childFile.c_str());
    rmdir(folder.c_str());
}

} // namespace
