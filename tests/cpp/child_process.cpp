/*
 * Forks a child whose standard output and error go into two pipes, then reads both in the parent
 * until each reports its end. Only after that does the parent reap the child and decode how it
 * ended. The order matters: a child that fills a pipe blocks until somebody reads it, so waiting
 * first could hang.
 */
#include "child_process.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

static void drain(int outFd, int errFd, ChildOutcome &outcome)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe stops waking the loop.
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

ChildOutcome runInChild(const std::function<void()> &body)
{
    int outPipe[2], errPipe[2];
    ChildOutcome outcome;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return outcome;
    // Without this flush the child would inherit pending stdio text and print it into its pipe.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        body();
        fflush(nullptr);
        _exit(0);
    }
    // The parent's write ends must go, or read would never see the end.
    close(outPipe[1]);
    close(errPipe[1]);
    drain(outPipe[0], errPipe[0], outcome);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exited = WIFEXITED(status);
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signalled = WIFSIGNALED(status);
    outcome.signal = outcome.signalled ? WTERMSIG(status) : 0;
    return outcome;
}
