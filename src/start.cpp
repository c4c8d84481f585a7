// SPDX-License-Identifier: MIT
// What the program fixes at its start (see start.hpp).

#include "start.hpp"

#include "line.hpp"
#include "output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

using namespace std;

// A closed standard descriptor is the lowest free number, which the service's
// pipe or the device would take: every line would go into that pipe, or what
// is meant for standard error down the serial line. So a closed standard
// input or error is held on /dev/null before anything else is opened.
void holdStandardDescriptors()
{
    const auto closed = [](int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; };
    if (closed(1))
        outputGone(EBADF);
    for (int fd : {0, 2}) {
        if (!closed(fd))
            continue;
        int held = ::open("/dev/null", O_RDWR);
        if (held < 0)
            held = eventfd(0, 0); // with no /dev/null, anything that keeps the number
        if (held >= 0 && held != fd) {
            dup2(held, fd); // onto a free number below any limit: it cannot fail
            ::close(held);
        }
    }
}

// The library selects on the descriptors it is handed, and glibc ends a
// program that puts one numbered FD_SETSIZE or more in an fd_set: the library
// does so as it makes its pipe and as it attaches a port, before the program
// could look. An open takes the lowest free number, so the numbers the next
// `count` opens will take are taken here and given back at once; with
// nothing opened in between, those opens get them. Whatever the limit on open
// files is, or becomes, no number out of the library's reach is handed to it.
// Descriptors inherited above stay as they are; the program's own are never
// the library's, and may be numbered anywhere.
bool nextSelectable(int count)
{
    int taken[2] = {-1, -1};
    bool below = count <= 2;
    for (int i = 0; below && i < count; ++i) {
        taken[i] = fcntl(1, F_DUPFD_CLOEXEC, 0); // standard output is open (see above)
        below = taken[i] >= 0 && taken[i] < FD_SETSIZE;
    }
    for (int fd : taken)
        if (fd >= 0)
            ::close(fd);
    return below;
}

namespace {

// Whether the process has a controlling terminal, where no terminal of its
// own can be tried: /dev/tty opens only for a process that has one, and where
// there is no such node, a standard stream may be that terminal.
bool hasTerminal()
{
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        return true;
    }
    for (int fd : {0, 1, 2})
        if (tcgetpgrp(fd) >= 0) // only on the caller's controlling terminal
            return true;
    return false;
}

} // namespace

// Started as a session leader with no controlling terminal, as a service
// manager starts a service (or setsid at a shell), the process would take the
// device as its controlling terminal when the library opens it (without
// O_NOCTTY), and the kernel would end it with SIGHUP when the cable is
// pulled. A pseudo-terminal of its own, held for the whole run, leaves no
// room for another; a leader that has a terminal already is refused one,
// which says so. Signals that a person sends still end the program. Where no
// pseudo-terminal can be had, the program goes on, and says once that a pull
// will end it: that death is clean to a service manager, which would log
// nothing else.
void holdOwnTerminal()
{
    if (getsid(0) != getpid())
        return; // in a shell's session: no open can give it a terminal
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    if (master >= 0) {
        char name[64];
        int slave;
        if (grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0 &&
            (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0) {
            if (ioctl(slave, TIOCSCTTY, 0) == 0)
                return; // both ends stay open: the terminal never hangs up
            err = errno;
            ::close(slave);
            ::close(master);
            if (err == EPERM)
                return; // the session has a terminal already: the device cannot be one
        } else {
            err = errno;
            ::close(master);
        }
    } else if (hasTerminal()) {
        return;
    }
    tell("no pseudo-terminal of its own (" + string(strerror(err)) +
         "): a cable pull will end it with SIGHUP");
}

namespace {

// Puts the line back, then ends the program as the signal would have. One
// ignored at start (nohup's SIGHUP, a service's SIGPIPE) stays ignored. The
// kernel ends the init of a PID namespace (a container's first process, pid
// 1 there) by no signal whose action is the default, so that one exits with
// the status a shell shows for the signal.
void endedBy(int sig)
{
    const int err = errno;
    putLineBack();
    if (getpid() == 1)
        _exit(128 + sig);
    raise(sig); // the handler is reset, and the signal not blocked
    errno = err;
}

} // namespace

// SIGPIPE ends the program too, but the kernel sends it to the thread whose
// write met the closed pipe, so it is not among these.
sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, sig);
    return set;
}

void putLineBackOnEndingSignals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        struct sigaction end = {};
        end.sa_handler = endedBy;
        end.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&end.sa_mask);
        sigaction(sig, &end, nullptr); // fails only for a signal that does not exist
    }
}
