// SPDX-License-Identifier: MIT
// The line the program holds (see line.hpp).

#include "line.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std;

namespace {

// The held line's settings as the program found them, put back when it ends
// while the line is held, since the library leaves it raw with no control
// characters. `fd` is the claim's descriptor, or -1 when there is nothing
// to put back; a signal handler reads it, so it is atomic, and it is set
// only once the settings are whole.
struct FoundSettings {
    atomic<int> fd{-1};
    termios settings{};
};
FoundSettings found;

// Laid over the library's descriptor at the let-go: the read end of a pipe
// with no writer, which always reads as hung up. One serves the whole run,
// made with the first claim: dup2 lays a copy, which the port closes.
int standIn = -1;

// What a failed open says: nothing when there is no node, nothing behind it,
// or something that is not a terminal.
AttachFailed openFailed(int err)
{
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENOTTY: return {};
    case EACCES:
    case EPERM: return {string(strerror(err)) + "; is your user in the dialout group?"};
    case EBUSY: return {string(strerror(err)) + "; another program has it open exclusively"};
    default: return {strerror(err)};
    }
}

// Whether the line is the controlling terminal of a session: a login over it
// (a USB serial console), a getty waiting there, the session the program was
// started from. The kernel says so of the line itself, and only to a session
// leader with no terminal that asks to take it (TIOCSCTTY with 0, which never
// takes it from a session): EPERM when a session has it. So a child asks, in
// a session of its own, and gives the line back at once if it got it, since
// a leader that ends with a serial line as its terminal hangs the line up.
// The child inherits every signal blocked: no handler runs there, and the
// SIGHUP that giving the line back sends its group dies with it unseen.
// Returns 1 if a session has the line, 0 if none has, -1 (errno set) if no
// child can be started; 0 also when the child cannot ask (the line gone),
// which the attach then finds.
int sessionHasTerminal(int fd)
{
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    const pid_t child = fork();
    if (child == 0) {
        // The child of a threaded process: system calls only.
        if (setsid() < 0)
            _exit(2);
        if (ioctl(fd, TIOCSCTTY, 0) != 0)
            _exit(errno == EPERM ? 1 : 2);
        ioctl(fd, TIOCNOTTY); // cannot fail: the line is this process's terminal now
        _exit(0);
    }
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (child < 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
}

} // namespace

void putLineBack()
{
    const int fd = found.fd.load();
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &found.settings); // as the program ends: nothing else to try
}

AttachFailed reopenFailed(int err)
{
    switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV: return {}; // the line went in between: as with no device
    case ENOENT: return {"cannot reopen it through /proc/self/fd (is /proc mounted?)"};
    default: return openFailed(err);
    }
}

// A refusal closes what the claim has opened so far: a constructor that
// throws has no destructor run.
LineClaim::LineClaim(const char *name)
{
    try {
        claim(name);
    } catch (...) {
        close();
        throw;
    }
}

void LineClaim::claim(const char *name)
{
    // Non-blocking: a line with CLOCAL off and no carrier would hold an open
    // that waits for the carrier, and main with it.
    fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw openFailed(errno);
    if (!isatty(fd))
        throw openFailed(ENOTTY);
    // Logged in over this very line: attached, it would be raw, Ctrl-C only
    // more input, and what it never reads left to the shell. (Any other
    // session's terminal is refused below.)
    if (tcgetpgrp(fd) >= 0)
        throw AttachFailed{"it is the terminal this program was started from; start it from "
                           "another one"};
    // Held until the line is let go. A device that cannot be locked at all is
    // attached as before.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw AttachFailed{"locked by another program"};
    if (tcgetattr(fd, &found.settings) == 0)
        found.fd = fd;
    // Main sleeps in the watch until the line hangs up (a hang-up wakes the
    // line's readers). Edge-triggered, input that is never read wakes it
    // once, not on every look. The descriptor's close takes it out.
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLET;
    if ((watch = epoll_create1(EPOLL_CLOEXEC)) < 0 ||
        epoll_ctl(watch, EPOLL_CTL_ADD, fd, &watched) != 0)
        throw AttachFailed{strerror(errno)};
    if (standIn < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw AttachFailed{strerror(errno)};
        ::close(ends[1]);
        standIn = ends[0];
    }
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", fd);
}

// Another session's terminal: attached, it would be raw under that session's
// shell, whose keys would be only more input. Asked on every attempt, so the
// line is attached once that session has ended.
void LineClaim::refuseSessionTerminal() const
{
    switch (sessionHasTerminal(fd)) {
    case 1:
        throw AttachFailed{"it is another session's terminal (a login on it?); it is attached "
                           "once that session ends"};
    case -1:
        throw AttachFailed{"cannot tell whether it is a session's terminal: " +
                           string(strerror(errno))};
    }
}

bool LineClaim::waitForHangUp(optional<chrono::steady_clock::time_point> until) const
{
    for (;;) {
        if (fd < 0)
            return true;
        int ms = -1;
        if (until) {
            const auto left =
                chrono::ceil<chrono::milliseconds>(*until - chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            ms = int(left.count());
        }
        epoll_event came{};
        if (epoll_wait(watch, &came, 1, ms) > 0 && (came.events & (EPOLLHUP | EPOLLERR)))
            return true;
    }
}

// So that an adapter plugged back gets its old name, the device is let go
// at once, even while the service thread waits for standard output. That
// thread goes on using the library's descriptor for the rest of its pass and
// selects on it once more, so the number must stay open: the stand-in takes
// it over in one step, never free for another open to take. (dup2 from an
// open number onto an open number has no way to fail here: EBUSY needs an
// open of that number under way, and only this thread opens.) The hang-up
// has woken the service thread wherever it waits on the line, and its next
// look at the number sees it hung up still. The port closes that number
// when it is freed, as it would have closed the device.
void LineClaim::letGo(int libraryFd)
{
    if (fd < 0)
        return;
    dup2(standIn, libraryFd);
    close();
}

void LineClaim::close()
{
    if (fd >= 0) {
        found.fd = -1; // nothing to put back once it is let go
        ::close(fd);
    }
    if (watch >= 0)
        ::close(watch);
    fd = watch = -1;
}
