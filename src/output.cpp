// SPDX-License-Identifier: MIT
// Whole lines on both standard streams (see output.hpp).

#include "output.hpp"

#include "line.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

using namespace std;

int writeLine(int fd, const string &text)
{
    const string line = text + '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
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

// Standard error gone for good (a closed pipe with SIGPIPE ignored, a
// terminal that hung up) loses the line, and the program goes on: its lines
// on standard output are what it is run for.
void tell(const string &text)
{
    writeLine(2, "quenmoor-demo: " + text);
}

// Output gone for good (a closed pipe or journal stream, a terminal that hung
// up) lets the device go by ending the program, and a service manager can
// start it again.
void outputGone(int err)
{
    putLineBack();
    tell("cannot write to standard output: " + string(strerror(err)));
    _exit(1);
}

void say(const char *text)
{
    if (const int err = writeLine(1, text))
        outputGone(err);
}
