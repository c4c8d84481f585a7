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

namespace {

// Runs a QEMU process whose control sockets lie in a private temporary folder, plugs and pulls a
// USB serial adapter through QMP, and reads the guest's console for kernel crashes. The Machine
// constructor makes the folder, starts QEMU and connects to QMP, in that order; the destructor
// undoes this in reverse. plug, send and pull share a plug counter, from which the adapter's names
// come, and the descriptor of its far end. Apart from Machine, there are helpers that scale
// deadlines, read files a builder left, and follow a growing file.
std::string privateFolder()
{
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/quenmoor-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error(std::string("cannot make a folder in /tmp: ") +
                                 std::strerror(errno));
    return name;
}

} // namespace

Machine::Machine(const std::string &path, std::vector<std::string> args, std::string console,
                 Clock::duration deadline, bool agent)
    : sockets(privateFolder()), console(std::move(console))
{
    try {
        harness::Recording::Options o;
        o.args = std::move(args);
        // With server=on QEMU itself creates the socket and listens; wait=off lets the guest start
        // before anyone connects.
        o.args.insert(o.args.end(), {"-qmp", "unix:" + socketPath("qmp") + ",server=on,wait=off"});
        if (agent)
            o.args.insert(o.args.end(),
                          {"-device", "virtio-serial", "-chardev",
                           "socket,id=agent,path=" + agentPath() + ",server=on,wait=off", "-device",
                           "virtserialport,chardev=agent,name=org.qemu.guest_agent.0"});
        // What QEMU prints is kept for reports, whole, as it is.
        o.classify = [](const std::string &) { return harness::Printed::other; };
        qemu = std::make_unique<harness::Recording>(path, o);
        int fd = -1;
        // Also stops when QEMU has ended, so that a bad argument is reported at once and not after
        // the whole deadline. A negative fd afterwards covers both cases.
        harness::eventually(
            [&] { return (fd = connectUnix(socketPath("qmp"))) >= 0 || !qemu->running(); },
            deadline);
        if (fd < 0)
            throw std::runtime_error("cannot reach QEMU's QMP socket at " + socketPath("qmp") +
                                     "; QEMU said:\n" + said());
        qmpConnection = std::make_unique<Qmp>(fd, deadline);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so QEMU and the
        // folder are cleaned up here.
        qemu.reset();
        std::filesystem::remove_all(sockets);
        throw;
    }
}

Machine::~Machine()
{
    if (farEnd >= 0)
        ::close(farEnd);
    qmpConnection.reset();
    qemu.reset(); // killed, if it still runs
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(sockets, ignored);
}

std::string Machine::farEndPath() const
{
    return socketPath("c" + std::to_string(plugs));
}

void Machine::plug()
{
    // Counting first gives each plug names not used before: the first makes chardev c1 and device
    // u1, the second c2 and u2. farEndPath() uses the same count, so it points at the newest plug.
    ++plugs;
    std::string n = std::to_string(plugs);
    // The chardev has to exist before device_add can refer to it.
    qmpConnection->run("chardev-add socket,id=c" + n + ",path=" + farEndPath() +
                       ",server=on,wait=off");
    qmpConnection->run("device_add usb-serial,bus=xhci.0,chardev=c" + n + ",id=u" + n +
                       ",always-plugged=on");
}

void Machine::pull()
{
    std::string n = std::to_string(plugs);
    if (farEnd >= 0)
        ::close(farEnd);
    // Makes the next send() connect again, to the far end of the plug that is then current.
    farEnd = -1;
    qmpConnection->run("device_del u" + n);
    // device_del only starts the removal. The chardev is in use until the device is gone, and QEMU
    // refuses to remove it before then.
    qmpConnection->waitEvent("DEVICE_DELETED", "u" + n);
    qmpConnection->run("chardev-remove c" + n);
}

void Machine::send(char byte)
{
    // The far end is connected on the first byte after a plug and kept open for later ones.
    if (farEnd < 0 && (farEnd = connectUnix(farEndPath())) < 0)
        throw std::runtime_error("cannot reach the adapter's far end at " + farEndPath());
    if (::send(farEnd, &byte, 1, MSG_NOSIGNAL) != 1)
        throw std::runtime_error("cannot write to the adapter's far end");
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
