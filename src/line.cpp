// SPDX-License-Identifier: MIT
// The line the program holds (see line.hpp).

#include "line.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
LineClaim::LineClaim(const char *name, SessionAsker &asker)
{
    try {
        claim(name, asker);
    } catch (...) {
        close();
        throw;
    }
}

void LineClaim::claim(const char *name, SessionAsker &asker)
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
    if (ownTerminal())
        throw AttachFailed{"it is the terminal this program was started from; start it from "
                           "another one"};
    asker.ask(fd);
    // Held until the line is let go. A device that cannot be locked at all is
    // attached as before.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw AttachFailed{"locked by another program"};
    if (tcgetattr(fd, &found.settings) == 0)
        found.fd = fd;
    if (standIn < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw AttachFailed{strerror(errno)};
        ::close(ends[1]);
        standIn = ends[0];
    }
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", fd);
}

bool LineClaim::ownTerminal() const
{
    return tcgetpgrp(fd) >= 0; // answered only for the caller's own terminal
}

// So that an adapter plugged back gets its old name, the device is let go
// at once, even while the service thread waits for standard output. That
// thread goes on using the library's descriptor for the rest of its pass and
// selects on it once more, so the number must stay open: the stand-in takes
// it over in one step, never free for another open to take. (dup2 from an
// open number onto an open number has no way to fail here: EBUSY needs an
// open of that number under way, and only main opens.) The thread's next
// look at the number sees it hung up, with or without a hang-up of the line
// itself, and the port closes that number when it is freed, as it would
// have closed the device.
void LineClaim::letGo()
{
    found.fd = -1; // nothing to put back once it is let go
    if (libraryFd >= 0)
        dup2(standIn, libraryFd);
    libraryFd = -1;
}

void LineClaim::close()
{
    if (fd >= 0) {
        found.fd = -1; // nothing to put back once it is let go
        ::close(fd);
    }
    fd = -1;
}
