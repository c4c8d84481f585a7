// SPDX-License-Identifier: MIT
// QEMU's machine protocol, over a JSON socket (qmp.hpp).

#include "qmp.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace guest {

using std::chrono::milliseconds;

SocketPair socketPair()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("cannot make a pair of sockets: ") +
                                 std::strerror(errno));
    return {ends[0], ends[1]};
}

JsonLines::~JsonLines()
{
    ::close(fd);
}

void JsonLines::send(const Json &message, int passing)
{
    // The newline ends the message for a peer that reads by lines. dump() escapes any newline
    // inside a string, so a message never spans two lines.
    std::string line = message.dump() + "\n";
    iovec data{line.data(), line.size()};
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    // The CMSG macros treat this room as a cmsghdr, so a plain char array needs its alignment.
    // CMSG_SPACE counts the padding after the descriptor and CMSG_LEN does not: on 64-bit Linux,
    // 24 bytes of room for a length of 20.
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof passing)];
    if (passing >= 0) {
        m.msg_control = room;
        m.msg_controllen = sizeof room;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof passing);
        std::memcpy(CMSG_DATA(c), &passing, sizeof passing);
    }
    // A peer that has gone (QEMU ended, a guest crashed) is an error to
    // report, not a SIGPIPE that ends the driver with no word.
    if (sendmsg(fd, &m, MSG_NOSIGNAL) != ssize_t(line.size()))
        throw std::runtime_error("cannot write to " + what + ": " + std::strerror(errno));
}

// Bytes past the first newline stay in `buffer` for later calls: if one read brings a whole
// message and half of another, the first is returned and the half waits for its rest. A message
// already buffered is returned even when `until` has passed.
std::optional<Json> JsonLines::next(Clock::time_point until)
{
    for (;;) {
        auto end = buffer.find('\n');
        if (end != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            try {
                return Json::parse(line);
            } catch (const Json::parse_error &) {
                throw std::runtime_error(what + " sent what is not JSON: " + line);
            }
        }
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The cast drops fractions, so less than a millisecond left counts as none. A negative
        // timeout must not reach poll, which would then wait without end.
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
    // QEMU speaks first, and takes no other command until qmp_capabilities has ended the
    // negotiation.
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

void Qmp::passDescriptor(const std::string &name, int fd)
{
    const Json request = {{"execute", "getfd"}, {"arguments", {{"fdname", name}}}};
    const Json r = reply(request, fd);
    if (!r.contains("return"))
        throw std::runtime_error("QEMU refused " + request.dump() + ": " + r.dump());
}

// Events that match are not removed from `events`, so a second wait for the same pair returns at
// once. Machine numbers its devices afresh (u1, u2) at each plug, so an old deletion cannot pass
// for a new one.
void Qmp::waitEvent(const std::string &event, const std::string &device)
{
    auto seen = [&](const Json &m) {
        return m.value("event", "") == event && m.contains("data") &&
               m["data"].value("device", "") == device;
    };
    for (const Json &m : events)
        if (seen(m))
            return;
    auto until = Clock::now() + deadline;
    // On silence read() itself throws; the throw below is reached when other messages kept coming
    // until time ran out.
    while (Clock::now() < until) {
        Json m = read(until);
        if (seen(m))
            return;
        events.push_back(std::move(m));
    }
    throw std::runtime_error("no " + event + " event for " + device + " from QEMU");
}

// One request is out at a time, so the first message that is not an event answers it. Each message
// read starts the deadline anew; events met on the way are kept for waitEvent().
Json Qmp::reply(const Json &request, int passing)
{
    last = request.dump();
    socket.send(request, passing);
    for (;;) {
        Json m = read(Clock::now() + deadline);
        if (!m.contains("event"))
            return m;
        events.push_back(std::move(m));
    }
}

Json Qmp::read(Clock::time_point until)
{
    if (std::optional<Json> m = socket.next(until))
        return *m;
    throw std::runtime_error("QEMU's QMP socket went quiet after " + last);
}

} // namespace guest
