// SPDX-License-Identifier: MIT
// End-to-end tests: the real program against a virtual serial line at
// /dev/ttyUSB0, in a private mount namespace.
//
//   e2e [--sanitized] [--emulator EMULATOR] [--preload PRELOAD]
//       [--valgrind VALGRIND SUPPRESSIONS] CASE PROGRAM
//
//   e2e --list
//
// --sanitized: the program is built with a sanitizer. --preload: the library
// that the cases giving races room preload into the program (preload.cpp);
// by default, the one built beside this driver.
//
// Each case runs in a private mount namespace with a /dev of its own; where
// the sandbox refuses one, the case is skipped. The exit statuses and --list
// are every driver's (harness/driver.hpp).

#include "device.hpp"
#include "driver.hpp"
#include "recording.hpp"
#include "transcript.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace harness;

namespace {

// The ways people start the program: from a shell; unattended as a service
// manager does, a session leader with no controlling terminal; as setsid
// typed at a shell does, the same with its standard streams on the shell's
// terminal; as script(1) does, a session leader whose terminal is its
// controlling terminal; or as a container runtime does, the first process
// of a PID namespace of its own. Each case says which in tests/cases.def.
enum class Start { shell, setsid, detached, leader, pid1 };

std::string program;
std::vector<std::string> wrapper;  // valgrind and its flags, when asked for
std::vector<std::string> emulator; // qemu-user, for a program built for another machine
std::string preload;               // preload.cpp, built
bool sanitized = false;            // built with a sanitizer, whose runtime maps memory
Start start = Start::shell;        // the case's

// What the program says of a line its user has no right to.
const std::string deniedRefusal =
    "quenmoor-demo: /dev/ttyUSB0: Permission denied; is your user in the dialout group?";

Recording::Options options(std::vector<std::string> args = {})
{
    Recording::Options o;
    o.wrapper = emulator;
    o.wrapper.insert(o.wrapper.end(), wrapper.begin(), wrapper.end());
    o.args = std::move(args);
    o.sessionLeader = start == Start::setsid || start == Start::detached;
    o.ownTerminal = start == Start::leader;
    o.pidNamespace = start == Start::pid1;
    if (start == Start::detached || start == Start::leader) {
        o.output = Child::Output::terminal;
        o.errorsApart = true;
    }
    return o;
}

// The options, with the preload in the program and what its environment
// asks of it (preload.cpp).
Recording::Options preloaded(Recording::Options o, const std::vector<std::string> &asked)
{
    if (access(preload.c_str(), R_OK) != 0)
        throw std::runtime_error("this case preloads a library into the program, and there is "
                                 "none at '" +
                                 preload + "' (give --preload PRELOAD)");
    if (!emulator.empty()) // into the program's environment, not qemu-user's own
        o.wrapper.insert(o.wrapper.begin() + 1, {"-E", "LD_PRELOAD=" + preload});
    else
        o.env.push_back("LD_PRELOAD=" + preload);
    if (sanitized) { // AddressSanitizer wants its runtime loaded first
        const char *was = std::getenv("ASAN_OPTIONS");
        o.env.push_back(std::string("ASAN_OPTIONS=") + (was ? std::string(was) + ":" : "") +
                        "verify_asan_link_order=0");
    }
    o.env.insert(o.env.end(), asked.begin(), asked.end());
    return o;
}

// Everything the program printed, for a failure.
Shown printed(const Recording &m)
{
    return [&m] {
        std::string err = m.errors();
        return "--- the program printed:\n" + m.transcript().str() +
               (err.empty() ? "" : "--- on standard error:\n" + err);
    };
}

void expect(bool ok, const std::string &what, const Recording &m)
{
    harness::expect(ok, what, printed(m));
}

// The program's process group. A terminal's foreground group is one of its
// session's, so the line's being the program's says that the line is the
// controlling terminal of the program's session.
pid_t groupOf(const Recording &m)
{
    std::vector<std::string> f = statFields(m.pid());
    expect(f.size() >= 3, "the program still running", m);
    return pid_t(std::stoll(f[5 - 3])); // pgrp
}

void expectWellFormed(const Recording &m)
{
    harness::expectWellFormed(m.transcript(), printed(m));
}

// `withInput`: the attaches, counted from 1, in which a byte waited.
void expectCleanCycles(const Recording &m, const std::set<std::size_t> &withInput = {})
{
    harness::expectCleanCycles(m.transcript(), printed(m), withInput);
}

// What standard error holds from the program itself: under valgrind,
// memcheck's own lines (==PID==) are left out.
std::string programErrors(const Recording &m)
{
    std::istringstream all(m.errors());
    std::string own;
    for (std::string line; std::getline(all, line);)
        if (line.rfind("==", 0) != 0)
            own += line + "\n";
    return own;
}

// Whether the signal ended the program: as pid 1 of a PID namespace, which
// the kernel ends by none whose action is the default, with the status a
// shell shows for it.
bool endedBy(int status, int sig)
{
    if (start == Start::pid1)
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig;
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Whether memcheck found nothing, in what valgrind wrote: a summary for the
// program and one for the process it asks about sessions, each with no
// errors.
bool memcheckClean(const std::string &said)
{
    const std::string mark = "ERROR SUMMARY: ";
    std::size_t summaries = 0;
    for (auto at = said.find(mark); at != std::string::npos; at = said.find(mark, at + 1)) {
        if (said.compare(at + mark.size(), 9, "0 errors ") != 0)
            return false;
        ++summaries;
    }
    return summaries > 0;
}

// Ends the program with a signal, which must end it, and asks that it wrote
// nothing on standard error but what it is expected to have said, where a
// sanitizer would report too; under valgrind, that memcheck found nothing,
// leaks included.
void endsQuietly(Recording &m, int sig, const std::string &with, const std::string &said = "")
{
    int status = m.stop(sig);
    expect(endedBy(status, sig), "the program to end" + with + "; " + howItEnded(status), m);
    if (wrapper.empty())
        expect(m.errors() == said,
               (said.empty() ? "nothing on standard error" : "no more on standard error") + with,
               m);
    else
        expect(memcheckClean(m.errors()) && programErrors(m) == said,
               "memcheck to report no errors" + with, m);
}

// Stops the program, which must have kept running until then, on SIGTERM.
void finish(Recording &m, const std::string &said = "")
{
    expect(m.running(), "the program still running at the end", m);
    endsQuietly(m, SIGTERM, " on SIGTERM", said);
}

// The targets of the program's descriptors; it must still be running.
std::vector<std::string> filesOf(const Recording &m)
{
    std::optional<std::vector<std::string>> files = openFiles(m.pid());
    expect(files.has_value(), "the program still running", m);
    return *files;
}

std::size_t holding(const Recording &m, const std::string &file)
{
    auto files = filesOf(m);
    return std::count(files.begin(), files.end(), file);
}

std::size_t holdingAnyLine(const Recording &m)
{
    auto files = filesOf(m);
    return std::count_if(files.begin(), files.end(),
                         [](const std::string &f) { return f.rfind("/dev/pts/", 0) == 0; });
}

// An attached line is held twice: by the library's descriptor, and by the
// program's own, which holds the line's lock.
constexpr std::size_t heldTwice = 2;
void expectHeld(const Recording &m, const VirtualLine &line, const std::string &with = "")
{
    expect(holding(m, line.slave()) == heldTwice,
           "the line held by two descriptors, the library's and the program's own, and no "
           "more" +
               with,
           m);
}

// The attached line held, then pulled: its "onDisconnect" (number n), the
// checks every run keeps, and SIGTERM ends the program, which has said
// nothing on standard error but `said`.
void pullAndFinish(Recording &m, VirtualLine &line, std::size_t n, const std::string &with,
                   const std::string &said = "")
{
    expectHeld(m, line, with);
    line.pull();
    expect(m.waitCount(Printed::disconnect, n), "\"onDisconnect\"" + with, m);
    expectWellFormed(m);
    expectCleanCycles(m);
    finish(m, said);
}

// The shares of a core the program used over `over`, one from each reading
// of its CPU time (the whole process's, or some of its threads').
std::vector<double> coreShares(pid_t pid, const std::vector<long (*)(pid_t)> &readings,
                               Clock::duration over)
{
    std::vector<long> ticks;
    for (auto ticksOf : readings)
        ticks.push_back(ticksOf(pid));
    const auto from = Clock::now();
    std::this_thread::sleep_for(over);
    const double secs = std::chrono::duration<double>(Clock::now() - from).count();
    std::vector<double> shares;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const long used = readings[i](pid) - ticks[i];
        shares.push_back(
            ticks[i] < 0 || used < 0 ? 1e9 : double(used) / double(sysconf(_SC_CLK_TCK)) / secs);
    }
    return shares;
}

double coreShare(pid_t pid, long (*ticksOf)(pid_t), Clock::duration over)
{
    return coreShares(pid, {ticksOf}, over)[0];
}

std::string percent(double share)
{
    return std::to_string(int(share * 100)) + "%";
}

// A stretch of time the program is left alone in, long enough for at least
// two attach attempts.
constexpr auto idleTime = milliseconds(2500);
void idle()
{
    std::this_thread::sleep_for(idleTime);
}

// A line refused: standard error says why, once, and nothing more comes; the
// line is not held, and the program idles, with `attaches` attaches so far.
void expectRefusedIdle(const Recording &m, const VirtualLine &line, const std::string &said,
                       std::size_t attaches, const std::string &with)
{
    expect(eventually([&] { return programErrors(m) == said; }),
           "standard error to say why: " + said + with, m);
    expect(eventually([&] { return holding(m, line.slave()) == 0; }),
           "the refused line not held" + with, m);
    const double share = coreShare(m.pid(), cpuTicks, idleTime);
    expect(share < 0.2,
           "next to no CPU while refused (it used " + percent(share) + " of a core)" + with, m);
    expect(m.transcript().count(Printed::connected) == attaches && programErrors(m) == said,
           "no \"connected\", and no more on standard error, while refused" + with, m);
}

void startsWithDevice()
{
    const std::vector<std::vector<std::string>> argumentSets = {
        {}, {"--help"}, {"-d", "/dev/null", "extra words"}};
    for (const auto &args : argumentSets) {
        VirtualLine line;
        line.plug();
        Recording m(program, options(args));
        std::string with = " (arguments:";
        for (const auto &a : args)
            with += " '" + a + "'";
        with += ")";
        expect(m.waitCount(Printed::connected, 1), "\"connected\" with the device present" + with,
               m);
        // Attached and past the pause, main sleeps until the line hangs up:
        // one that looked on every pass would take a core.
        std::this_thread::sleep_until(*m.transcript().nth(Printed::connected, 1) + seconds(1));
        const double share = coreShare(m.pid(), mainThreadTicks, idleTime - seconds(1));
        expect(share < 0.2,
               "main's thread asleep while attached and idle (it used " + percent(share) +
                   " of a core)" + with,
               m);
        expect(m.transcript().count(Printed::connected) == 1,
               "one \"connected\" while the port stays attached" + with, m);
        expectHeld(m, line, with);
        expectWellFormed(m);
        finish(m);
    }
}

void startsWithoutDevice()
{
    Recording m(program, options());
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    const double share = coreShare(m.pid(), cpuTicks, idleTime);
    expect(m.transcript().events.size() == 1, "nothing but the banner while no device is there", m);
    expect(holdingAnyLine(m) == 0, "no terminal held open", m);
    // Idle while it waits: a retry that spins takes a whole core. A fifth of
    // one leaves room for a slow, shared machine and for valgrind.
    expect(share < 0.2,
           "next to no CPU while waiting for a device (it used " + percent(share) + " of a core)",
           m);

    // It tries once a second, so a device that appears is attached within
    // about one; the deadline is generous, and still well short of a few
    // seconds between tries.
    VirtualLine line;
    line.plug();
    const auto plugged = Clock::now();
    expect(m.waitCount(Printed::connected, 1), "\"connected\" once the device appears", m);
    const auto took = *m.transcript().nth(Printed::connected, 1) - plugged;
    expect(took < seconds(3),
           "\"connected\" within 3 s of the device appearing (it came after " +
               std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) + " ms)",
           m);
    expectHeld(m, line);
    expectWellFormed(m);
    finish(m);
}

void notATerminal()
{
    struct Node {
        const char *what;
        int (*make)(); // 0 once made, as the system calls answer
    };
    const Node nodes[] = {
        {"a link to /dev/null", [] { return symlink("/dev/null", devicePath); }},
        {"a regular file",
         [] {
             int fd = creat(devicePath, 0666);
             return fd < 0 ? -1 : close(fd);
         }},
        {"a directory", [] { return mkdir(devicePath, 0755); }},
        {"a dangling link", [] { return symlink("/dev/pts/999", devicePath); }},
    };
    // A node that cannot be made, or removed, leaves the case testing
    // something else: that fails it.
    auto fixtureFailed = [](const std::string &what) {
        throw std::runtime_error(what + " at " + devicePath + ": " + std::strerror(errno));
    };
    Recording m(program, options());
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    auto before = filesOf(m);
    std::sort(before.begin(), before.end());
    for (const Node &node : nodes) {
        if (node.make() != 0)
            fixtureFailed(std::string("cannot make ") + node.what);
        idle();
        // A sample may catch an attempt in the middle, so wait for the
        // descriptors to be as they were; one kept open never is.
        auto unchanged = [&] {
            auto now = filesOf(m);
            std::sort(now.begin(), now.end());
            return now == before;
        };
        std::string with = std::string(" with ") + node.what + " at " + devicePath;
        expect(m.transcript().count(Printed::connected) == 0, "no \"connected\"" + with, m);
        expect(eventually(unchanged), "no descriptor left open" + with, m);
        if (unlink(devicePath) != 0 && rmdir(devicePath) != 0)
            fixtureFailed(std::string("cannot remove ") + node.what);
    }
    VirtualLine line;
    line.plug();
    expect(m.waitCount(Printed::connected, 1), "\"connected\" once a real line appears", m);
    expectWellFormed(m);
    finish(m);
}

void reportsInput()
{
    VirtualLine line;
    line.plug();
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"", m);
    line.send();
    // The byte is never read, so the service reports it on every pass.
    expect(m.waitCount(Printed::pending, 200), "a stream of \"onPending\" for an unread byte", m);
    line.pull();
    expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\" when the line hangs up", m);
    expectCleanCycles(m, {1});
    // The flood runs on until the hang-up, so count the next phase's lines
    // from here.
    const std::size_t firstPhase = m.transcript().count(Printed::pending);

    // Input already waiting when the line is attached: the service's thread,
    // which starts within the attach, reports it at once, while the main
    // thread writes "connected"; no line may break, and "connected" comes
    // first all the same.
    line.plug();
    line.send();
    expect(m.waitCount(Printed::connected, 2), "\"connected\" again on the new line", m);
    expect(m.waitCount(Printed::pending, firstPhase + 200),
           "\"onPending\" for input waiting at attach", m);
    line.pull();
    expect(m.waitCount(Printed::disconnect, 2), "\"onDisconnect\" on the second hang-up", m);
    finish(m);
    Transcript t = m.transcript();
    expect(t.count(Printed::disconnect) == 2 && t.count(Printed::connected) == 2,
           "one \"connected\" per attach and one \"onDisconnect\" per hang-up", m);
    expect(t.events.back().what == Printed::disconnect, "nothing after the last \"onDisconnect\"",
           m);
    expectWellFormed(m);
    expectCleanCycles(m, {1, 2});
}

// The pace of attaches, as a user sees it. Against a line that drops at once
// after every attach and is always back, the pause after each attempt holds
// the program to about one attach a second; and once that pause is over, a
// device already back when the line hangs up is attached at once, well under
// a second later.
void attachPace()
{
    VirtualLine lines[2];
    int live = 0;
    lines[live].plug();
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"", m);

    // Each attach is answered by a swap: the next line plugged, this one
    // pulled.
    const auto flapping = seconds(5);
    const std::size_t before = m.transcript().count(Printed::connected);
    const auto until = Clock::now() + flapping;
    std::size_t swaps = 0;
    while (Clock::now() < until &&
           m.waitCount(Printed::connected, before + swaps, until - Clock::now())) {
        lines[1 - live].plug();
        lines[live].pull();
        live = 1 - live;
        ++swaps;
    }
    const std::size_t attaches = m.transcript().count(Printed::connected) - before;
    expect(attaches <= 2 * std::size_t(flapping.count()),
           "at most two attaches a second against a line that drops after each (" +
               std::to_string(attaches) + " in " + std::to_string(flapping.count()) + " s)",
           m);

    // Swaps once the pause after an attach is over; the last swap above
    // brings one more attach first. A program that waited for its next
    // one-second beat would take 700 ms. Under valgrind an attach takes tens
    // of milliseconds more (its fork copies memcheck's shadow memory), and
    // many times that on a busy machine, so the bound there is 600 ms.
    const milliseconds bound(wrapper.empty() ? 300 : 600);
    std::size_t attached = before + swaps;
    for (int swap = 1; swap <= 5; ++swap, ++attached) {
        expect(m.waitCount(Printed::connected, attached), "\"connected\" before a swap", m);
        std::this_thread::sleep_until(*m.transcript().nth(Printed::connected, attached) +
                                      milliseconds(1300));
        lines[1 - live].plug();
        const auto hungUp = Clock::now();
        lines[live].pull();
        live = 1 - live;
        expect(m.waitCount(Printed::connected, attached + 1),
               "\"connected\" on the line that was waiting", m);
        const auto took = *m.transcript().nth(Printed::connected, attached + 1) - hungUp;
        expect(took < bound,
               "\"connected\" within " + std::to_string(bound.count()) +
                   " ms of a hang-up with the device back and the pause over (swap " +
                   std::to_string(swap) + ": " +
                   std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) + " ms)",
               m);
    }
    expectWellFormed(m);
    expectCleanCycles(m);
    finish(m);
}

void reattaches()
{
    VirtualLine first, second;
    first.plug();
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"", m);
    // Were the line its controlling terminal, the kernel would end the
    // program with SIGHUP when the line hangs up.
    expect(first.foreground() != groupOf(m),
           "the line not to become the program's controlling terminal", m);
    std::string old = first.slave();

    // Pulled, then plugged back later.
    first.pull();
    expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\" on a hang-up", m);
    expect(eventually([&] { return released(m.pid(), old); }),
           "the hung-up line's descriptor closed", m);
    first.plug();
    expect(m.waitCount(Printed::connected, 2), "\"connected\" when the line comes back", m);

    // A new line already there when the old one hangs up.
    old = first.slave();
    second.plug();
    first.hangUp();
    expect(m.waitCount(Printed::disconnect, 2), "\"onDisconnect\" on the second hang-up", m);
    expect(m.waitCount(Printed::connected, 3), "\"connected\" on the line that was waiting", m);
    expect(eventually([&] { return released(m.pid(), old); }), "the old line's descriptor closed",
           m);
    // The service must still watch a port attached after its last one went.
    pullAndFinish(m, second, 3, " (the new line, the third hang-up)");
}

// Two lines, one of them plugged in: each cycle pulls it, then plugs it back
// once the pull is noticed (odd cycles), or has the other line plugged in
// already when it goes (even cycles); either way it waits for "onDisconnect"
// and the next "connected".
struct Cycles {
    VirtualLine lines[2];
    int live = 0;
    Cycles() { lines[live].plug(); }
    VirtualLine &plugged() { return lines[live]; }
    void run(Recording &m, int cycle)
    {
        const std::string at = " (cycle " + std::to_string(cycle) + ")";
        if (cycle % 2) {
            lines[live].pull();
            expect(m.waitCount(Printed::disconnect, cycle), "\"onDisconnect\"" + at, m);
            lines[live].plug();
        } else {
            lines[1 - live].plug();
            lines[live].pull();
            live = 1 - live;
            expect(m.waitCount(Printed::disconnect, cycle), "\"onDisconnect\"" + at, m);
        }
        expect(m.waitCount(Printed::connected, cycle + 1), "\"connected\" again" + at, m);
    }
};

void soak()
{
    const int cycles = 50;
    Cycles lines;
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"", m);
    // Before the first hang-up: the program's own threads, and any a
    // sanitizer adds.
    const std::size_t baseThreads = threadCount(m.pid());
    std::multiset<std::string> baseFiles;
    // Descriptors other than the lines', which are new on every cycle.
    auto otherFiles = [&] {
        std::multiset<std::string> rest;
        for (auto &f : filesOf(m))
            if (f.rfind("/dev/pts/", 0) != 0)
                rest.insert(f);
        return rest;
    };
    auto settled = [&](std::size_t attaches) {
        return m.transcript().count(Printed::connected) == attaches &&
               holdingAnyLine(m) == heldTwice && holding(m, lines.plugged().slave()) == heldTwice &&
               otherFiles() == baseFiles && threadCount(m.pid()) == baseThreads;
    };
    // Memory, once the first cycles have run what the rest run: a thread that
    // is never joined keeps its stack mapped, which a 32-bit board runs out
    // of after a few hundred attaches. A little room is left for allocators
    // that keep a spare; a sanitizer's runtime splits its mappings as
    // threads come and go, so there only the address space counts.
    const int warm = 5;
    long baseSpace = 0;
    std::size_t baseMappings = 0;
    std::set<std::size_t> withInput;

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const std::string at = " (cycle " + std::to_string(cycle) + ")";
        if (cycle % 10 == 3) {
            lines.plugged().send();
            withInput.insert(std::size_t(cycle)); // the attach this cycle pulls
        }
        lines.run(m, cycle);
        if (cycle == 1) {
            // The first full cycle sets the baseline for descriptors: the
            // library may open things once.
            baseFiles = otherFiles();
        }
        if (cycle == warm) {
            expect(eventually([&] { return settled(cycle + 1); }), "the program settled" + at, m);
            baseSpace = virtualKiB(m.pid());
            baseMappings = mappingCount(m.pid());
        }
    }
    expect(eventually([&] { return settled(cycles + 1); }),
           "the line held twice, and the same other descriptors and threads after the last "
           "cycle as after the first",
           m);
    const long grown = virtualKiB(m.pid()) - baseSpace;
    const long mapped = long(mappingCount(m.pid())) - long(baseMappings);
    expect(baseSpace > 0 && grown <= 16 * 1024 && (sanitized || mapped <= 4),
           "address space and mappings flat from cycle " + std::to_string(warm) + " to the last (" +
               std::to_string(grown) + " KiB and " + std::to_string(mapped) + " mappings more)",
           m);
    Transcript t = m.transcript();
    expect(t.count(Printed::disconnect) == std::size_t(cycles), "one \"onDisconnect\" per hang-up",
           m);
    expectWellFormed(m);
    expectCleanCycles(m, withInput);
    finish(m);
}

// A line pulled again and again with nothing sent: "onDisconnect" each time,
// and never an "onPending", which would report input that never came.
void quietPulls()
{
    const int pulls = 100;
    Cycles lines;
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"", m);
    for (int pull = 1; pull <= pulls; ++pull)
        lines.run(m, pull);
    finish(m);
    const Transcript t = m.transcript();
    expect(t.count(Printed::disconnect) == std::size_t(pulls) && t.count(Printed::pending) == 0,
           "one \"onDisconnect\" per pull and no \"onPending\" (" +
               std::to_string(t.count(Printed::disconnect)) + " and " +
               std::to_string(t.count(Printed::pending)) + ")",
           m);
    expectWellFormed(m);
    expectCleanCycles(m);
}

// The program's pipe or terminal is full, and it waits to write: what waits
// there has stopped growing. (A full pipe holds less than its capacity, since
// no line is split across its pages.)
void fills(Recording &m, const std::string &what, std::size_t least)
{
    std::size_t before = 0;
    auto full = [&] {
        const std::size_t now = m.unread();
        const bool still = now == before && now >= least;
        before = now;
        return still;
    };
    expect(eventually(full, seconds(20), milliseconds(100)),
           "the unread \"onPending\" lines to fill the " + what, m);
}

// Output that a reader stops taking. A pull must let the device go all the
// same, and the program idle, with nothing attached, until the reader takes
// lines again; then they come whole and in order: those that were waiting,
// "onDisconnect", then "connected" for the line plugged meanwhile. Nothing
// piles up in memory while output waits.
void stalledOutput()
{
    const std::string stopKey = "\x13", startKey = "\x11"; // Ctrl-S, Ctrl-Q
    // Ways of stalling, each with the way to resume.
    auto pipeStall = [&](Recording &m, VirtualLine &line) {
        m.pause();
        line.send();
        fills(m, "pipe", m.capacity() / 2);
    };
    // Nobody reads the terminal: a non-blocking write then takes part of a
    // line, and the rest must follow, once, where it left off.
    auto terminalUnread = [&](Recording &m, VirtualLine &line) {
        m.pause();
        line.send();
        fills(m, "terminal", 1024);
    };
    auto pipeStallTakenBack = [&](Recording &m, VirtualLine &line) {
        pipeStall(m, line);
        line.takeBack();
    };
    auto pipeResume = [](Recording &m) { m.resume(); };
    auto terminalStall = [&](Recording &m, VirtualLine &line) {
        m.type(stopKey);
        line.send();
    };
    auto terminalResume = [&](Recording &m) { m.type(startKey); };
    struct Stall {
        const char *what;
        Child::Output output;
        bool nonBlocking;
        std::function<void(Recording &, VirtualLine &)> stall;
        std::function<void(Recording &)> resume;
    };
    const Child::Output pipes = Child::Output::pipes, terminal = Child::Output::terminal;
    const Stall stalls[] = {
        {"a pipe nobody reads, with a byte waiting", pipes, false, pipeStall, pipeResume},
        {"a pipe nobody reads, the byte taken back", pipes, false, pipeStallTakenBack, pipeResume},
        {"a terminal paused with Ctrl-S, with a byte waiting", terminal, false, terminalStall,
         terminalResume},
        {"a non-blocking pipe nobody reads, with a byte waiting", pipes, true, pipeStall,
         pipeResume},
        {"a non-blocking terminal paused with Ctrl-S, with a byte waiting", terminal, true,
         terminalStall, terminalResume},
        {"a non-blocking terminal nobody reads, with a byte waiting", terminal, true,
         terminalUnread, pipeResume},
    };
    for (const Stall &s : stalls) {
        const std::string with = std::string(" (") + s.what + ")";
        VirtualLine line;
        line.plug();
        Recording::Options o = options();
        o.output = s.output;
        o.errorsApart = true;
        o.nonBlocking = s.nonBlocking;
        Recording m(program, o);
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        s.stall(m, line);
        // Memory, while the byte waits and output is stalled: the program
        // must wait to write, not keep lines for later. (Measured from a
        // moment in, once what runs in the stall has run once: an emulator
        // or valgrind grows as it meets code for the first time. A
        // sanitizer's runtime grows with every pass of the main loop, as
        // much as lines kept would, so there it is not asked.)
        // And the CPU: a thread that waits to write must sleep, not poll;
        // and main, whose watch of the line a byte waiting there must not
        // wake again and again.
        std::this_thread::sleep_for(milliseconds(300));
        const long rss = residentKiB(m.pid());
        const std::vector<double> shares =
            coreShares(m.pid(), {otherThreadsTicks, mainThreadTicks}, milliseconds(1500));
        const double waiting = shares[0], watching = shares[1];
        const long grown = residentKiB(m.pid()) - rss;
        expect(sanitized || (rss > 0 && grown < 1024),
               "nothing to pile up in memory while output is stalled (it grew " +
                   std::to_string(grown) + " KiB)" + with,
               m);
        expect(waiting < 0.2,
               "the threads but main to sleep while output is stalled (they used " +
                   percent(waiting) + " of a core)" + with,
               m);
        expect(watching < 0.2,
               "main's thread asleep while attached (it used " + percent(watching) + " of a core)" +
                   with,
               m);
        const std::size_t seen = m.transcript().events.size();
        const std::string old = line.slave();
        line.pull();
        const auto pulled = Clock::now();
        expect(eventually([&] { return released(m.pid(), old); }),
               "the line's descriptor closed at the pull, with output stalled" + with, m);
        // Long enough for whole attempts; the new line is attached once
        // output moves again, after the lines that wait.
        line.plug();
        std::this_thread::sleep_until(pulled + seconds(1));
        const double share = coreShare(m.pid(), cpuTicks, seconds(2));
        expect(share < 0.2,
               "the program idle, with nothing attached, while output stays stalled (it used " +
                   percent(share) + " of a core)" + with,
               m);
        expect(m.transcript().events.size() == seen, "output to stay stalled until resumed" + with,
               m);
        s.resume(m);
        expect(m.waitCount(Printed::connected, 2),
               "\"connected\" for the line plugged while output was stalled" + with, m);
        expect(eventually([&] { return holding(m, line.slave()) == heldTwice; }),
               "the new line held by two descriptors" + with, m);
        expectWellFormed(m);
        const Transcript t = m.transcript();
        expect(t.count(Printed::pending) > 0 && t.count(Printed::disconnect) == 1,
               "the \"onPending\" lines that waited, then one \"onDisconnect\"" + with, m);
        expectCleanCycles(m, {1});
        finish(m);
    }
}

// Whether the program holds the line by two descriptors, the library's
// among them once it has set the line up: the library opens it
// non-blocking and makes the descriptor blocking once it is a terminal,
// which a line pulled in between is not (the attach then fails, as with no
// device).
bool setUp(const Recording &m, const VirtualLine &line)
{
    if (holding(m, line.slave()) != heldTwice)
        return false;
    const std::string dir = "/proc/" + std::to_string(m.pid()) + "/fd";
    for (const auto &fd : std::filesystem::directory_iterator(dir)) {
        if (fileOf(m.pid(), std::stoi(fd.path().filename())) != line.slave())
            continue;
        std::ifstream info("/proc/" + std::to_string(m.pid()) + "/fdinfo/" +
                           fd.path().filename().string());
        for (std::string key, value; info >> key >> value;)
            if (key == "flags:" && !(std::stol(value, nullptr, 8) & O_NONBLOCK))
                return true;
    }
    return false;
}

// Output stalled before an attach, on a terminal paused with Ctrl-S: the
// attach goes on, and a pull once the library has set the line up is let
// go at once, however long "connected" waits to be written. Once output
// moves, "connected" comes, then "onDisconnect".
void stalledAtAttach()
{
    const std::string stopKey = "\x13", startKey = "\x11"; // Ctrl-S, Ctrl-Q
    Recording::Options o = options();
    o.output = Child::Output::terminal;
    o.errorsApart = true;
    Recording m(program, o);
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    m.type(stopKey);
    VirtualLine line;
    line.plug();
    expect(eventually([&] { return setUp(m, line); }),
           "the line attached and set up while output is stalled", m);
    const std::string old = line.slave();
    line.pull();
    expect(eventually([&] { return released(m.pid(), old); }),
           "the line let go at its pull, output stalled before its \"connected\"", m);
    expect(m.transcript().events.size() == 1, "nothing but the banner while output is stalled", m);
    m.type(startKey);
    expect(m.waitCount(Printed::disconnect, 1),
           "\"connected\", then \"onDisconnect\", once output moves", m);
    expectWellFormed(m);
    expectCleanCycles(m);
    finish(m);
}

// Output that is gone for good: the program says so once on standard error
// and ends with status 1, letting the device go, so that a service manager
// can start it again.
void outputGone()
{
    struct Gone {
        const char *what;
        Child::Output output;
        const char *said;
    };
    const Gone ways[] = {
        {"a pipe whose reader has gone, SIGPIPE ignored as systemd has it", Child::Output::pipes,
         "quenmoor-demo: cannot write to standard output: Broken pipe\n"},
        {"a terminal that hung up", Child::Output::terminal,
         "quenmoor-demo: cannot write to standard output: Input/output error\n"},
    };
    for (const Gone &g : ways) {
        const std::string with = std::string(" (") + g.what + ")";
        VirtualLine line;
        line.plug();
        Recording::Options o = options();
        o.output = g.output;
        o.errorsApart = true;
        o.ignored = {SIGPIPE};
        Recording m(program, o);
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        m.closeOutput();
        line.send(); // something to write
        const int status = m.wait(seconds(20));
        expect(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1,
               "the program to end with status 1" + with, m);
        expect(programErrors(m) == g.said, "one line on standard error: " + std::string(g.said), m);
    }
}

// The settings of a terminal, for comparing.
std::string lineSettings(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        throwSystemError("tcgetattr");
    return std::string(reinterpret_cast<const char *>(&t), sizeof t);
}

// A descriptor of the line's own, non-blocking, to read or set its settings
// by beside the program.
int openPeek(const VirtualLine &line)
{
    const int fd = ::open(line.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throwSystemError("cannot open " + line.slave());
    return fd;
}

// Holds a line as tio and picocom do, with the advisory lock (unless not
// `locks`), and settings of its own that the library would change (no HUPCL,
// no IGNBRK).
class LockHolder
{
public:
    explicit LockHolder(const std::string &slave, bool locks = true)
        : fd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        termios t{};
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            throwSystemError("cannot open " + slave);
        cfmakeraw(&t);
        t.c_cflag &= ~tcflag_t(HUPCL);
        if (tcsetattr(fd, TCSANOW, &t) != 0 || (locks && flock(fd, LOCK_EX | LOCK_NB) != 0))
            throwSystemError("cannot set up and lock " + slave);
        settings = lineSettings(fd);
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() { ::close(fd); }
    bool unchanged() const { return lineSettings(fd) == settings; }

private:
    int fd;
    std::string settings;
};

// The program's attempts at the device, as the preload counts them: a byte
// for each of its own opens of /dev/ttyUSB0, once the open has returned.
struct Attempts {
    const std::string path = "/dev/quenmoor-attempts";
    Attempts()
    {
        const int made = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
        if (made < 0 || fchmod(made, 0666) != 0) // the program may be another user's
            throwSystemError("cannot make " + path);
        ::close(made);
    }
    std::size_t made() const
    {
        struct stat st = {};
        return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
    }
    bool reach(std::size_t n) const
    {
        return eventually([&] { return made() >= n; });
    }
};

// A device that is there but refused (no right to it, another program holding
// it exclusively, or holding its lock) is said on standard error: once the
// refusal has lasted four attempts (a new node is root's alone for a moment,
// until udev gives it to the dialout group), and again only when the reason
// changes, or once the device has been attached or has gone; standard output
// and the retry are as with no device. The program runs with no
// capabilities, as a user's program does, even where the tests run as root.
void refusedIsSaid()
{
    const std::string denied = deniedRefusal + "\n";
    const std::string busy = "quenmoor-demo: /dev/ttyUSB0: Device or resource busy; another "
                             "program has it open exclusively\n";
    const std::string locked = "quenmoor-demo: /dev/ttyUSB0: locked by another program\n";
    const Attempts attempts;
    Recording::Options o = preloaded(options(), {"QUENMOOR_TEST_COUNT_OPENS=" + attempts.path});
    o.noCapabilities = true;
    Recording m(program, o);
    expect(m.waitCount(Printed::banner, 1), "the banner", m);

    struct Refusal {
        const char *what;
        // Refuses the line's device; returns what lifts the refusal.
        std::function<std::function<void()>(const std::string &slave)> refuse;
        const std::string &said;
        bool goesRefused; // the device goes while refused, instead of being let in
    };
    auto noRight = [](const std::string &slave) -> std::function<void()> {
        if (chmod(slave.c_str(), 0) != 0)
            throwSystemError("cannot chmod " + slave);
        return [slave] {
            if (chmod(slave.c_str(), 0620) != 0)
                throwSystemError("cannot chmod " + slave);
        };
    };
    auto exclusive = [](const std::string &slave) -> std::function<void()> {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0)
            throwSystemError("cannot hold " + slave + " exclusively");
        return [fd] {
            // The pseudo-terminal lives on with its master, and so would the
            // flag.
            ioctl(fd, TIOCNXCL);
            ::close(fd);
        };
    };
    // The holder's settings must be as it left them when it lets go.
    auto lockedByAnother = [&](const std::string &slave) -> std::function<void()> {
        auto holder = std::make_shared<LockHolder>(slave);
        return [holder, &m]() mutable {
            expect(holder->unchanged(), "the line's settings unchanged under its holder", m);
            holder.reset(); // lets go
        };
    };
    // Each row plugs its line and refuses it just after an attempt, a
    // second before the next, and counts four attempts at it, the last of
    // which says it. (Three, as udev may leave a new node, are
    // refusalAttempts'.)
    const Refusal refusals[] = {
        {"no right to the device (mode 000)", noRight, denied, false},
        {"no right to the device again, after an attach; then it goes", noRight, denied, true},
        {"no right to the device again, after it went", noRight, denied, false},
        {"another program holding it exclusively (TIOCEXCL)", exclusive, busy, false},
        {"another program holding its lock, as tio does", lockedByAnother, locked, false},
    };
    std::string said;
    std::size_t attaches = 0;
    for (const Refusal &r : refusals) {
        const std::string with = std::string(" (") + r.what + ")";
        const std::size_t from = attempts.made();
        expect(attempts.reach(from + 1), "an attempt" + with, m);
        VirtualLine line;
        line.plug();
        const std::function<void()> lift = r.refuse(line.slave());
        expect(attempts.reach(from + 5), "four attempts at the refused line" + with, m);
        said += r.said;
        expect(eventually([&] { return programErrors(m) == said; }),
               "standard error to say it: " + r.said + with, m);
        expect(attempts.reach(from + 6) && programErrors(m) == said,
               "standard error to have said it once, an attempt later" + with, m);
        expect(m.transcript().count(Printed::connected) == attaches,
               "no \"connected\" while refused" + with, m);
        // A sample may catch an attempt in the middle, so wait for none.
        expect(eventually([&] { return holding(m, line.slave()) == 0; }),
               "the refused line not held" + with, m);
        if (r.goesRefused) {
            line.pull(); // and the refusal with it
            const std::size_t gone = attempts.made();
            expect(attempts.reach(gone + 1), "an attempt that finds no line" + with, m);
            continue;
        }
        lift();
        expect(m.waitCount(Printed::connected, ++attaches),
               "\"connected\" once the refusal is lifted" + with, m);
        line.pull();
        expect(m.waitCount(Printed::disconnect, attaches), "\"onDisconnect\"" + with, m);
    }
    expectWellFormed(m);
    expectCleanCycles(m);
    finish(m, said);
}

// A refusal lasts attempts, counted, not seconds: lifted after the third, as
// udev may leave a new node root's for over a second, it says nothing; and a
// reason said is not said again when another came between for one attempt,
// too short to be said itself. Each line is refused before the program's
// first attempt at it. No capabilities, for mode 000.
void refusalAttempts()
{
    const std::string locked = "quenmoor-demo: /dev/ttyUSB0: locked by another program\n";
    auto setMode = [](const VirtualLine &line, mode_t mode) {
        if (chmod(line.slave().c_str(), mode) != 0)
            throwSystemError("cannot chmod " + line.slave());
    };
    const Attempts attempts;
    VirtualLine line, another;
    line.plug();
    setMode(line, 0);
    Recording::Options o = preloaded(options(), {"QUENMOOR_TEST_COUNT_OPENS=" + attempts.path});
    o.noCapabilities = true;
    Recording m(program, o);
    expect(m.waitCount(Printed::banner, 1), "the banner", m);

    std::string with = " (no right to it for three attempts, as before udev has set it)";
    expect(attempts.reach(3), "three refused attempts" + with, m);
    setMode(line, 0620);
    expect(m.waitCount(Printed::connected, 1), "\"connected\" at the fourth" + with, m);
    expect(programErrors(m).empty(), "nothing on standard error" + with, m);

    with = " (locked by another program; no right to it for one attempt; locked for four more)";
    another.plug(); // the node is another line's; the program's stays till pulled
    auto holder = std::make_unique<LockHolder>(another.slave());
    line.pull();
    expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\"" + with, m);
    expect(eventually([&] { return programErrors(m) == locked; }),
           "standard error to say it: " + locked + with, m);
    const std::size_t told = attempts.made();
    setMode(another, 0);
    expect(attempts.reach(told + 1), "an attempt with no right to it" + with, m);
    setMode(another, 0620);
    // The fifth after it opens once the fourth has had its say.
    expect(attempts.reach(told + 6), "four locked attempts more, and the next" + with, m);
    expect(programErrors(m) == locked, "standard error to have said it once, and no more" + with,
           m);
    holder.reset();
    expect(m.waitCount(Printed::connected, 2), "\"connected\" once the lock is let go" + with, m);
    another.pull();
    expect(m.waitCount(Printed::disconnect, 2), "\"onDisconnect\"" + with, m);
    expectWellFormed(m);
    expectCleanCycles(m);
    finish(m, locked);
}

// Standard error stalled when a refusal is due: a non-blocking terminal,
// where standard error goes with standard output, paused with Ctrl-S. The
// refusal waits, comes once the terminal moves again, and a later refusal
// comes too: nothing of the stall silences what follows. Lines of the
// program's only, in order, whole; under valgrind, memcheck's own lines
// (==PID==) share the terminal, and its summary is asked of them. The line
// is refused before the program starts; attempts are counted through the
// preload.
void stalledErrors()
{
    const std::string stopKey = "\x13", startKey = "\x11"; // Ctrl-S, Ctrl-Q
    const std::string denied = deniedRefusal;
    const std::string locked = "quenmoor-demo: /dev/ttyUSB0: locked by another program";
    const Attempts attempts;
    VirtualLine line;
    line.plug();
    if (chmod(line.slave().c_str(), 0) != 0)
        throwSystemError("cannot chmod " + line.slave());
    Recording::Options o = preloaded(options(), {"QUENMOOR_TEST_COUNT_OPENS=" + attempts.path});
    o.output = Child::Output::terminal;
    o.errorsApart = false;
    o.nonBlocking = true; // the terminal's one open file: standard error's as well
    o.noCapabilities = true;
    Recording m(program, o);
    // What came, but memcheck's lines: the program's texts, and the others'
    // words (a sanitizer's report among them).
    auto came = [&] {
        std::vector<std::string> lines;
        for (const Event &e : m.transcript().events)
            if (e.what != Printed::other)
                lines.push_back(text(e.what));
            else if (wrapper.empty() || e.raw.rfind("==", 0) != 0)
                lines.push_back(e.raw);
        return lines;
    };
    auto cameAll = [&](const std::vector<std::string> &lines) {
        return eventually([&] { return came() == lines; });
    };
    std::vector<std::string> expected = {text(Printed::banner)};
    expect(cameAll(expected), "the banner", m);
    m.type(stopKey);
    // The refusal is due at the fourth attempt.
    expect(attempts.reach(5), "five refused attempts", m);
    expect(came() == expected, "nothing while the terminal is paused", m);
    m.type(startKey);
    expected.push_back(denied);
    expect(cameAll(expected), "the refusal once the terminal moves again: " + denied, m);
    // Locked, then let in: refused all the while.
    auto holder = std::make_unique<LockHolder>(line.slave());
    if (chmod(line.slave().c_str(), 0620) != 0)
        throwSystemError("cannot chmod " + line.slave());
    expected.push_back(locked);
    expect(cameAll(expected), "the later refusal: " + locked, m);
    holder.reset();
    expected.push_back(text(Printed::connected));
    expect(cameAll(expected), "\"connected\" once the lock is let go", m);
    line.pull();
    expected.push_back(text(Printed::disconnect));
    expect(cameAll(expected), "\"onDisconnect\"", m);
    expect(m.running(), "the program still running at the end", m);
    const int status = m.stop(SIGTERM);
    expect(endedBy(status, SIGTERM), "the program to end on SIGTERM; " + howItEnded(status), m);
    std::string memcheck;
    for (const Event &e : m.transcript().events)
        memcheck += e.raw + "\n";
    const bool clean = wrapper.empty() || memcheckClean(memcheck);
    expect(came() == expected && clean,
           wrapper.empty() ? "nothing more" : "nothing more, and memcheck to report no errors", m);
}

// Standard error a pipe that is full and that nobody reads, as a reader
// that stopped long ago leaves it: main never waits for it. A refusal due
// meanwhile is owed, the line attached once it is freed all the same, and
// the refusal said, whole, once standard error is read; with standard
// output gone, the program puts the line back and ends with status 1 at
// once. No capabilities, for mode 000.
void errorsFull()
{
    const std::string denied = deniedRefusal + "\n";
    {
        const std::string with = " (a refusal due while standard error is full and unread)";
        const Attempts attempts;
        VirtualLine line;
        line.plug();
        if (chmod(line.slave().c_str(), 0) != 0)
            throwSystemError("cannot chmod " + line.slave());
        Recording::Options o = preloaded(options(), {"QUENMOOR_TEST_COUNT_OPENS=" + attempts.path});
        o.noCapabilities = true;
        o.errorsFull = true;
        Recording m(program, o);
        expect(m.waitCount(Printed::banner, 1), "the banner" + with, m);
        expect(attempts.reach(6), "six refused attempts, the fourth of which says why" + with, m);
        if (chmod(line.slave().c_str(), 0620) != 0)
            throwSystemError("cannot chmod " + line.slave());
        expect(m.waitCount(Printed::connected, 1),
               "\"connected\" once the line is freed, standard error still full" + with, m);
        expectHeld(m, line, with);
        m.readErrors();
        expect(eventually([&] { return programErrors(m) == denied; }),
               "the refusal, whole, once standard error is read: " + denied + with, m);
        pullAndFinish(m, line, 1, with, denied);
    }
    const std::string with = " (standard output gone, standard error full and unread)";
    VirtualLine line;
    line.plug();
    const int peek = openPeek(line);
    const std::string before = lineSettings(peek);
    Recording::Options o = options();
    o.errorsFull = true;
    o.ignored = {SIGPIPE};
    Recording m(program, o);
    expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
    m.closeOutput();
    line.send(); // something to write
    const int status = m.wait(seconds(5));
    const bool same = lineSettings(peek) == before;
    ::close(peek);
    expect(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1,
           "the program to end with status 1 at once; " + howItEnded(status) + with, m);
    expect(same, "the line's settings put back" + with, m);
}

// A pids cgroup of the program's own, which can deny it new threads: made
// under the driver's own cgroup and nowhere else, in cgroup v1's pids
// hierarchy, or in v2's where the driver's cgroup hands that controller down.
// A keeper removes it however the case ends. Making one needs root.
class ThreadLimit
{
public:
    explicit ThreadLimit(pid_t pid) : pid(pid), own(ownCgroup())
    {
        dir = own + "/quenmoor-e2e-XXXXXX";
        if (!mkdtemp(dir.data()))
            throw Skip("cannot make a pids cgroup in " + own + ": " + std::strerror(errno) +
                       asRoot);
        keep();
        if (!write(dir + "/cgroup.procs", std::to_string(pid)))
            throw Skip("cannot put the program in a pids cgroup at " + dir + ": " +
                       std::strerror(errno) + asRoot);
    }
    ThreadLimit(const ThreadLimit &) = delete;
    ThreadLimit &operator=(const ThreadLimit &) = delete;
    ~ThreadLimit()
    {
        write(own + "/cgroup.procs", std::to_string(pid)); // back; fails once it has ended
        rmdir(dir.c_str());
        ::close(keeper); // which ends the keeper
    }

    // Room for `more` threads than the program has now; fewer than none
    // leaves it those it has, and room for none once some have ended.
    void limit(long more)
    {
        const long now = std::stol(read(dir + "/pids.current"));
        if (!write(dir + "/pids.max", std::to_string(std::max(1L, now + more))))
            throw std::runtime_error("cannot limit " + dir + ": " + std::strerror(errno));
    }
    void lift()
    {
        if (!write(dir + "/pids.max", "max"))
            throw std::runtime_error("cannot lift the limit on " + dir + ": " +
                                     std::strerror(errno));
    }

private:
    static constexpr const char *asRoot = " (this needs root: run the tests that do as root, "
                                          "with sudo ctest --test-dir build -L root)";

    // The driver's own cgroup of the pids controller, from /proc/self/cgroup
    // (lines of ID:CONTROLLERS:PATH).
    static std::string ownCgroup()
    {
        std::ifstream in("/proc/self/cgroup");
        std::string v1, v2;
        for (std::string line; std::getline(in, line);) {
            const std::size_t a = line.find(':'), b = line.find(':', a + 1);
            if (b == std::string::npos)
                continue;
            const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            const std::string path = line.substr(b + 1) == "/" ? "" : line.substr(b + 1);
            if (line.compare(0, b + 1, "0::") == 0)
                v2 = "/sys/fs/cgroup" + path;
            else if (controllers.find(",pids,") != std::string::npos)
                v1 = "/sys/fs/cgroup/pids" + path;
        }
        if (!v1.empty() && access((v1 + "/cgroup.procs").c_str(), F_OK) == 0)
            return v1;
        if (!v2.empty() && access((v2 + "/cgroup.procs").c_str(), F_OK) == 0) {
            if (read(v2 + "/cgroup.subtree_control", true).find("pids") == std::string::npos)
                throw Skip("the driver's cgroup, " + v2 +
                           ", does not hand the pids controller down to cgroups under it (run "
                           "the tests in one that does, for instance under systemd-run --scope "
                           "-p Delegate=pids)");
            return v2;
        }
        throw Skip("no pids cgroup controller to deny the program threads with (mount "
                   "cgroup2 with pids enabled, or cgroup v1's pids)");
    }

    // The keeper: a process two forks away, so that it is neither the
    // driver's child nor in its process group, which CTest's timeout ends.
    // Once the driver's end of its pipe closes, whatever ended the driver, it
    // removes the cgroup, ending what is left in it. Only system calls after
    // the fork: the driver has threads.
    void keep()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throwSystemError("pipe");
        const std::string procs = dir + "/cgroup.procs";
        const pid_t first = fork();
        if (first < 0)
            throwSystemError("fork");
        if (first == 0) {
            setsid();
            if (fork() != 0)
                _exit(0);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 1024; ++fd)
                if (fd != ends[0] && fd != null)
                    ::close(fd);
            for (int fd : {0, 1, 2})
                dup2(null, fd);
            char byte;
            while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (int tries = 0; tries < 300 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++tries) {
                char listed[4096];
                const int fd = ::open(procs.c_str(), O_RDONLY);
                const ssize_t n = fd < 0 ? 0 : ::read(fd, listed, sizeof listed);
                for (ssize_t i = 0, id = 0; i < n; ++i) {
                    if (listed[i] >= '0' && listed[i] <= '9') {
                        id = id * 10 + (listed[i] - '0');
                    } else {
                        if (id > 0)
                            kill(pid_t(id), SIGKILL);
                        id = 0;
                    }
                }
                ::close(fd);
                const timespec pause{0, 100000000};
                nanosleep(&pause, nullptr);
            }
            _exit(0);
        }
        ::close(ends[0]);
        keeper = ends[1];
        waitpid(first, nullptr, 0);
    }

    static std::string read(const std::string &path, bool whole = false)
    {
        std::ifstream in(path);
        std::string text;
        if (whole)
            std::getline(in, text);
        else
            in >> text;
        return text;
    }
    static bool write(const std::string &path, const std::string &text)
    {
        std::ofstream out(path);
        out << text << std::flush;
        return bool(out);
    }

    pid_t pid;
    std::string own, dir;
    int keeper = -1;
};

// An attach that no thread can be had for, at the first plug, is a failed
// attach: the device is let go, standard error says why once, the program
// idles, and it attaches once threads can be had. The thread serves the
// whole run, and the process that asks about sessions too: at a limit that
// leaves room for none, a hang-up is let go and the line plugged again
// attached all the same, with nothing said.
void starvedThreads()
{
    const std::string said = "quenmoor-demo: /dev/ttyUSB0: no thread can be started to watch it "
                             "(is a limit on processes or threads reached?)\n";
    {
        const std::string with = " (no thread to be had at the first plug)";
        VirtualLine line;
        Recording m(program, options());
        expect(m.waitCount(Printed::banner, 1), "the banner", m);
        ThreadLimit limit(m.pid());
        limit.limit(0);
        line.plug();
        expectRefusedIdle(m, line, said, 0, with);
        limit.lift();
        expect(m.waitCount(Printed::connected, 1), "\"connected\" once threads can be had" + with,
               m);
        pullAndFinish(m, line, 1, with, said);
    }
    const std::string with = " (no thread or process to be had once attached)";
    VirtualLine first, line;
    first.plug();
    Recording m(program, options());
    expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
    ThreadLimit limit(m.pid());
    limit.limit(-1); // fewer than it has
    const std::string old = first.slave();
    line.plug();
    first.hangUp();
    expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\"" + with, m);
    expect(eventually([&] { return released(m.pid(), old); }), "the hung-up line let go" + with, m);
    expect(m.waitCount(Printed::connected, 2), "\"connected\" on the line plugged again" + with, m);
    pullAndFinish(m, line, 2, with);
}

// With the address space limited, no thread's stack can be mapped: the
// refusal names memory as the limit, and the program attaches once it is
// lifted. (qemu-user does not limit a program's address space, nor can a
// sanitizer's runtime or valgrind run under such a limit.)
void starvedMemory()
{
    const std::string said = "quenmoor-demo: /dev/ttyUSB0: no thread can be started to watch it "
                             "(is a limit on memory reached?)\n";
    Recording m(program, options());
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    rlimit was{}, stack{};
    if (prlimit(m.pid(), RLIMIT_AS, nullptr, &was) != 0 ||
        prlimit(m.pid(), RLIMIT_STACK, nullptr, &stack) != 0)
        throwSystemError("cannot read the program's limits");
    // Room for less than half a thread's stack: glibc's is the stack limit,
    // or 8 MiB where there is none.
    const rlim_t room = std::min<rlim_t>(stack.rlim_cur, rlim_t(8) << 20) / 2;
    const rlimit tight{rlim_t(virtualKiB(m.pid())) * 1024 + room, was.rlim_max};
    if (prlimit(m.pid(), RLIMIT_AS, &tight, nullptr) != 0)
        throwSystemError("cannot limit the program's address space");
    VirtualLine line;
    line.plug();
    expectRefusedIdle(m, line, said, 0, " (the address space limited)");
    if (prlimit(m.pid(), RLIMIT_AS, &was, nullptr) != 0)
        throwSystemError("cannot lift the limit on the program's address space");
    expect(m.waitCount(Printed::connected, 1), "\"connected\" once the limit is lifted", m);
    pullAndFinish(m, line, 1, " (the address space limit lifted)", said);
}

// A signal that a person sends still ends the program, however it was
// started, as it would any program; one ignored at the start is ignored.
void signalEnds()
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        VirtualLine line;
        line.plug();
        Recording m(program, options());
        std::string with = std::string(" on ") + strsignal(sig);
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        endsQuietly(m, sig, with);
    }
    // Started under nohup, SIGHUP ignored, it is ignored still: of SIGHUP
    // and SIGTERM sent together, SIGTERM ends it (SIGHUP would come first).
    const std::string with = " (SIGHUP ignored at the start, as nohup leaves it)";
    VirtualLine line;
    line.plug();
    Recording::Options o = options();
    o.ignored = {SIGHUP};
    Recording m(program, o);
    expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
    kill(m.pid(), SIGHUP);
    endsQuietly(m, SIGTERM, " on SIGTERM after SIGHUP" + with);
}

// With no pseudo-terminal to be had (a service whose /dev lacks /dev/ptmx),
// a session leader with no controlling terminal cannot keep the device from
// becoming its controlling terminal. It says so, once, on standard error, and
// goes on until the pull ends it. Started from a shell, or as a session
// leader that has a terminal already (as script(1) starts it), the device can
// never be its terminal, so it says nothing, and a pull is only a pull.
void noTerminalOfItsOwn()
{
    const std::string said = "quenmoor-demo: no pseudo-terminal of its own (No such file or "
                             "directory): a cable pull will end it with SIGHUP\n";
    const std::string how = " (no /dev/ptmx)";
    VirtualLine line;
    line.plug(); // the harness takes its lines while /dev/ptmx is there
    // Moved away as the program starts, once the harness has the terminal it
    // may start it on.
    Recording::Options o = options();
    o.wrapper.insert(o.wrapper.begin(),
                     {"sh", "-c", "mv /dev/ptmx /dev/ptmx.away && exec \"$@\"", "sh"});
    Recording m(program, o);
    const bool attached = m.waitCount(Printed::connected, 1);
    if (rename("/dev/ptmx.away", "/dev/ptmx") != 0)
        throw std::runtime_error(std::string("cannot put /dev/ptmx back: ") + std::strerror(errno));
    expect(attached, "\"connected\"" + how, m);
    std::string err = m.errors();
    if (!wrapper.empty()) // memcheck's own lines start with ==PID==
        err.erase(0, std::min(err.find("quenmoor-demo:"), err.size()));
    if (start != Start::setsid && start != Start::detached) {
        expect(err.find("quenmoor-demo:") == std::string::npos, "nothing on standard error" + how,
               m);
        expect(line.foreground() != groupOf(m),
               "the line not to become its controlling terminal" + how, m);
        line.pull();
        expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\" on the pull" + how, m);
        expectWellFormed(m);
        expectCleanCycles(m);
        finish(m);
        return;
    }
    expect(err.compare(0, said.size(), said) == 0 &&
               err.find("quenmoor-demo:", said.size()) == std::string::npos,
           "one line on standard error: " + said.substr(0, said.size() - 1) + how, m);
    expect(line.foreground() == groupOf(m), "the line to be its controlling terminal" + how, m);
    // Its own session's terminal is no other session's: kept past the
    // looks that let another's go.
    idle();
    expect(m.transcript().count(Printed::connected) == 1 &&
               m.transcript().count(Printed::disconnect) == 0,
           "the line kept, its own terminal, until the pull" + how, m);
    line.pull();
    int status = m.wait(seconds(20));
    expect(endedBy(status, SIGHUP),
           "the pull to end it with SIGHUP" + how + "; " + howItEnded(status), m);
    expectWellFormed(m);
}

// Started with standard descriptors closed, as a shell's <&-, >&- and 2>&-
// leave them: the service's pipe and the device must never take their
// numbers (lines written into the pipe, or standard error down the serial
// line). A closed standard input or error is held on /dev/null (where there
// is none, on something else of the program's own); with standard output
// closed, the program says so where it can and ends with status 1.
void closedDescriptors()
{
    const std::string gone =
        "quenmoor-demo: cannot write to standard output: Bad file descriptor\n";
    struct Closed {
        const char *shell;
        std::vector<int> fds;
        bool noNull = false; // no /dev/null to hold them on
    };
    const Closed rows[] = {
        {"<&-", {0}},         {"2>&-", {2}},
        {"<&- 2>&-", {0, 2}}, {"<&- 2>&-, with no /dev/null", {0, 2}, true},
        {"<&- >&-", {0, 1}},  {"<&- >&- 2>&-", {0, 1, 2}},
        {">&-", {1}},
    };
    // The case's /dev is its own, so its null (a bind of the host's) may go
    // for a while: kept at another name, unmounted, and its node removed.
    const std::string null = "/dev/null", kept = "/dev/null.kept";
    auto bind = [](const std::string &from, const std::string &to) {
        const int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 || ::close(fd) != 0 ||
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr))
            throwSystemError("cannot bind " + from + " at " + to);
    };
    auto unbind = [](const std::string &path) {
        if (umount2(path.c_str(), MNT_DETACH) != 0 || unlink(path.c_str()) != 0)
            throwSystemError("cannot take " + path + " away");
    };
    for (const Closed &r : rows) {
        const std::string with = std::string(" (started with ") + r.shell + ")";
        auto closed = [&](int fd) {
            return std::find(r.fds.begin(), r.fds.end(), fd) != r.fds.end();
        };
        VirtualLine line;
        line.plug();
        Recording::Options o = options();
        o.closed = r.fds;
        if (r.noNull) {
            bind(null, kept);
            unbind(null);
        }
        Recording m(program, o);
        if (r.noNull) {
            const bool started = m.waitCount(Printed::banner, 1);
            bind(kept, null);
            unbind(kept);
            expect(started, "the banner" + with, m);
        }
        if (closed(1)) {
            const int status = m.wait(seconds(20));
            expect(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1,
                   "the program to end with status 1" + with, m);
            expect(m.errors() == (closed(2) ? "" : gone),
                   (closed(2) ? std::string("nothing on standard error")
                              : "one line on standard error: " + gone) +
                       with,
                   m);
            continue;
        }
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        const std::string holder = r.noNull ? "anon_inode:[eventfd]" : null;
        for (int fd : r.fds)
            expect(fileOf(m.pid(), fd) == holder,
                   "descriptor " + std::to_string(fd) + " held on " + holder +
                       ", not the service's pipe or the device (it is " + fileOf(m.pid(), fd) +
                       ")" + with,
                   m);
        pullAndFinish(m, line, 1, with);
    }
}

// A shared line: serial programs (tio, picocom) take an advisory lock on the
// device and refuse a device another has locked. The program takes it too,
// holds it while attached, and waits for a line another program holds:
// another instance of itself, or tio, started before or after it.
void sharesLine()
{
    const std::string locked = "quenmoor-demo: /dev/ttyUSB0: locked by another program\n";
    const std::string tioPath = onPath("tio");
    if (tioPath.empty())
        throw Skip("tio is not installed (tools/install-deps --tests installs it)");
    // tio on the line, its output on a terminal of its own (tio writes
    // nothing into a pipe until it ends), each line kept as it is.
    auto startTio = [&] {
        Recording::Options o;
        o.args = {"--color", "none", devicePath};
        o.output = Child::Output::terminal;
        o.classify = [](const std::string &) { return Printed::other; };
        return std::make_unique<Recording>(tioPath, o);
    };
    auto tioSaid = [](const Recording &tio, const std::string &words) {
        for (const Event &e : tio.transcript().events)
            if (e.raw.find(words) != std::string::npos)
                return true;
        return false;
    };
    auto tioShown = [](const Recording &tio) {
        return [&tio] { return "--- tio printed:\n" + tio.transcript().str(); };
    };

    {
        const std::string with = " (a second instance beside the first)";
        VirtualLine line;
        line.plug();
        Recording first(program, options());
        expect(first.waitCount(Printed::connected, 1), "\"connected\"" + with, first);
        Recording second(program, options());
        // From its banner: a slow start (valgrind on a busy machine) is no
        // part of the three seconds a refusal lasts before it is said.
        expect(second.waitCount(Printed::banner, 1), "the banner" + with, second);
        expect(eventually([&] { return programErrors(second) == locked; }),
               "the second instance to say once: " + locked + with, second);
        std::this_thread::sleep_for(milliseconds(1500));
        expect(programErrors(second) == locked &&
                   second.transcript().count(Printed::connected) == 0,
               "no \"connected\" and no more on standard error" + with, second);
        expectHeld(first, line, with);
        endsQuietly(first, SIGTERM, with);
        expect(second.waitCount(Printed::connected, 1),
               "\"connected\" once the first has let go" + with, second);
        line.pull();
        expect(second.waitCount(Printed::disconnect, 1), "\"onDisconnect\"" + with, second);
        expectWellFormed(second);
        expectCleanCycles(second);
        finish(second, locked);
    }
    {
        const std::string with = " (tio started beside it)";
        VirtualLine line;
        line.plug();
        Recording m(program, options());
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        auto tio = startTio();
        harness::expect(eventually([&] { return tioSaid(*tio, "locked"); }),
                        "tio to be told that the device is locked" + with, tioShown(*tio));
        tio.reset();
        pullAndFinish(m, line, 1, with);
    }
    {
        const std::string with = " (started beside tio)";
        VirtualLine line;
        line.plug();
        const int peek = openPeek(line);
        const std::string before = lineSettings(peek);
        auto tio = startTio();
        // tio says "Connected" before it sets the line up: its settings are
        // the ones it has made once they differ from the line's own.
        harness::expect(
            eventually([&] { return tioSaid(*tio, "Connected") && lineSettings(peek) != before; }),
            "tio to connect and set the line up" + with, tioShown(*tio));
        const std::string settings = lineSettings(peek);
        Recording m(program, options());
        expect(m.waitCount(Printed::banner, 1), "the banner" + with, m);
        expect(eventually([&] { return programErrors(m) == locked; }),
               "standard error to say once: " + locked + with, m);
        std::this_thread::sleep_for(milliseconds(1500));
        const bool unchanged = lineSettings(peek) == settings;
        ::close(peek);
        expect(unchanged, "tio's line settings unchanged" + with, m);
        expect(programErrors(m) == locked && m.transcript().count(Printed::connected) == 0,
               "no \"connected\" and no more on standard error" + with, m);
        tio.reset(); // tio quits
        expect(m.waitCount(Printed::connected, 1), "\"connected\" once tio has quit" + with, m);
        pullAndFinish(m, line, 1, with, locked);
    }
}

// The line the library drives is the one the program locked, however the
// path moves between the program's own open of the device and the library's:
// the preload holds the program there while the case moves it. Each row ends
// with one line held by both descriptors and the other by none (the locked
// one, or the other after a refusal and a retry); a pull of the line it
// drives gives "onDisconnect"; and nothing was sent, so there is no
// "onPending".
void oneLine()
{
    const std::string hold = "/dev/quenmoor-hold", held = hold + ".held";
    struct Move {
        const char *what;
        void (*move)(VirtualLine &locked, VirtualLine &other);
    };
    const Move moves[] = {
        {"the link pointed at another live line",
         [](VirtualLine &, VirtualLine &other) { other.plug(); }},
        {"the node made anew for another line",
         [](VirtualLine &, VirtualLine &other) {
             if (unlink(devicePath) != 0)
                 throwSystemError(std::string("cannot remove ") + devicePath);
             other.plug();
         }},
        {"the line pulled and another plugged",
         [](VirtualLine &locked, VirtualLine &other) {
             locked.pull();
             other.plug();
         }},
    };
    for (const Move &mv : moves) {
        const std::string with = std::string(" (") + mv.what + " between the program's two opens)";
        VirtualLine first, second;
        first.plug();
        const int armed = ::open(hold.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (armed < 0)
            throwSystemError("cannot make " + hold);
        ::close(armed);
        Recording m(program, preloaded(options(), {"QUENMOOR_TEST_HOLD=" + hold}));
        expect(eventually([&] { return access(held.c_str(), F_OK) == 0; }),
               "the program held at its lock by the preload" + with, m);
        const std::string paths[] = {first.slave(), ""};
        mv.move(first, second);
        unlink(held.c_str());
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        // Held by a descriptor, under its name or, once hung up, as deleted.
        auto holds = [&](const std::string &pts) {
            return holding(m, pts) + holding(m, pts + " (deleted)");
        };
        const std::string other = second.slave();
        // One attach, on one line: that line held by both descriptors, the
        // other by none, and nothing said of a hang-up yet.
        std::size_t onFirst = 0, onOther = 0, attaches = 0, hangUps = 0;
        const bool oneHeld = eventually([&] {
            onFirst = holds(paths[0]);
            onOther = holds(other);
            const Transcript t = m.transcript();
            attaches = t.count(Printed::connected);
            hangUps = t.count(Printed::disconnect);
            return attaches == 1 && hangUps == 0 &&
                   ((onFirst == heldTwice && onOther == 0) ||
                    (onOther == heldTwice && onFirst == 0));
        });
        expect(oneHeld,
               "one line held by both descriptors and the other by none, after one "
               "\"connected\" and no \"onDisconnect\" (the first line held by " +
                   std::to_string(onFirst) + ", the other by " + std::to_string(onOther) + ", " +
                   std::to_string(attaches) + " \"connected\", " + std::to_string(hangUps) +
                   " \"onDisconnect\")" + with,
               m);
        VirtualLine &driven = onFirst ? first : second;
        const std::string drivenPath = driven.slave();
        driven.pull();
        expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\" when it is pulled" + with, m);
        expect(eventually([&] { return released(m.pid(), drivenPath); }),
               "the pulled line let go" + with, m);
        if (second.plugged() && &driven != &second) {
            expect(m.waitCount(Printed::connected, 2), "\"connected\" on the other line" + with, m);
            pullAndFinish(m, second, 2, with);
        } else {
            expectWellFormed(m);
            expectCleanCycles(m);
            finish(m);
        }
    }
}

// Where the preload holds the program (preload.cpp): `path`, made, has it
// wait at the next call the case's knob names; `path`.held is there while it
// waits, and removing it lets the program go on.
struct Hold {
    std::string path, held;
    explicit Hold(const std::string &at = "/dev/quenmoor-hold") : path(at), held(at + ".held") {}
    void arm() const
    {
        const int made = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (made < 0)
            throwSystemError("cannot make " + path);
        ::close(made);
    }
    bool holding() const
    {
        return eventually([&] { return access(held.c_str(), F_OK) == 0; });
    }
    void release() const { unlink(held.c_str()); }
};

// Ended by a signal in the middle of an attach, before the line's settings
// are the program's to put back, the program leaves the line as it is: no
// settings of the line let go before it, nor empty ones, are written onto it.
// The line has settings of its own (raw, no HUPCL); the preload holds the
// program where the signal comes.
void signalMidAttach()
{
    struct Moment {
        const char *what;
        bool afterLetGo; // another line attached and let go first
        const char *knob;
    };
    const Moment rows[] = {
        {"at its lock of a line plugged after another was let go", true, "QUENMOOR_TEST_HOLD"},
        {"in its read of the line's settings", false, "QUENMOOR_TEST_HOLD_READ"},
    };
    const Hold hold;
    for (const Moment &r : rows) {
        const std::string with = std::string(" (SIGTERM ") + r.what + ")";
        VirtualLine first, line;
        std::unique_ptr<LockHolder> peek; // the line's own settings, unlocked
        if (r.afterLetGo) {
            first.plug();
        } else {
            line.plug();
            peek = std::make_unique<LockHolder>(line.slave(), false);
            hold.arm();
        }
        Recording m(program, preloaded(options(), {std::string(r.knob) + "=" + hold.path}));
        if (r.afterLetGo) {
            expect(m.waitCount(Printed::connected, 1), "\"connected\" on the first line" + with, m);
            const std::string old = first.slave();
            first.pull();
            expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\"" + with, m);
            expect(eventually([&] { return released(m.pid(), old); }),
                   "the first line let go" + with, m);
            hold.arm();
            line.plug();
            peek = std::make_unique<LockHolder>(line.slave(), false);
        }
        expect(hold.holding(), "the program held by the preload" + with, m);
        endsQuietly(m, SIGTERM, with);
        hold.release();
        expect(peek->unchanged(), "the line's settings as they were" + with, m);
    }
}

// An adapter that drops off the bus as it is opened, every time, between the
// program's own open and the library's: the line went, as with no device, so
// nothing is said however often that comes in a row (a refusal lasting four
// attempts is), and a line that stays is attached. The preload holds the
// program at its lock while the case pulls the line.
void dropsAtOpen()
{
    const Hold hold;
    Recording m(program, preloaded(options(), {"QUENMOOR_TEST_HOLD=" + hold.path}));
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    for (int drop = 1; drop <= 4; ++drop) {
        const std::string at = " (drop " + std::to_string(drop) + ")";
        VirtualLine line;
        hold.arm();
        line.plug();
        expect(hold.holding(), "the program held at its lock by the preload" + at, m);
        line.pull();
        hold.release();
    }
    VirtualLine line;
    line.plug();
    expect(m.waitCount(Printed::connected, 1), "\"connected\" on a line that stays", m);
    expect(programErrors(m).empty(),
           "nothing on standard error after four lines that each went at the attach", m);
    pullAndFinish(m, line, 1, " (the line that stays)");
}

// More descriptors inherited than the library's select() can take (glibc
// ends a program that overruns an fd_set): with room below FD_SETSIZE the
// program attaches all the same; with room for the service but not for the
// device, it says so once as a refusal, or attaches; with no room for the
// service's pipe, two numbers (one left, or none), it says why in one line and
// ends with status 1. Never a signal.
void inheritedDescriptors()
{
    enum Room { plenty, little, none };
    struct Inherited {
        int count;
        Room room;
        bool raised; // the soft limit raised once the program runs, as prlimit --pid may
    };
    const Inherited rows[] = {{1000, plenty, false}, {1016, little, false}, {1017, little, false},
                              {1017, little, true},  {1020, none, false},   {1100, none, false}};
    for (const Inherited &r : rows) {
        const std::string with =
            " (" + std::to_string(r.count) + " descriptors inherited" +
            (r.raised ? ", the soft limit raised to 4096 after the start" : "") + ")";
        VirtualLine line;
        line.plug();
        Recording::Options o = options();
        o.maxFiles = 4096;
        o.inherited = r.count;
        Recording m(program, o);
        if (r.room == plenty) {
            expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
            pullAndFinish(m, line, 1, with);
            continue;
        }
        if (r.room == little) {
            const std::string refused = "quenmoor-demo: /dev/ttyUSB0: Too many open files\n";
            expect(eventually([&] {
                       return m.transcript().count(Printed::connected) == 1 ||
                              programErrors(m) == refused;
                   }),
                   "\"connected\", or standard error to say: " + refused + with, m);
            if (r.raised) {
                // What the program made under the old limit stays; the next
                // numbers are out of the library's reach all the same.
                const rlimit raised{4096, 4096};
                if (prlimit(m.pid(), RLIMIT_NOFILE, &raised, nullptr) != 0)
                    throwSystemError("cannot raise the program's limit on open files");
                idle();
            }
            if (m.transcript().count(Printed::connected) == 1)
                pullAndFinish(m, line, 1, with);
            else
                finish(m, refused);
            continue;
        }
        const std::string said =
            "quenmoor-demo: cannot start the serial service: Too many open files\n";
        const int status = m.wait(seconds(20));
        expect(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1,
               "the program to end with status 1, not a signal" + with, m);
        expect(programErrors(m) == said, "one line on standard error: " + said + with, m);
    }
}

// Ended while a line is attached, by a signal or by output gone for good,
// the program leaves the line's settings as it found them (the library makes
// it raw), and still ends as it would have; with or without a byte waiting.
void linePutBack()
{
    struct Ending {
        const char *what;
        int sig;        // the signal that ends it, or 0 for status 1
        bool closesOut; // output gone for good (SIGPIPE ignored unless it ends it)
    };
    const Ending endings[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGQUIT", SIGQUIT, false},
        {"output gone, SIGPIPE ignored", 0, true},
        {"output gone, SIGPIPE as a shell leaves it", SIGPIPE, true},
    };
    for (const Ending &e : endings) {
        for (bool waiting : {false, true}) {
            if (e.closesOut && !waiting)
                continue; // with nothing to write, output gone is never met
            const std::string with = std::string(" (") + e.what +
                                     (waiting ? ", a byte waiting" : ", nothing waiting") + ")";
            VirtualLine line;
            line.plug();
            const int peek = openPeek(line);
            const std::string before = lineSettings(peek);
            Recording::Options o = options();
            if (e.closesOut && e.sig == 0)
                o.ignored = {SIGPIPE};
            Recording m(program, o);
            expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
            if (waiting) {
                line.send();
                expect(m.waitCount(Printed::pending, 1), "\"onPending\"" + with, m);
            }
            const bool changed = lineSettings(peek) != before;
            int status;
            if (e.closesOut) {
                m.closeOutput();
                status = m.wait(seconds(20));
            } else {
                status = m.stop(e.sig);
            }
            const bool same = lineSettings(peek) == before;
            ::close(peek);
            expect(changed, "the attached line's settings changed by the library" + with, m);
            expect(e.sig ? endedBy(status, e.sig)
                         : status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1,
                   std::string("the program to end ") +
                       (e.sig ? std::string("by ") + strsignal(e.sig) : "with status 1") + with +
                       "; " + howItEnded(status),
                   m);
            expect(same, "the line's settings as they were before the program started" + with, m);
        }
    }
}

// The device is the terminal the program was started from (logged in over a
// USB serial console): attached, it would be raw, and Ctrl-C only more input.
// It is refused, said once, and Ctrl-C typed there ends the program.
void ownTerminal()
{
    const std::string said = "quenmoor-demo: /dev/ttyUSB0: it is the terminal this program was "
                             "started from; start it from another one\n";
    VirtualLine line;
    line.plug();
    Recording::Options o = options();
    o.controllingTerminal = line.slave();
    Recording m(program, o);
    expect(m.waitCount(Printed::banner, 1), "the banner", m);
    expectRefusedIdle(m, line, said, 0, " (the device its own terminal)");
    line.send('\x03'); // Ctrl-C
    const int status = m.wait(seconds(20));
    expect(endedBy(status, SIGINT),
           "Ctrl-C typed on the line to end the program; " + howItEnded(status), m);
}

// The device is another session's controlling terminal: a login over the
// USB serial console, and the program started from another terminal; or
// typed there as `setsid quenmoor-demo` or `setsid -f quenmoor-demo
// </dev/null >>log 2>&1`, a session leader of its own; or as `nohup
// quenmoor-demo &` there, once its user has logged out and in again, its
// session then without a terminal and the line the new login's. The line is
// refused, said once, its settings untouched, and attached once that session
// ends. The login is a session leader holding the line as its terminal, as
// login(1) leaves a shell; the program's streams are pipes.
void sessionTerminal()
{
    const std::string said = "quenmoor-demo: /dev/ttyUSB0: it is another session's terminal (a "
                             "login on it?); it is attached once that session ends\n";
    struct Started {
        const char *what;
        bool sessionLeader;
    };
    const Started rows[] = {
        {"the program in another session, as from another terminal, or nohup's after a new "
         "login",
         false},
        {"the program a session leader, as setsid or setsid -f typed at the login", true},
    };
    for (const Started &r : rows) {
        const std::string with = std::string(" (a login on the line; ") + r.what + ")";
        VirtualLine line;
        line.plug();
        Child::Options l;
        l.args = {"600"};
        l.controllingTerminal = line.slave();
        auto login = std::make_unique<Child>("sleep", l);
        if (!eventually([&] { return line.foreground() == login->pid(); }))
            throw std::runtime_error("the login stand-in did not take the line as its terminal");
        const int peek = openPeek(line);
        const std::string before = lineSettings(peek);
        Recording::Options o = options();
        o.sessionLeader = r.sessionLeader;
        Recording m(program, o);
        expect(m.waitCount(Printed::banner, 1), "the banner" + with, m);
        expectRefusedIdle(m, line, said, 0, with);
        const bool untouched = lineSettings(peek) == before;
        ::close(peek);
        expect(untouched, "the login's line settings untouched" + with, m);
        expect(line.foreground() == login->pid(), "the line still the login's terminal" + with, m);
        login.reset(); // the login ends, and its session with it
        expect(m.waitCount(Printed::connected, 1), "\"connected\" once the login has ended" + with,
               m);
        expect(line.foreground() != groupOf(m),
               "the line not to become the program's controlling terminal" + with, m);
        pullAndFinish(m, line, 1, with, said);
    }
}

// A session that takes the attached line as its terminal: a login started
// on it since the attach, or a getty started again once the line was
// attached after the last one ended. The line is let go within about a
// second, "onDisconnect" said, nothing put back over the settings the
// session set (a speed of its own, among them), the refusal said once as
// the others are, for as long as the session lasts, and the line attached
// again once it has ended. Attempts are counted through the preload.
void sessionTakesLine()
{
    const std::string said = "quenmoor-demo: /dev/ttyUSB0: it is another session's terminal (a "
                             "login on it?); it is attached once that session ends\n";
    struct Taking {
        const char *what;
        bool atOpen;     // the session takes it by its open, or with TIOCSCTTY
        bool gettyFirst; // a getty's session had the line before, and ended
    };
    const Taking rows[] = {
        {"a session leader opens it as its terminal", true, false},
        {"a session leader takes it with TIOCSCTTY", false, false},
        {"a getty started again after the last one's session ended", true, true},
    };
    for (const Taking &r : rows) {
        const std::string with = std::string(" (") + r.what + ")";
        const Attempts attempts;
        VirtualLine line;
        line.plug();
        auto startSession = [&] {
            Child::Options l;
            l.args = {"600"};
            l.controllingTerminal = line.slave();
            l.terminalAtOpen = r.atOpen;
            auto session = std::make_unique<Child>("sleep", l);
            if (!eventually([&] { return line.foreground() == session->pid(); }))
                throw std::runtime_error("the session did not take the line as its terminal");
            return session;
        };
        std::unique_ptr<Child> session;
        std::string told;
        if (r.gettyFirst)
            session = startSession();
        Recording m(program, preloaded(options(), {"QUENMOOR_TEST_COUNT_OPENS=" + attempts.path}));
        expect(m.waitCount(Printed::banner, 1), "the banner" + with, m);
        if (r.gettyFirst) {
            told += said;
            expect(eventually([&] { return programErrors(m) == told; }),
                   "the line refused while the first getty has it, and said once: " + said + with,
                   m);
            session.reset(); // its session ends
        }
        expect(m.waitCount(Printed::connected, 1), "\"connected\"" + with, m);
        expectHeld(m, line, with);

        session = startSession();
        const int peek = openPeek(line);
        termios own{};
        if (tcgetattr(peek, &own) != 0)
            throwSystemError("tcgetattr");
        own.c_lflag |= ICANON | ECHO | ISIG;
        own.c_oflag |= OPOST;
        cfsetspeed(&own, B1200);
        if (tcsetattr(peek, TCSANOW, &own) != 0)
            throwSystemError("cannot set " + line.slave() + " up as a session would");
        const std::string set = lineSettings(peek);
        expect(eventually([&] { return holding(m, line.slave()) == 0; }, seconds(5)),
               "the line let go within about a second of the session's taking it" + with, m);
        expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\" at the let-go" + with, m);
        told += said;
        const std::size_t since = attempts.made();
        expect(attempts.reach(since + 5), "five attempts more" + with, m);
        const bool untouched = lineSettings(peek) == set;
        ::close(peek);
        expect(programErrors(m) == told, "standard error to say once more: " + said + with, m);
        expect(untouched, "the session's settings untouched" + with, m);
        expect(line.foreground() == session->pid(), "the line still the session's terminal" + with,
               m);
        expect(m.transcript().count(Printed::connected) == 1, "no \"connected\" meanwhile" + with,
               m);
        session.reset();
        expect(m.waitCount(Printed::connected, 2),
               "\"connected\" once the session has ended" + with, m);
        pullAndFinish(m, line, 2, with, told);
    }
}

// The cycles a device goes through, where races have room to show: the
// program pinned to one core beside a busy job, or the library's open of the
// device slowed by the preload. Input waits at the first attach; then a pull,
// a replug, a swap; and at that later attach, output stalls with a byte
// waiting, the line is pulled and another plugged, and output moves again.
void crowdedCycles()
{
    struct Crowding {
        const char *what;
        bool busy, slowOpen;
    };
    const Crowding rows[] = {
        {"pinned to one core beside a busy job", true, false},
        {"the library's open of the device slowed by 50 ms", false, true},
    };
    for (const Crowding &r : rows) {
        auto at = [&](const char *step) { return std::string(" (") + step + ", " + r.what + ")"; };
        VirtualLine lines[2];
        lines[0].plug();
        lines[0].send(); // waiting when the line is attached
        Recording::Options o = options();
        std::unique_ptr<Child> busy;
        if (r.busy) {
            cpu_set_t cpus;
            if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
                throwSystemError("sched_getaffinity");
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &cpus))
                    o.cpu = cpu; // the last the case may use
            Child::Options b;
            b.args = {"-c", "while :; do :; done"};
            b.cpu = o.cpu;
            busy = std::make_unique<Child>("/bin/sh", b);
        }
        if (r.slowOpen)
            o = preloaded(o, {"QUENMOOR_TEST_SLOW_OPEN=50"});
        Recording m(program, o);
        expect(m.waitCount(Printed::connected, 1) && m.waitCount(Printed::pending, 1),
               "\"connected\", then \"onPending\"" + at("input waiting at the attach"), m);
        lines[0].pull();
        expect(m.waitCount(Printed::disconnect, 1), "\"onDisconnect\"" + at("a pull"), m);
        lines[0].plug();
        expect(m.waitCount(Printed::connected, 2), "\"connected\"" + at("a replug"), m);
        expectHeld(m, lines[0], at("a replug"));
        lines[1].plug();
        lines[0].pull();
        expect(m.waitCount(Printed::disconnect, 2) && m.waitCount(Printed::connected, 3),
               "\"onDisconnect\", then \"connected\"" + at("a swap"), m);
        expectHeld(m, lines[1], at("a swap"));

        m.pause();
        lines[1].send();
        fills(m, "pipe" + at("output stalled at a later attach"), m.capacity() / 2);
        const std::string old = lines[1].slave();
        lines[1].pull();
        expect(eventually([&] { return released(m.pid(), old); }),
               "the line let go" + at("pulled with output stalled"), m);
        lines[0].plug();
        m.resume();
        expect(m.waitCount(Printed::disconnect, 3) && m.waitCount(Printed::connected, 4),
               "\"onDisconnect\", then \"connected\"" + at("output moving again"), m);
        expectHeld(m, lines[0], at("output moving again"));
        lines[0].pull();
        expect(m.waitCount(Printed::disconnect, 4), "\"onDisconnect\"" + at("the last pull"), m);
        expectWellFormed(m);
        expectCleanCycles(m, {1, 3});
        finish(m);
    }
}

void noService()
{
    // Three standard streams and one more: no room for the service's pipe.
    Recording::Options o = options();
    o.maxFiles = 4;
    Recording m(program, o);
    int status = m.wait(seconds(20));
    expect(status != -1, "the program to end by itself", m);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 1, "exit status 1", m);
    expect(m.transcript().events.empty(), "no banner", m);
    expect(m.errors() == "quenmoor-demo: cannot start the serial service: Too many open files\n",
           "one line on standard error naming the program and the cause", m);
}

struct Case {
    const char *name;
    void (*run)();
    Start start;
};

const Case cases[] = {
#define CASE(name, function, start, builds, needs) {#name, function, Start::start},
#include "cases.def"
#undef CASE
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--sanitized") {
        sanitized = true;
        args.erase(args.begin());
    }
    if (args.size() >= 2 && args[0] == "--emulator") {
        emulator = {args[1]};
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 2 && args[0] == "--preload") {
        preload = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string here = n > 0 ? std::string(self, std::size_t(n)) : "";
        preload = here.substr(0, here.rfind('/') + 1) + "libquenmoor-preload.so";
    }
    if (args.size() >= 3 && args[0] == "--valgrind") {
        wrapper = {args[1],
                   "--error-exitcode=99",
                   "--vgdb=no", // its pipes would stay in /tmp after a kill
                   "--leak-check=full",
                   "--errors-for-leak-kinds=definite",
                   "--show-leak-kinds=definite",
                   "--suppressions=" + args[2]};
        args.erase(args.begin(), args.begin() + 3);
    }
    return runDriver<Case>(
        "e2e",
        "[--sanitized] [--emulator EMULATOR] [--preload PRELOAD] [--valgrind VALGRIND "
        "SUPPRESSIONS] CASE PROGRAM",
        args, cases, [](const Case &c, const std::vector<std::string> &words) {
            program = words[0];
            start = c.start;
            return CaseRun{[&c] {
                std::string why = enterPrivateDev();
                if (!why.empty())
                    throw Skip(why);
                c.run();
            }};
        });
}
