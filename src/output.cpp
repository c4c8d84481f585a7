// SPDX-License-Identifier: MIT
// Whole lines on both standard streams (see output.hpp).

#include "output.hpp"

#include "line.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std;

namespace {

// Writes all of `bytes` to `fd`; 0 once they are out, or the error that
// ended it.
int writeAll(int fd, const string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever started the program:
            // wait until it takes more.
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, -1); // whatever it says, the write that follows tells
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// How main writes standard error without waiting: through a description of
// its own, opened non-blocking, where standard error is a pipe or a
// terminal (O_NONBLOCK on the one it was given would be the starter's too);
// with send() where it is a socket, a journal's stream say; as it is where it
// is a file, which takes what it is given. Set at the start, then only read.
struct ErrorStream {
    int fd = 2;
    bool socket = false;
    bool mayWait = false;      // standard error itself, a pipe or a terminal: only after poll()
    bool sharesOutput = false; // one place with standard output
};
ErrorStream stream;

// Main's: what standard error owes.
struct Owed {
    string line;        // the line being written
    size_t written = 0; // how much of it has gone
    string next;        // a newer line, while one has begun
};
Owed owed;

// As much of `bytes` as standard error takes now: how much, or -1 with errno
// (EAGAIN for none).
ssize_t writeNow(const char *bytes, size_t size)
{
    if (stream.socket)
        return ::send(stream.fd, bytes, size, MSG_DONTWAIT);
    if (stream.mayWait) {
        pollfd out{stream.fd, POLLOUT, 0};
        if (::poll(&out, 1, 0) <= 0 || !(out.revents & (POLLOUT | POLLERR | POLLHUP))) {
            errno = EAGAIN;
            return -1;
        }
    }
    return ::write(stream.fd, bytes, size);
}

} // namespace

void openErrors()
{
    struct stat err, out;
    if (fstat(2, &err) != 0)
        return;
    stream.sharesOutput =
        fstat(1, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    if (S_ISSOCK(err.st_mode)) {
        stream.socket = true;
        return;
    }
    if (!S_ISFIFO(err.st_mode) && !isatty(2))
        return;
    // Opening a pseudo-terminal's master side would make a new one.
    int number;
    const int own = ioctl(2, TIOCGPTN, &number) == 0
                        ? -1
                        : ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0)
        stream.fd = own;
    else
        stream.mayWait = true; // a poll that said it takes some, then a write, may yet wait
}

void say(const char *text)
{
    if (const int err = writeAll(1, string(text) + '\n'))
        outputGone(err);
}

void tell(const string &text)
{
    (owed.written == 0 ? owed.line : owed.next) = "quenmoor-demo: " + text + '\n';
    flushErrors();
}

// Standard error gone for good (a closed pipe with SIGPIPE ignored, a
// terminal that hung up) loses the line, and the program goes on: its lines
// on standard output are what it is run for.
void flushErrors()
{
    while (!owed.line.empty()) {
        const ssize_t n =
            writeNow(owed.line.data() + owed.written, owed.line.size() - owed.written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        owed.written = n < 0 ? owed.line.size() : owed.written + size_t(n);
        if (owed.written == owed.line.size()) {
            owed.line = move(owed.next);
            owed.next.clear();
            owed.written = 0;
        }
    }
}

string errorsOwedToOutput()
{
    if (!stream.sharesOutput)
        return {};
    string rest = owed.line.substr(owed.written) + owed.next;
    owed = Owed{};
    return rest;
}

void finishErrors(const string &rest)
{
    writeAll(2, rest); // gone for good: lost, as main's would be
}

// Output gone for good (a closed pipe or journal stream, a terminal that hung
// up) lets the device go by ending the program, and a service manager can
// start it again. Standard error gets one try: it may be full, or the same
// place as standard output.
void outputGone(int err)
{
    putLineBack();
    const string line =
        "quenmoor-demo: cannot write to standard output: " + string(strerror(err)) + '\n';
    (void)!writeNow(line.data(), line.size());
    _exit(1);
}
