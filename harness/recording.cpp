// SPDX-License-Identifier: MIT
// Reading a program's output as it comes (recording.hpp).

#include "recording.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace harness {

Recording::Recording(const std::string &program, const Options &options)
    : child(program, options), bannerFirst(options.classify == programSaid),
      output(seen, options.classify, options.output == Child::Output::terminal),
      errorsRead(!options.errorsFull), unfilled(child.filled())
{
    if (pipe2(wake, O_CLOEXEC) != 0)
        throwSystemError("pipe");
    // Started last, since read() uses the wake pipe and the other fields at once.
    reader = std::thread(&Recording::read, this);
}

Recording::~Recording()
{
    // The program is stopped before quit is asked for, because stop() drains, which needs a reader
    // still looping. The wake pipe is closed only after the join, as the reader polls it.
    if (running())
        stop(SIGKILL);
    {
        std::lock_guard<std::mutex> hold(lock);
        wanted = Reading::quit;
    }
    (void)wakeReader();
    reader.join();
    for (int fd : wake)
        ::close(fd);
}

void Recording::setReading(Reading r)
{
    std::unique_lock<std::mutex> hold(lock);
    wanted = r;
    if (!wakeReader())
        throwSystemError("cannot wake the reader");
    // A reader that has left its loop no longer sets `reading`; without `ended` here, this would
    // then wait for ever.
    changed.wait(hold, [&] { return reading == r || ended; });
}

void Recording::readErrors()
{
    std::lock_guard<std::mutex> hold(lock);
    errorsRead = true;
    if (!wakeReader())
        throwSystemError("cannot wake the reader");
}

bool Recording::wakeReader()
{
    const char byte = 0;
    return ::write(wake[1], &byte, 1) == 1;
}

void Recording::type(const std::string &keys)
{
    if (::write(child.out(), keys.data(), keys.size()) != ssize_t(keys.size()))
        throwSystemError("cannot type on the program's terminal");
}

std::size_t Recording::unread() const
{
    int n = 0;
    if (ioctl(child.out(), FIONREAD, &n) != 0)
        throwSystemError("FIONREAD");
    return std::size_t(n);
}

std::size_t Recording::capacity() const
{
    const int n = fcntl(child.out(), F_GETPIPE_SZ);
    if (n < 0)
        throwSystemError("F_GETPIPE_SZ");
    return std::size_t(n);
}

void Recording::read()
{
    bool outOpen = true, errOpen = child.err() >= 0;
    char buf[65536];
    for (;;) {
        Reading mode;
        bool errorsNow;
        {
            // Takes up what it is asked to do, and says so.
            std::lock_guard<std::mutex> hold(lock);
            mode = wanted;
            errorsNow = errorsRead;
            // Closed on this thread, so the descriptor cannot go while it is being polled or read
            // here.
            if (mode == Reading::closed && outOpen) {
                child.closeOut();
                outOpen = false;
                output.end(Clock::now());
            }
            reading = mode;
            changed.notify_all();
        }
        if (mode == Reading::quit || (!outOpen && !errOpen))
            break;
        // poll() skips a negative descriptor, so a paused stream, even one hung up, cannot wake
        // the loop.
        pollfd fds[3] = {{outOpen && mode == Reading::on ? child.out() : -1, POLLIN, 0},
                         {errOpen && errorsNow ? child.err() : -1, POLLIN, 0},
                         {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        // A request goes before output: the loop starts over to take it up, and output that was
        // ready too stays in the kernel for a later poll.
        if (fds[2].revents) {
            (void)!::read(wake[0], buf, sizeof buf);
            continue;
        }
        auto now = Clock::now();
        // Events other than POLLIN count too: a hang-up with nothing left to read must reach
        // read() to be seen as the end.
        if (fds[0].revents) {
            // A terminal's master reads EIO once the child's side has closed.
            ssize_t n = ::read(child.out(), buf, sizeof buf);
            std::lock_guard<std::mutex> hold(lock);
            if (n <= 0) {
                outOpen = false;
                output.end(now);
            } else {
                output.take(buf, std::size_t(n), now);
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::read(child.err(), buf, sizeof buf);
            std::lock_guard<std::mutex> hold(lock);
            // With 100 bytes unfilled and 150 read, `past` is 100, `unfilled` falls to 0 and the
            // last 50 bytes are kept.
            const std::size_t past = n > 0 ? std::min(unfilled, std::size_t(n)) : 0;
            unfilled -= past;
            // From 1 MiB on the text is dropped, yet the pipe is still emptied, so a full pipe
            // does not hold the program up.
            if (n <= 0)
                errOpen = false;
            else if (errText.size() < (1u << 20))
                errText.append(buf + past, std::size_t(n) - past);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
}

// `done` runs with the lock held, so it must not call transcript() or errors(), which take the
// same lock.
bool Recording::waitFor(const std::function<bool(const Transcript &)> &done,
                        Clock::duration deadline)
{
    std::unique_lock<std::mutex> hold(lock);
    if (bannerFirst)
        changed.wait_for(hold, startLimit,
                         [&] { return seen.count(Printed::banner) > 0 || done(seen) || ended; });
    // The wait also ends when the output does, so `done` is asked once more to tell the two apart.
    return changed.wait_for(hold, deadline, [&] { return done(seen) || ended; }) && done(seen);
}

bool Recording::waitCount(Printed what, std::size_t n, Clock::duration deadline)
{
    return waitFor([&](const Transcript &t) { return t.count(what) >= n; }, deadline);
}

Transcript Recording::transcript() const
{
    std::lock_guard<std::mutex> hold(lock);
    return seen;
}

std::string Recording::errors() const
{
    std::lock_guard<std::mutex> hold(lock);
    return errText;
}

void Recording::drain()
{
    std::unique_lock<std::mutex> hold(lock);
    // The reader ends by itself only when both streams have closed, and it cannot see the end of
    // one it is not reading.
    if (wanted == Reading::paused || !errorsRead) {
        wanted = Reading::on; // what waits is the program's last word
        errorsRead = true;
        (void)wakeReader();
    }
    // Bounded, since another process may still hold the output open after the program has ended.
    changed.wait_for(hold, seconds(10), [&] { return ended; });
}

int Recording::stop(int sig)
{
    int status = child.stop(sig);
    drain();
    return status;
}

int Recording::wait(Clock::duration deadline)
{
    int status = child.wait(deadline);
    // On -1 the program may still be running with its output open, and drain() would use up its
    // ten seconds for nothing.
    if (status != -1)
        drain();
    return status;
}
} // namespace harness
