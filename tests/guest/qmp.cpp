#include "qmp.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace guest {

using std::chrono::milliseconds;

int connectUnix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("the socket path is too long for a unix address: " + path);
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot make a socket for " + path + ": " + std::strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

JsonLines::~JsonLines()
{
    ::close(fd);
}

void JsonLines::send(const std::string &json)
{
    std::string line = json + "\n";
    // A peer that has gone (QEMU ended, a guest crashed) is an error to
    // report, not a SIGPIPE that ends the driver with no word.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        throw std::runtime_error("cannot write to " + what + ": " + std::strerror(errno));
}

std::optional<std::string> JsonLines::next(Clock::time_point until)
{
    for (;;) {
        auto end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string l = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return l;
        }
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return std::nullopt;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error(what + " closed");
        buffer.append(buf, n);
    }
}

Qmp::Qmp(int fd, Clock::duration deadline) : socket(fd, "QEMU's QMP socket"), deadline(deadline)
{
    readLine(Clock::now() + deadline); // the greeting
    execute("{\"execute\":\"qmp_capabilities\"}");
}

void Qmp::run(const std::string &command)
{
    std::string r = reply("{\"execute\":\"human-monitor-command\",\"arguments\":"
                          "{\"command-line\":\"" +
                          command + "\"}}");
    if (r.find("\"return\": \"\"") == std::string::npos)
        throw std::runtime_error("QEMU refused `" + command + "`: " + r);
}

std::string Qmp::execute(const std::string &json)
{
    std::string r = reply(json);
    if (r.find("\"return\"") == std::string::npos)
        throw std::runtime_error("QEMU refused " + json + ": " + r);
    return r;
}

void Qmp::waitEvent(const std::string &event, const std::string &device)
{
    auto seen = [&](const std::string &l) {
        return l.find("\"event\": \"" + event + "\"") != std::string::npos &&
               l.find("\"device\": \"" + device + "\"") != std::string::npos;
    };
    for (const std::string &l : events)
        if (seen(l))
            return;
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        std::string l = readLine(until);
        if (seen(l))
            return;
        events.push_back(l);
    }
    throw std::runtime_error("no " + event + " event for " + device + " from QEMU");
}

std::string Qmp::reply(const std::string &request)
{
    last = request;
    socket.send(request);
    for (;;) {
        std::string l = readLine(Clock::now() + deadline);
        if (l.find("\"event\"") == std::string::npos)
            return l;
        events.push_back(l);
    }
}

std::string Qmp::readLine(Clock::time_point until)
{
    if (std::optional<std::string> l = socket.next(until))
        return *l;
    throw std::runtime_error("QEMU's QMP socket went quiet after " + last);
}

} // namespace guest
