#include "transcript.hpp"

#include <cerrno>
#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace harness {

const char *text(Printed what)
{
    switch (what) {
    case Printed::banner: return "Quenmoor demo";
    case Printed::connected: return "connected";
    case Printed::pending: return "onPending";
    case Printed::expired: return "onExpired";
    case Printed::disconnect: return "onDisconnect";
    case Printed::output: return "onOutput";
    case Printed::other: break;
    }
    return "?";
}

Printed programSaid(const std::string &text)
{
    for (Printed p : {Printed::banner, Printed::connected, Printed::pending, Printed::expired,
                      Printed::disconnect, Printed::output})
        if (text == harness::text(p))
            return p;
    return Printed::other;
}

void Transcript::add(Printed what, const std::string &text, Clock::time_point at)
{
    if (what == Printed::pending && !events.empty() && events.back().what == Printed::pending)
        ++events.back().count;
    else
        events.push_back({what, 1, at, what == Printed::other ? text : std::string()});
}

std::size_t Transcript::count(Printed what) const
{
    std::size_t n = 0;
    for (const Event &e : events)
        if (e.what == what)
            n += e.count;
    return n;
}

std::optional<Clock::time_point> Transcript::nth(Printed what, std::size_t n) const
{
    std::size_t seen = 0;
    for (const Event &e : events)
        if (e.what == what && (seen += e.count) >= n)
            return e.at;
    return std::nullopt;
}

std::string Transcript::str() const
{
    std::ostringstream s;
    for (const Event &e : events) {
        if (e.what == Printed::other)
            s << "  [garbled] \"" << e.raw << "\"\n";
        else if (e.count > 1)
            s << "  " << text(e.what) << " (x" << e.count << ")\n";
        else
            s << "  " << text(e.what) << "\n";
    }
    return events.empty() ? "  (nothing)\n" : s.str();
}

std::string Transcript::wellFormedBreach() const
{
    if (count(Printed::other) != 0)
        return "every line whole and one of the program's texts";
    if (events.empty() || events.front().what != Printed::banner || count(Printed::banner) != 1)
        return "the banner \"Quenmoor demo\" once, before anything else";
    return {};
}

std::string Transcript::cycleBreach() const
{
    bool attached = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Printed what = events[i].what;
        const std::string where = " (entry " + std::to_string(i + 1) + " of the output)";
        if (what == Printed::connected) {
            if (attached)
                return "no \"connected\" while a port is still attached" + where;
            attached = true;
        } else if (what == Printed::disconnect) {
            if (!attached)
                return "one \"onDisconnect\" per attached port" + where;
            attached = false;
        } else if (what != Printed::banner && !attached) {
            return std::string("no \"") + text(what) +
                   "\" but between a \"connected\" and its \"onDisconnect\"" + where;
        }
    }
    return {};
}

void OutputReader::take(const char *data, std::size_t size, Clock::time_point at)
{
    partial.append(data, size);
    std::size_t start = 0, end;
    while ((end = partial.find('\n', start)) != std::string::npos) {
        add(partial.substr(start, end - start), at);
        start = end + 1;
    }
    partial.erase(0, start);
}

void OutputReader::end(Clock::time_point at)
{
    if (!partial.empty())
        add(partial, at); // a line cut short counts as garbled
    partial.clear();
}

void OutputReader::add(std::string text, Clock::time_point at)
{
    if (terminal && !text.empty() && text.back() == '\r')
        text.pop_back();
    into.add(classify(text), text, at);
}

Recording::Recording(const std::string &program, const Options &options)
    : child(program, options),
      output(seen, options.classify, options.output == Child::Output::terminal)
{
    if (pipe2(wake, O_CLOEXEC) != 0)
        throwSystemError("pipe");
    reader = std::thread(&Recording::read, this);
}

Recording::~Recording()
{
    if (running())
        stop(SIGKILL);
    {
        std::lock_guard<std::mutex> hold(lock);
        wanted = Reading::quit;
    }
    char byte = 0;
    (void)!::write(wake[1], &byte, 1);
    reader.join();
    for (int fd : wake)
        ::close(fd);
}

void Recording::setReading(Reading r)
{
    std::unique_lock<std::mutex> hold(lock);
    wanted = r;
    char byte = 0;
    if (::write(wake[1], &byte, 1) != 1)
        throwSystemError("cannot wake the reader");
    changed.wait(hold, [&] { return reading == r || ended; });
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
        {
            // Takes up what it is asked to do, and says so.
            std::lock_guard<std::mutex> hold(lock);
            mode = wanted;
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
        pollfd fds[3] = {{outOpen && mode == Reading::on ? child.out() : -1, POLLIN, 0},
                         {errOpen ? child.err() : -1, POLLIN, 0},
                         {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[2].revents) {
            (void)!::read(wake[0], buf, sizeof buf);
            continue;
        }
        auto now = Clock::now();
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
            if (n <= 0)
                errOpen = false;
            else if (errText.size() < (1u << 20))
                errText.append(buf, n);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
}

bool Recording::waitFor(const std::function<bool(const Transcript &)> &done,
                        Clock::duration deadline)
{
    std::unique_lock<std::mutex> hold(lock);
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
    if (wanted == Reading::paused) {
        wanted = Reading::on; // what waits is the program's last word
        char byte = 0;
        (void)!::write(wake[1], &byte, 1);
    }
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
    if (status != -1)
        drain();
    return status;
}
} // namespace harness
