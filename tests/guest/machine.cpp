// SPDX-License-Identifier: MIT
// A QEMU guest, its adapter and its console (machine.hpp).

#include "machine.hpp"

#include "driver.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guest {

using std::chrono::milliseconds;
using std::chrono::seconds;

Machine::Machine(const std::string &path, std::vector<std::string> args, std::string console,
                 Clock::duration deadline, bool agent)
    : console(std::move(console))
{
    // QEMU takes its ends of the sockets by number, and none has a name in
    // the file system: nothing of them is left, however the driver ends.
    const SocketPair qmpSockets = socketPair();
    SocketPair agentSockets{-1, -1};
    try {
        harness::Recording::Options o;
        o.args = std::move(args);
        o.args.insert(o.args.end(),
                      {"-chardev", "socket,id=qmp,fd=" + std::to_string(qmpSockets.qemus), "-mon",
                       "chardev=qmp,mode=control"});
        o.passedOn = {qmpSockets.qemus};
        if (agent) {
            agentSockets = socketPair();
            agentEnd = agentSockets.ours;
            o.args.insert(o.args.end(),
                          {"-device", "virtio-serial", "-chardev",
                           "socket,id=agent,fd=" + std::to_string(agentSockets.qemus), "-device",
                           "virtserialport,chardev=agent,name=org.qemu.guest_agent.0"});
            o.passedOn.push_back(agentSockets.qemus);
        }
        // What QEMU prints is kept for reports, whole, as it is.
        o.classify = [](const std::string &) { return harness::Printed::other; };
        qemu = std::make_unique<harness::Recording>(path, o);
    } catch (...) {
        for (int fd : {qmpSockets.ours, qmpSockets.qemus, agentSockets.ours, agentSockets.qemus})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    // Only QEMU keeps its ends, so ours read as closed once it has ended.
    ::close(qmpSockets.qemus);
    if (agentSockets.qemus >= 0)
        ::close(agentSockets.qemus);
    try {
        qmpConnection = std::make_unique<Qmp>(qmpSockets.ours, deadline);
    } catch (const std::runtime_error &e) {
        if (agentEnd >= 0)
            ::close(agentEnd); // no destructor runs for a constructor that throws
        throw std::runtime_error(std::string("cannot reach QEMU's QMP: ") + e.what() +
                                 "; QEMU said:\n" + said());
    }
}

Machine::~Machine()
{
    for (int fd : {farEnd, agentEnd})
        if (fd >= 0)
            ::close(fd);
    qmpConnection.reset();
    qemu.reset(); // killed, if it still runs
}

int Machine::takeAgentSocket()
{
    const int fd = agentEnd;
    agentEnd = -1;
    return fd;
}

void Machine::plug()
{
    ++plugs;
    const std::string n = std::to_string(plugs);
    const SocketPair cable = socketPair();
    try {
        qmpConnection->passDescriptor("c" + n, cable.qemus);
    } catch (...) {
        ::close(cable.ours);
        ::close(cable.qemus);
        throw;
    }
    ::close(cable.qemus);
    farEnd = cable.ours;
    const Json address = {{"type", "fd"}, {"data", {{"str", "c" + n}}}};
    qmpConnection->execute(
        "chardev-add",
        {{"id", "c" + n},
         {"backend", {{"type", "socket"}, {"data", {{"addr", address}, {"server", false}}}}}});
    qmpConnection->run("device_add usb-serial,bus=xhci.0,chardev=c" + n + ",id=u" + n +
                       ",always-plugged=on");
}

void Machine::pull()
{
    const std::string n = std::to_string(plugs);
    if (farEnd >= 0)
        ::close(farEnd);
    farEnd = -1;
    qmpConnection->run("device_del u" + n);
    qmpConnection->waitEvent("DEVICE_DELETED", "u" + n);
    qmpConnection->run("chardev-remove c" + n);
}

void Machine::send(char byte)
{
    if (farEnd < 0)
        throw std::runtime_error("no adapter plugged to send to");
    if (::send(farEnd, &byte, 1, MSG_NOSIGNAL) != 1)
        throw std::runtime_error(std::string("cannot write to the adapter's far end: ") +
                                 std::strerror(errno));
}

std::string Machine::said()
{
    std::this_thread::sleep_for(milliseconds(200)); // for a QEMU on its way out
    std::string s = qemu->errors();
    for (const harness::Event &e : qemu->transcript().events)
        s += e.raw + "\n";
    // The status can be collected without waiting, since the process has already ended.
    if (!qemu->running()) {
        int status = qemu->wait(seconds(0));
        s += WIFSIGNALED(status)
                 ? std::string("(QEMU was killed by ") + strsignal(WTERMSIG(status)) + ")\n"
                 : "(QEMU exited with status " + std::to_string(WEXITSTATUS(status)) + ")\n";
    }
    return s;
}

void Pace::booted(Clock::duration took)
{
    // If a quiet boot takes 20 s and this one took 50 s, the factor is 2.5 and a 10 s deadline
    // becomes 25 s. A boot of 10 s would give 0.5, which is raised to 1.
    slower = std::max(1.0, std::chrono::duration<double>(took) / quiet);
}

std::string Machine::crash() const
{
    // The file is read from its start on each call. One that cannot be opened reads as empty text,
    // and so as no crash.
    std::ifstream in(console);
    const std::string line = kernelCrash(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    return line.empty() ? line
                        : "the guest's kernel crashed: " + line + " (its console: " + console + ")";
}

std::string kernelCrash(const std::string &console)
{
    // Where the kernel opens a crash report on x86, ARM and RISC-V, after a
    // line's time stamp (the console may have put other text before it); on
    // x86 before 6.x an Oops opens with the trap's name alone ("int3: 0000
    // [#1]"), and on RISC-V with "Oops - " and the trap's ("Oops - illegal
    // instruction [#1]").
    static const std::regex opens(
        "(^|\\] )((Kernel panic - not syncing|Oops: |Oops - |BUG: |kernel BUG at "
        "|general protection fault|Unable to handle kernel "
        "|Internal error: |[a-z][a-z0-9 ]*: [0-9a-f]{4} \\[#[0-9]+\\]).*)");
    std::istringstream lines(console);
    std::smatch found;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (std::regex_search(line, found, opens))
            return found[2];
    }
    return {};
}

std::string firstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

void throwIfSkipped(const std::string &dir)
{
    // The file's existence decides; an empty one still skips, with an empty reason.
    if (std::filesystem::exists(dir + "/skip"))
        throw harness::Skip(firstLine(dir + "/skip"));
}

FileFollower::~FileFollower()
{
    if (fd >= 0)
        ::close(fd);
}

std::string FileFollower::added()
{
    std::string s;
    // The open is tried again on each call until the file is there. After that the descriptor
    // stays open, and its read position marks what earlier calls have returned.
    if (fd < 0 && (fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, n);
    return s;
}

} // namespace guest
