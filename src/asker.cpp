// SPDX-License-Identifier: MIT
// The process that asks whether a line is a session's terminal (see asker.hpp).

#include "asker.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std;

namespace {

// How long an answer may take: the asker answers in microseconds, so only a
// stopped one is waited for this long.
constexpr int answerMs = 1000;

// The asker's loop: a line comes with an ask, numbered; the answer, with the
// same number, is '1' if a session has it, '0' if none has or the line could
// not be asked about. A line it took is given back at once, since a leader
// that ends with a serial line as its terminal hangs the line up; its
// signals are all blocked, so nothing ends it in between, and the SIGHUP that
// giving the line back sends its group is never taken. It ends once the
// program's end of the socket closes, however the program ends. Only system
// calls: a later asker is made by a program with threads.
[[noreturn]] void answerAsks(int sock)
{
    for (;;) {
        unsigned char number;
        iovec data{&number, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr ask{};
        ask.msg_iov = &data;
        ask.msg_iovlen = 1;
        ask.msg_control = control;
        ask.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sock, &ask, MSG_CMSG_CLOEXEC);
        if (n == 0)
            _exit(0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        char said = '0';
        const cmsghdr *passed = CMSG_FIRSTHDR(&ask);
        if (passed && passed->cmsg_level == SOL_SOCKET && passed->cmsg_type == SCM_RIGHTS) {
            int line;
            memcpy(&line, CMSG_DATA(passed), sizeof line);
            if (ioctl(line, TIOCSCTTY, 0) == 0)
                ioctl(line, TIOCNOTTY); // cannot fail: the line is this process's terminal now
            else if (errno == EPERM)
                said = '1';
            close(line);
        }
        const char reply[2] = {char(number), said};
        ::send(sock, reply, sizeof reply, MSG_NOSIGNAL); // the program gone: the next read says so
    }
}

} // namespace

bool SessionAsker::start()
{
    if (pid > 0) { // one that has gone, its end of the socket closed as it ended
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    if (sock >= 0)
        ::close(sock);
    sock = -1;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    const pid_t child = fork();
    if (child == 0) {
        // Nothing of the program's but the socket: no line it holds, no
        // stream. One by one where close_range() is not to be had.
        const int kept = ends[1];
        if ((kept > 0 && close_range(0, unsigned(kept) - 1, 0) != 0) ||
            close_range(unsigned(kept) + 1, ~0U, 0) != 0) {
            rlimit open{};
            getrlimit(RLIMIT_NOFILE, &open);
            for (rlim_t fd = 0; fd < open.rlim_cur; ++fd)
                if (int(fd) != kept)
                    close(int(fd));
        }
        if (setsid() < 0)
            _exit(1);
        answerAsks(kept);
    }
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        errno = err;
        return false;
    }
    pid = child;
    sock = ends[0];
    return true;
}

// Hands the line over with the ask's number; 0, or the errno of a send that
// failed.
int SessionAsker::send(int line)
{
    ++asked;
    iovec data{&asked, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr ask{};
    ask.msg_iov = &data;
    ask.msg_iovlen = 1;
    ask.msg_control = control;
    ask.msg_controllen = sizeof control;
    cmsghdr *passed = CMSG_FIRSTHDR(&ask);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof line);
    memcpy(CMSG_DATA(passed), &line, sizeof line);
    return sendmsg(sock, &ask, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

void SessionAsker::ask(int line)
{
    // An asker that has gone (killed, say) is made anew, once.
    unsent = sock < 0 ? EPIPE : send(line);
    if (unsent == EPIPE || unsent == ECONNRESET || unsent == ENOTCONN)
        unsent = start() ? send(line) : errno;
}

int SessionAsker::answer()
{
    if (unsent != 0) {
        errno = unsent;
        return -1;
    }
    for (;;) {
        pollfd answered{sock, POLLIN, 0};
        const int ready = poll(&answered, 1, answerMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            errno = ETIMEDOUT;
        if (ready <= 0)
            return -1;
        unsigned char reply[2];
        const ssize_t n = recv(sock, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n == 0) // the asker ended mid-ask: the next ask makes another
            errno = EPIPE;
        if (n != 2)
            return -1;
        if (reply[0] == asked)
            return reply[1] == '1' ? 1 : 0;
    }
}

void SessionAsker::refuseSessionTerminal()
{
    switch (answer()) {
    case 1:
        throw AttachFailed{"it is another session's terminal (a login on it?); it is attached "
                           "once that session ends"};
    case -1:
        throw AttachFailed{"cannot tell whether it is a session's terminal: " +
                           string(strerror(errno))};
    }
}
