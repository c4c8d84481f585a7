// The USB lane: the real program in a QEMU guest whose kernel drives an
// emulated FTDI adapter with the real ftdi_sio driver, plugged and pulled from
// here through QEMU's monitor.
//
//   usb CASE DIR
//
// DIR is where tests/usb-guest left the guest (or the reason to skip). Exits
// 0 on success, 1 on failure, 77 when the guest cannot be had here.

#include "harness.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::Clock;
using harness::Event;
using harness::Printed;
using harness::Transcript;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A boot takes about 7 s on TCG, and a loaded two-core machine may be several
// times slower; these only bound a wait for something that should come.
constexpr auto bootDeadline = seconds(180);
constexpr auto eventDeadline = seconds(60);

const char *const endedMark = "quenmoor-init: the program ended";

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string firstLine(const std::string &path)
{
    std::string s = slurp(path);
    return s.substr(0, s.find('\n'));
}

int connectUnix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("cannot make a socket for " + path);
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// QEMU's machine protocol, just enough to run monitor commands and to wait
// for an event.
class Qmp
{
public:
    explicit Qmp(int socket) : fd(socket)
    {
        readLine(); // the greeting
        reply("{\"execute\":\"qmp_capabilities\"}");
    }
    ~Qmp() { ::close(fd); }

    // Runs a human monitor command line; throws with its message if it fails.
    void run(const std::string &command)
    {
        std::string r = reply("{\"execute\":\"human-monitor-command\",\"arguments\":"
                              "{\"command-line\":\"" +
                              command + "\"}}");
        if (r.find("\"return\": \"\"") == std::string::npos)
            throw std::runtime_error("QEMU refused `" + command + "`: " + r);
    }

    void waitEvent(const std::string &event, const std::string &device)
    {
        auto seen = [&](const std::string &l) {
            return l.find("\"event\": \"" + event + "\"") != std::string::npos &&
                   l.find("\"device\": \"" + device + "\"") != std::string::npos;
        };
        for (const std::string &l : events)
            if (seen(l))
                return;
        auto until = Clock::now() + eventDeadline;
        while (Clock::now() < until) {
            std::string l = readLine(until);
            if (seen(l))
                return;
            events.push_back(l);
        }
        throw std::runtime_error("no " + event + " event for " + device + " from QEMU");
    }

private:
    std::string reply(const std::string &request)
    {
        last = request;
        std::string line = request + "\n";
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
            throw std::runtime_error("cannot write to QEMU's monitor");
        for (;;) {
            std::string l = readLine();
            if (l.find("\"event\"") == std::string::npos)
                return l;
            events.push_back(l);
        }
    }

    std::string readLine(Clock::time_point until = Clock::now() + eventDeadline)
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
                throw std::runtime_error("QEMU's monitor went quiet after " + last);
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                throw std::runtime_error("QEMU's monitor closed after " + last);
            buffer.append(buf, n);
        }
    }

    int fd = -1;
    std::string buffer;
    std::vector<std::string> events; // read while waiting for something else
    std::string last;                // the last request, for failure messages
};

enum class Start { shell, setsid };

// One guest: QEMU booting the lane's kernel and initramfs, the program's
// output on its second serial port and the console on its first, both files
// here.
class Guest
{
public:
    Guest(const std::string &dir, const std::string &name, Start how)
        : start(how), run(dir + "/run-" + name)
    {
        // A fresh folder for this run's files; throws if it cannot be made.
        std::filesystem::remove_all(run);
        std::filesystem::create_directories(run);
        harness::Monitor::Options o;
        std::istringstream fixed("-accel tcg -cpu max -m 256 -nodefaults -display none "
                                 "-no-reboot -net none -device qemu-xhci,id=xhci");
        for (std::string w; fixed >> w;)
            o.args.push_back(w);
        const std::string mode = start == Start::setsid ? "setsid" : "shell";
        o.args.insert(o.args.end(),
                      {"-kernel", firstLine(dir + "/kernel"), "-initrd", dir + "/initramfs.cpio",
                       "-append", "console=ttyS0 quiet panic=-1 quenmoor_start=" + mode, "-serial",
                       "file:" + run + "/console.log", "-serial", "file:" + run + "/output.log",
                       "-qmp", "unix:" + run + "/qmp.sock,server=on,wait=off"});
        // What QEMU prints is kept for reports, whole, as it is.
        o.classify = [](const std::string &) { return Printed::other; };
        qemu = std::make_unique<harness::Monitor>(firstLine(dir + "/qemu"), o);
        int fd = -1;
        harness::eventually(
            [&] { return (fd = connectUnix(run + "/qmp.sock")) >= 0 || !qemu->running(); },
            bootDeadline);
        if (fd < 0)
            throw std::runtime_error("cannot reach QEMU's monitor at " + run +
                                     "/qmp.sock; QEMU said:\n" + qemuSaid());
        monitor = std::make_unique<Qmp>(fd);
    }

    ~Guest()
    {
        for (int fd : {farEnd, outFd, consoleFd})
            if (fd >= 0)
                ::close(fd);
        monitor.reset();
        qemu.reset(); // killed, if it still runs
    }

    void plug()
    {
        ++plugs;
        std::string n = std::to_string(plugs);
        monitor->run("chardev-add socket,id=c" + n + ",path=" + socketPath() +
                     ",server=on,wait=off");
        monitor->run("device_add usb-serial,bus=xhci.0,chardev=c" + n + ",id=u" + n +
                     ",always-plugged=on");
    }

    void pull()
    {
        std::string n = std::to_string(plugs);
        if (farEnd >= 0)
            ::close(farEnd);
        farEnd = -1;
        monitor->run("device_del u" + n);
        monitor->waitEvent("DEVICE_DELETED", "u" + n);
        monitor->run("chardev-remove c" + n);
    }

    // A byte from the far end of the cable, for the guest to find waiting.
    void send()
    {
        if (farEnd < 0 && (farEnd = connectUnix(socketPath())) < 0)
            throw std::runtime_error("cannot reach the adapter's far end at " + socketPath());
        if (::write(farEnd, "x", 1) != 1)
            throw std::runtime_error("cannot write to the adapter's far end");
    }

    const Transcript &transcript()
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

    // Waits until `done` holds, the deadline passes, or the program or QEMU
    // ends; returns whether it held.
    bool waitFor(const std::function<bool()> &done, Clock::duration deadline = eventDeadline)
    {
        bool held = false;
        harness::eventually(
            [&] {
                update();
                held = done();
                return held || ended() || !qemu->running();
            },
            deadline, milliseconds(10));
        return held;
    }
    bool waitCount(Printed what, std::size_t n, Clock::duration deadline = eventDeadline)
    {
        return waitFor([&] { return seen.count(what) >= n; }, deadline);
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

    std::string report()
    {
        std::string c = console();
        if (c.size() > 6000)
            c = "...\n" + c.substr(c.size() - 6000);
        std::this_thread::sleep_for(milliseconds(200)); // for a QEMU on its way out
        std::string q = qemuSaid();
        if (!qemu->running()) {
            int status = qemu->wait(seconds(0));
            q += WIFSIGNALED(status)
                     ? std::string("(QEMU was killed by ") + strsignal(WTERMSIG(status)) + ")\n"
                     : "(QEMU exited with status " + std::to_string(WEXITSTATUS(status)) + ")\n";
        }
        return "--- the program printed:\n" + transcript().str() + "--- the guest's console:\n" +
               c + (q.empty() ? "" : "--- QEMU said:\n" + q);
    }

    const Start start;

private:
    std::string socketPath() const { return run + "/c" + std::to_string(plugs) + ".sock"; }

    // What QEMU has added to one of the files it writes since last time.
    static std::string follow(const std::string &path, int &fd)
    {
        std::string added;
        if (fd < 0 && (fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            return added;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            added.append(buf, n);
        return added;
    }

    void update()
    {
        std::string added = follow(run + "/output.log", outFd);
        output.take(added.data(), added.size(), Clock::now());
        consoleText += follow(run + "/console.log", consoleFd);
    }

    // QEMU's standard error, then anything on its standard output.
    std::string qemuSaid() const
    {
        std::string said = qemu->errors();
        for (const Event &e : qemu->transcript().events)
            said += e.raw + "\n";
        return said;
    }

    std::string run;
    std::unique_ptr<harness::Monitor> qemu;
    std::unique_ptr<Qmp> monitor;
    int plugs = 0;
    int farEnd = -1;
    Transcript seen;
    // The guest's tty turns "\n" into "\r\n", as a terminal does.
    harness::OutputReader output{seen, harness::programSaid, true};
    int outFd = -1, consoleFd = -1;
    std::string consoleText;
};

void expect(bool ok, const std::string &what, Guest &g)
{
    if (!ok)
        throw Failure("expected " + what + "\n" + g.report());
}

// The program runs as the case says: under setsid, a session leader with no
// controlling terminal; from a shell, in the shell's session, which has one.
void expectStarted(Guest &g)
{
    const std::string mark = "quenmoor-init: started ";
    auto whole = [&] { // the line may still be on its way
        const std::string &c = g.console();
        auto at = c.find(mark);
        return at != std::string::npos && c.find('\n', at) != std::string::npos;
    };
    expect(g.waitFor(whole, bootDeadline), "the guest to start the program", g);
    const std::string &c = g.console();
    int pid = 0, session = 0, tty = 0;
    std::sscanf(c.c_str() + c.find(mark) + mark.size(), "pid=%d session=%d tty=%d", &pid, &session,
                &tty);
    if (g.start == Start::setsid)
        expect(session == pid && tty == 0,
               "the program started as a session leader with no controlling terminal", g);
    else
        expect(session != pid && tty != 0,
               "the program started from a shell with a controlling terminal", g);
}

// Lines every run must keep to, and clean attach/hang-up cycles.
void expectWellFormed(Guest &g)
{
    const std::string breach = g.transcript().wellFormedBreach();
    expect(breach.empty(), breach, g);
}

void expectCleanCycles(Guest &g)
{
    const std::string breach = g.transcript().cycleBreach();
    expect(breach.empty(), breach, g);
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
    g.waitFor([&] {
        auto names = g.attachedNames();
        return g.transcript().count(Printed::connected) >= n ||
               (!names.empty() && names.back() != "ttyUSB0");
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
    g.send();
    // Never read, so the byte is reported on every pass of the service.
    expect(g.waitCount(Printed::pending, 50), "a stream of \"onPending\" for an unread byte", g);
    g.pull();
    expect(g.waitCount(Printed::disconnect, 1), "\"onDisconnect\" when the cable is pulled", g);
    plugAndAttach(g, 2);
    expect(g.transcript().count(Printed::disconnect) == 1, "one \"onDisconnect\" for one pull", g);
    expectAllTtyUSB0(g);
}

void cycles(Guest &g)
{
    const std::size_t n = 6;
    plugAndAttach(g, 1);
    for (std::size_t cycle = 1; cycle <= n; ++cycle) {
        if (cycle == 3) {
            // Pulled with a byte waiting. Only once the guest has it: QEMU
            // 7.2 can crash when an adapter goes with a byte on its way in.
            g.send();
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
    const Transcript &t = g.transcript();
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
    if (argc != 3) {
        std::cerr << "usage: usb CASE DIR\n";
        return 2;
    }
    const std::string name = argv[1], dir = argv[2];
    for (const Case &c : cases) {
        if (name != c.name)
            continue;
        struct stat st;
        if (stat((dir + "/skip").c_str(), &st) == 0) {
            std::string why = firstLine(dir + "/skip");
            if (std::getenv("QUENMOOR_USB_REQUIRED")) {
                std::cout << "FAIL " << name << ": the lane is required here, but " << why << "\n";
                return 1;
            }
            std::cout << "SKIP " << name << ": " << why << "\n";
            return 77;
        }
        std::unique_ptr<Guest> g;
        try {
            g = std::make_unique<Guest>(dir, name, c.start);
            expectStarted(*g);
            c.run(*g);
            expectWellFormed(*g);
            expectCleanCycles(*g);
            expectStillRunning(*g);
        } catch (const Failure &f) {
            std::cout << "FAIL " << name << ": " << f.what();
            return 1;
        } catch (const std::exception &e) {
            std::cout << "FAIL " << name << " (harness): " << e.what() << "\n"
                      << (g ? g->report() : "");
            return 1;
        }
        std::cout << "PASS " << name << "\n";
        return 0;
    }
    std::cerr << "usb: no case named " << name << "\n";
    return 2;
}
