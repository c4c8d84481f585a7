// SPDX-License-Identifier: MIT
// The USB lane: the real program in a QEMU guest whose kernel drives an
// emulated FTDI adapter with the real ftdi_sio driver, plugged and pulled from
// here through QEMU's QMP socket.
//
//   usb CASE DIR
//
// DIR is where tests/guest/usb-initramfs left the guest (or the reason to
// skip). The exit statuses and --list are every driver's
// (harness/driver.hpp); a guest whose kernel crashed is the harness's error.

#include "driver.hpp"
#include "machine.hpp"
#include "recording.hpp"
#include "transcript.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace harness;
using guest::firstLine;
using guest::throwIfSkipped;

namespace {

// These only bound a wait for something that should come. A boot to the
// program's start takes 3 to 6 s on TCG on a quiet machine; what the guest
// does after it gets as much more time as its boot took more than that.
constexpr auto bootDeadline = seconds(300);
constexpr auto eventDeadline = seconds(60);
constexpr auto quietBoot = seconds(6);

const char *const endedMark = "quenmoor-init: the program ended";

// `s` with each `mark` in it replaced by `by`.
std::string replaced(std::string s, const std::string &mark, const std::string &by)
{
    for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at + by.size()))
        s.replace(at, mark.size(), by);
    return s;
}

// How the guest starts the program, as tests/usb-cases.def says: from a
// shell, or as a service manager does (setsid), a session leader with no
// controlling terminal; from a shell with its output into a FIFO that nobody
// reads until a second adapter has come (stalled); or from a shell with
// /dev/ttyUSB0 the guest's PCI UART, whose line has no carrier, with CLOCAL
// off (nocarrier).
enum class Start { shell, setsid, stalled, nocarrier };

// The chardev behind the guest's PCI UART: nothing, or, for a line with no
// carrier, a pseudo-terminal of the case's own, whose modem lines read as
// none (QEMU asks them with TIOCMGET, which a pseudo-terminal does not
// answer).
class UartLine
{
public:
    explicit UartLine(bool noCarrier)
    {
        if (!noCarrier)
            return;
        char name[64];
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            throwSystemError("cannot make a pseudo-terminal for the guest's UART");
        slave = name;
    }
    UartLine(const UartLine &) = delete;
    UartLine &operator=(const UartLine &) = delete;
    ~UartLine()
    {
        if (master >= 0)
            ::close(master);
    }
    std::string chardev() const
    {
        return slave.empty() ? "null,id=line" : "serial,id=line,path=" + slave;
    }

private:
    int master = -1;
    std::string slave;
};

// One guest of the lane: the kernel and initramfs that tests/guest/usb-initramfs
// built, the program's output on a console of its own and the guest's
// console on its first serial port, both files in the case's own folder.
class Guest
{
public:
    Guest(const std::string &dir, const std::string &name, Start how)
        : start(how), uart(how == Start::nocarrier), folder(dir + "/run-" + name),
          outputFile(folder + "/output.log"), consoleFile(folder + "/console.log")
    {
        // A fresh folder for this run's files; throws if it cannot be made.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // The machine as tests/guest/usb-initramfs chose it for the program's
        // architecture, with this run's files in it.
        std::vector<std::string> args;
        std::ifstream words(dir + "/qemu-args");
        for (std::string w; std::getline(words, w);)
            args.push_back(replaced(replaced(replaced(w, "@CONSOLE@", folder + "/console.log"),
                                             "@OUTPUT@", folder + "/output.log"),
                                    "@LINE@", uart.chardev()));
        const std::string mode = start == Start::setsid      ? "setsid"
                                 : start == Start::stalled   ? "stalled"
                                 : start == Start::nocarrier ? "nocarrier"
                                                             : "shell";
        args.insert(args.end(),
                    {"-kernel", firstLine(dir + "/kernel"), "-initrd", dir + "/initramfs.cpio",
                     "-append", firstLine(dir + "/append") + " quenmoor_start=" + mode});
        machine = std::make_unique<guest::Machine>(firstLine(dir + "/qemu"), args,
                                                   consoleFile.path(), eventDeadline);
        booting = Clock::now();
    }

    void plug() { machine->plug(); }
    void pull() { machine->pull(); }
    // A byte from the far end, in the attach (counted from 1) that is to
    // report it.
    void send(std::size_t attach)
    {
        machine->send();
        withInput.insert(attach);
    }

    Transcript transcript()
    {
        update();
        return seen;
    }
    const std::string &console()
    {
        update();
        return consoleText;
    }
    bool ended() { return console().find(endedMark) != std::string::npos; }

    // Waits until `done` holds for the output so far, or the deadline
    // passes, or the program or QEMU ends; returns whether it held. As a
    // Recording's waitFor(), but by following files.
    bool waitFor(const std::function<bool(const Transcript &)> &done,
                 Clock::duration deadline = eventDeadline)
    {
        deadline = pace(deadline);
        bool held = false;
        eventually(
            [&] {
                update();
                held = done(seen);
                return held || ended() || !machine->running();
            },
            deadline, milliseconds(10));
        return held;
    }
    bool waitCount(Printed what, std::size_t n, Clock::duration deadline = eventDeadline)
    {
        return waitFor([&](const Transcript &t) { return t.count(what) >= n; }, deadline);
    }

    // The kernel's names for the adapters it attached, in order, from whole
    // lines of the console only.
    std::vector<std::string> attachedNames()
    {
        std::vector<std::string> names;
        const std::string mark = "now attached to ";
        const std::string &c = console();
        for (auto at = c.find(mark); at != std::string::npos; at = c.find(mark, at + 1)) {
            auto begin = at + mark.size(), end = c.find_first_of("\r\n", begin);
            if (end == std::string::npos)
                break;
            names.push_back(c.substr(begin, end - begin));
        }
        return names;
    }

    // Lets the guest be, for about `time` on a quiet machine.
    void pause(Clock::duration time) { std::this_thread::sleep_for(pace(time)); }

    // The program has started: the boot is over, and says how fast this
    // machine runs the guest.
    void started()
    {
        pace.booted(Clock::now() - booting);
        std::cout << "boot to the program's start: "
                  << std::chrono::duration<double>(Clock::now() - booting).count() << " s\n";
    }
    std::string crash() const { return machine->crash(); }

    std::string report()
    {
        std::string c = console();
        if (c.size() > 6000)
            c = "...\n" + c.substr(c.size() - 6000);
        std::string q = machine->said();
        return "--- the program printed:\n" + transcript().str() + "--- the guest's console:\n" +
               c + (q.empty() ? "" : "--- QEMU said:\n" + q);
    }

    const Start start;
    std::set<std::size_t> withInput; // the attaches in which a byte waited

private:
    UartLine uart;
    void update()
    {
        std::string added = outputFile.added();
        output.take(added.data(), added.size(), Clock::now());
        consoleText += consoleFile.added();
    }

    std::string folder;
    guest::FileFollower outputFile, consoleFile;
    std::unique_ptr<guest::Machine> machine;
    Clock::time_point booting;
    guest::Pace pace{quietBoot};
    Transcript seen;
    // The guest's tty turns "\n" into "\r\n", as a terminal does.
    OutputReader output{seen, programSaid, true};
    std::string consoleText;
};

void expect(bool ok, const std::string &what, Guest &g)
{
    harness::expect(ok, what, [&g] { return g.report(); });
}

// The program runs as the case says: under setsid, a session leader with no
// controlling terminal; from a shell, in the shell's session, which has one.
void expectStarted(Guest &g)
{
    const std::string mark = "quenmoor-init: started ";
    auto whole = [&](const Transcript &) { // the line may still be on its way
        const std::string &c = g.console();
        auto at = c.find(mark);
        return at != std::string::npos && c.find('\n', at) != std::string::npos;
    };
    expect(g.waitFor(whole, bootDeadline), "the guest to start the program", g);
    g.started();
    const std::string &c = g.console();
    int pid = 0, session = 0, tty = 0;
    // A garbled line would leave zeros, which look like a session leader's.
    expect(std::sscanf(c.c_str() + c.find(mark) + mark.size(), "pid=%d session=%d tty=%d", &pid,
                       &session, &tty) == 3 &&
               pid > 0 && session > 0,
           "the guest to say how it started the program (pid=N session=N tty=N)", g);
    if (g.start == Start::setsid)
        expect(session == pid && tty == 0,
               "the program started as a session leader with no controlling terminal", g);
    else
        expect(session != pid && tty != 0,
               "the program started from a shell with a controlling terminal", g);
}

// Every adapter the kernel attached was /dev/ttyUSB0: had the program still
// held the last one's descriptor, a returning adapter would be /dev/ttyUSB1,
// which it never opens.
void expectAllTtyUSB0(Guest &g)
{
    for (const std::string &name : g.attachedNames())
        expect(name == "ttyUSB0",
               "each adapter named ttyUSB0 (the kernel named one " + name +
                   ", so the program still held the last one's descriptor)",
               g);
}

void expectStillRunning(Guest &g)
{
    expect(!g.ended(), "the program still running at the end", g);
}

// Waits for "connected" number n, or for the kernel to have named the newest
// adapter otherwise, which the program would never see.
void expectAttached(Guest &g, std::size_t n, const std::string &what)
{
    g.waitFor([&](const Transcript &t) {
        auto names = g.attachedNames();
        return t.count(Printed::connected) >= n || (!names.empty() && names.back() != "ttyUSB0");
    });
    expectAllTtyUSB0(g);
    expect(g.transcript().count(Printed::connected) == n, what, g);
}

// Plugged, and the program attached to it.
void plugAndAttach(Guest &g, std::size_t attaches)
{
    g.plug();
    expectAttached(g, attaches,
                   "\"connected\" number " + std::to_string(attaches) + " after a plug");
}

// Pulled, and plugged back 50 ms later: the program must have let the old
// adapter go by the time the kernel names the new one.
void pullAndReplug(Guest &g, std::size_t cycle)
{
    g.pull();
    std::this_thread::sleep_for(milliseconds(50));
    g.plug();
    std::string at = " (cycle " + std::to_string(cycle) + ")";
    expect(g.waitCount(Printed::disconnect, cycle),
           "\"onDisconnect\" when the cable is pulled" + at, g);
    expectAttached(g, cycle + 1, "\"connected\" on the adapter plugged back 50 ms later" + at);
}

void absentThenPlugged(Guest &g)
{
    expect(g.waitCount(Printed::banner, 1, bootDeadline), "the banner", g);
    // Long enough for at least two attach attempts.
    std::this_thread::sleep_for(milliseconds(2500));
    expect(g.transcript().events.size() == 1, "nothing but the banner while no adapter is there",
           g);
    plugAndAttach(g, 1);
    expect(g.transcript().count(Printed::connected) == 1, "one \"connected\"", g);
}

void replug(Guest &g)
{
    plugAndAttach(g, 1);
    pullAndReplug(g, 1);
    expect(g.transcript().count(Printed::disconnect) == 1, "one \"onDisconnect\" for one pull", g);
    expectAllTtyUSB0(g);
}

void pendingThenPulled(Guest &g)
{
    plugAndAttach(g, 1);
    g.send(1);
    // Never read, so the byte is reported on every pass of the service.
    expect(g.waitCount(Printed::pending, 50), "a stream of \"onPending\" for an unread byte", g);
    g.pull();
    expect(g.waitCount(Printed::disconnect, 1), "\"onDisconnect\" when the cable is pulled", g);
    plugAndAttach(g, 2);
    expect(g.transcript().count(Printed::disconnect) == 1, "one \"onDisconnect\" for one pull", g);
    expectAllTtyUSB0(g);
}

// The program's output into a FIFO in the guest that nobody reads, with a
// byte waiting: the program cannot write, and a pull must let the adapter go
// all the same, so that the one plugged back 50 ms later is ttyUSB0 again.
// Once that one is there the guest reads the FIFO: "onDisconnect", then
// "connected" for it.
void stalledOutput(Guest &g)
{
    g.plug();
    expect(g.waitFor([&](const Transcript &) { return !g.attachedNames().empty(); }),
           "the kernel to attach the adapter", g);
    // Nothing the program says can be seen yet: give it time to attach, then
    // for the byte to reach the guest before the adapter goes (QEMU 7.2 can
    // crash when an adapter goes with a byte on its way in).
    g.pause(seconds(2));
    g.send(1);
    g.pause(seconds(1));
    pullAndReplug(g, 1);
    const Transcript t = g.transcript();
    expect(t.count(Printed::pending) > 0 && t.count(Printed::disconnect) == 1,
           "the \"onPending\" lines that waited, then one \"onDisconnect\"", g);
}

// Pulled and plugged back again and again with nothing sent: "onDisconnect"
// each time, and never an "onPending" (the clean-cycle check after every case
// fails one in an attach where no byte was sent).
void quietPulls(Guest &g)
{
    const std::size_t n = 20;
    plugAndAttach(g, 1);
    for (std::size_t cycle = 1; cycle <= n; ++cycle)
        pullAndReplug(g, cycle);
    const Transcript t = g.transcript();
    expect(t.count(Printed::disconnect) == n && t.count(Printed::pending) == 0,
           "one \"onDisconnect\" per pull and no \"onPending\"", g);
    expectAllTtyUSB0(g);
}

// A line with no carrier and CLOCAL off, as a USB adapter that reports its
// modem lines gives when the far end holds DCD low: an open that waits for
// the carrier (no O_NONBLOCK) would wait for ever, main with it. (QEMU's
// FTDI adapter cannot show it: ftdi_sio reports a carrier always.) The
// program attaches it, and the library sets CLOCAL.
void noCarrier(Guest &g)
{
    const std::string mark = "quenmoor-init: /dev/ttyUSB0 is ";
    expect(
        g.waitFor([&](const Transcript &) { return g.console().find(mark) != std::string::npos; }),
        "the guest to make /dev/ttyUSB0 its UART, with no carrier and CLOCAL off", g);
    expect(g.waitCount(Printed::connected, 1), "\"connected\" on the line with no carrier", g);
}

void cycles(Guest &g)
{
    const std::size_t n = 6;
    plugAndAttach(g, 1);
    for (std::size_t cycle = 1; cycle <= n; ++cycle) {
        if (cycle == 3) {
            // Pulled with a byte waiting. Only once the guest has it: QEMU
            // 7.2 can crash when an adapter goes with a byte on its way in.
            g.send(cycle);
            expect(g.waitCount(Printed::pending, 1), "\"onPending\" for an unread byte", g);
        }
        if (cycle % 2) {
            pullAndReplug(g, cycle);
        } else {
            // Pulled, noticed, then plugged again.
            g.pull();
            expect(g.waitCount(Printed::disconnect, cycle),
                   "\"onDisconnect\" (cycle " + std::to_string(cycle) + ")", g);
            plugAndAttach(g, cycle + 1);
        }
    }
    const Transcript t = g.transcript();
    expect(t.count(Printed::connected) == n + 1 && t.count(Printed::disconnect) == n,
           "one \"connected\" per plug and one \"onDisconnect\" per pull", g);
    expectAllTtyUSB0(g);
}

struct Case {
    const char *name;
    Start start;
    void (*run)(Guest &);
};

const Case cases[] = {
#define CASE(name, function, start) {#name, Start::start, function},
#include "usb-cases.def"
#undef CASE
};

} // namespace

int main(int argc, char **argv)
{
    std::unique_ptr<Guest> g;
    return runDriver<Case>("usb", "CASE DIR", {argv + 1, argv + argc}, cases,
                           [&](const Case &c, const std::vector<std::string> &words) {
                               const std::string dir = words[0];
                               const Shown report = [&] { return g ? g->report() : std::string(); };
                               return CaseRun{
                                   [&, dir, report] {
                                       throwIfSkipped(dir);
                                       g = std::make_unique<Guest>(dir, c.name, c.start);
                                       expectStarted(*g);
                                       c.run(*g);
                                       expectWellFormed(g->transcript(), report);
                                       expectCleanCycles(g->transcript(), report, g->withInput);
                                       expectStillRunning(*g);
                                   },
                                   report, [&] { return g ? g->crash() : std::string(); }};
                           });
}
