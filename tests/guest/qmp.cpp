// SPDX-License-Identifier: MIT
// QEMU's machine protocol, over a JSON socket (qmp.hpp).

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

// Connects to a unix socket, exchanges JSON messages over it a line at a time, and builds QMP's
// commands and events on top. The descriptor from connectUnix passes to a JsonLines, which closes
// it in the end. In Qmp, run goes through execute, and execute through reply, which sends a
// request and reads until something other than an event comes. Events met on the way are kept in a
// list that waitEvent searches before it reads more.
int connectUnix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the array is refused too, since strcpy also writes the terminating null:
    // 108 bytes hold 107 characters.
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

void JsonLines::send(const Json &message)
{
    // dump() without an indent writes no line breaks, and escapes those inside strings, so the
    // newline added here is the only one and ends the message.
    const std::string line = message.dump() + "\n";
    // A peer that has gone (QEMU ended, a guest crashed) is an error to
    // report, not a SIGPIPE that ends the driver with no word.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        throw std::runtime_error("cannot write to " + what + ": " + std::strerror(errno));
}

std::optional<Json> JsonLines::next(Clock::time_point until)
{
    for (;;) {
        // Looked at before the clock, so a message already buffered is returned even when `until`
        // has passed. One read may bring several lines or part of one; what follows the first
        // newline stays for the next call.
        auto end = buffer.find('\n');
        if (end != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            // Removed before parsing, so a line that is not JSON is reported once and does not
            // block those after it.
            buffer.erase(0, end + 1);
            try {
                return Json::parse(line);
            } catch (const Json::parse_error &) {
                throw std::runtime_error(what + " sent what is not JSON: " + line);
            }
        }
        // Worked out anew each round, so that a line arriving in pieces does not extend the wait.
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
    // The greeting has no "event" key, so if left unread it would pass for the reply to the first
    // command. QMP then accepts other commands only after qmp_capabilities.
    read(Clock::now() + deadline); // the greeting
    execute("qmp_capabilities");
}

void Qmp::run(const std::string &command)
{
    // HMP says what went wrong as its output; nothing means it went well.
    const Json said = execute("human-monitor-command", {{"command-line", command}});
    if (said != "")
        throw std::runtime_error("QEMU refused `" + command + "`: " + said.dump());
}

Json Qmp::execute(const std::string &command, const Json &arguments)
{
    const Json request = {{"execute", command}, {"arguments", arguments}};
    const Json r = reply(request);
    if (!r.contains("return"))
        throw std::runtime_error("QEMU refused " + request.dump() + ": " + r.dump());
    return r["return"];
}

void Qmp::waitEvent(const std::string &event, const std::string &device)
{
    auto seen = [&](const Json &m) {
        return m.value("event", "") == event && m.contains("data") &&
               m["data"].value("device", "") == device;
    };
    // A match is not taken out of the list, so a later wait for the same event and device would
    // find it again. Callers need a fresh device id each time, as Machine::plug gives.
    for (const Json &m : events)
        if (seen(m))
            return;
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        Json m = read(until);
        if (seen(m))
            return;
        events.push_back(std::move(m));
    }
    throw std::runtime_error("no " + event + " event for " + device + " from QEMU");
}

Json Qmp::reply(const Json &request)
{
    last = request.dump();
    socket.send(request);
    for (;;) {
        // Each message gets the full deadline, so events that arrive in between restart the wait
        // for the reply.
        Json m = read(Clock::now() + deadline);
        if (!m.contains("event"))
            return m;
        events.push_back(std::move(m));
    }
}

Json Qmp::read(Clock::time_point until)
{
    // Here silence is an error, unlike in JsonLines::next, and the message names the last request
    // sent.
    if (std::optional<Json> m = socket.next(until))
        return *m;
    throw std::runtime_error("QEMU's QMP socket went quiet after " + last);
}

} // namespace guest
