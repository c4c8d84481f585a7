// SPDX-License-Identifier: MIT
// The service lane: the project's package in a Debian guest whose PID 1 is
// systemd, started as the README says (systemd-run, and the unit the package
// ships), with an emulated FTDI adapter plugged and pulled from here.
//
//   service CASE DIR
//
// DIR is where tests/guest/service-image left the guest (or the reason to
// skip). The exit statuses and --list are every driver's
// (harness/driver.hpp); a guest whose kernel crashed is the harness's error.

#include "agent.hpp"
#include "driver.hpp"
#include "machine.hpp"
#include "transcript.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using guest::firstLine;
using harness::Clock;
using harness::Failure;
using harness::Printed;
using harness::Transcript;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// These only bound waits. A boot to `running` takes 20 to 30 s on TCG on a
// quiet machine; once booted, the guest gets as much more time for commands
// and events as its boot took more than that.
constexpr auto bootDeadline = seconds(600);
constexpr auto commandDeadline = seconds(120);
constexpr auto eventDeadline = seconds(60);
constexpr auto quietBoot = seconds(30);

const std::string unitPath = "/usr/share/doc/quenmoor-demo/examples/quenmoor.service";
// The prefix the program's stderr line starts with when no pseudo-terminal
// can be had.
const std::string noPtyLine = "quenmoor-demo: no pseudo-terminal of its own (";

// What the unit's process printed, read back from the journal: one
// transcript per process, in the order they started.
struct Journal {
    std::vector<std::pair<int, Transcript>> runs;
    std::vector<std::string> errors; // lines on standard error, whole
    std::string text;                // as read, for reports

    const Transcript *of(int pid) const
    {
        for (auto &r : runs)
            if (r.first == pid)
                return &r.second;
        return nullptr;
    }
    Transcript *of(int pid) { return const_cast<Transcript *>(std::as_const(*this).of(pid)); }
    std::size_t count(Printed what) const
    {
        std::size_t n = 0;
        for (auto &r : runs)
            n += r.second.count(what);
        return n;
    }
};

class Guest
{
public:
    Guest(const std::string &dir, const std::string &name)
        : dir(dir), run(dir + "/run-" + name), overlay(run + "/overlay.qcow2")
    {
        std::filesystem::remove_all(run);
        std::filesystem::create_directories(run);
        // Each case boots a copy-on-write layer over the one image, so cases
        // run side by side and leave the image as it was built.
        std::string cmd = "qemu-img create -q -f qcow2 -b '" +
                          std::filesystem::absolute(dir + "/disk.raw").string() + "' -F raw '" +
                          overlay + "'";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("cannot make the overlay: " + cmd);
    }

    // Boots the guest (again, after a reboot) and waits until systemd says
    // it is up. A guest that does not come up may have crashed: see crash().
    void boot()
    {
        agent.reset();
        machine.reset();
        ++boots;
        std::vector<std::string> args;
        // Two processors, as the boards it runs on have at least: the program
        // keeps one busy while attached, and journald needs the other to take
        // a flood. Both run on one thread of QEMU's: with a thread each, the
        // Debian 13 kernel patching its own code at boot met a stale int3 on
        // the other processor, an Oops and a panic, in 6 boots of 200 (none in
        // 200 on one thread). It also takes one core of a small machine, not two.
        std::istringstream fixed("-accel tcg,thread=single -cpu max -m 1024 -smp 2 -nodefaults "
                                 "-display none -no-reboot -net none -device qemu-xhci,id=xhci");
        for (std::string w; fixed >> w;)
            args.push_back(w);
        const std::string console = run + "/console-" + std::to_string(boots) + ".log";
        args.insert(args.end(),
                    {"-kernel", dir + "/vmlinuz", "-initrd", dir + "/initrd.img", "-append",
                     // no_timer_check: a PC's kernel panics when an emulated
                     // processor on a busy host misses its timer check at boot.
                     "root=/dev/vda rw console=ttyS0 panic=-1 no_timer_check", "-drive",
                     "file=" + overlay + ",if=virtio,format=qcow2", "-serial", "file:" + console});
        machine = std::make_unique<guest::Machine>(firstLine(dir + "/qemu"), args, console,
                                                   eventDeadline, true);
        const auto started = Clock::now();
        try {
            agent = std::make_unique<guest::Agent>(machine->takeAgentSocket(), bootDeadline);
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string(e.what()) + "; QEMU said:\n" + machine->said() +
                                     "--- the guest's console: " + console + "\n");
        }
        auto r = agent->sh("systemctl is-system-running --wait; systemctl --failed --no-legend",
                           bootDeadline);
        const auto took = Clock::now() - started;
        pace.booted(took);
        bootSeconds = std::chrono::duration<double>(took).count();
        if (r.out.rfind("running", 0) != 0)
            throw Failure("expected the guest's systemd to be running; it says:\n" + r.out);
        version = std::stoi(sh("systemctl --version").out.substr(8));
    }

    guest::Agent::Result sh(const std::string &command)
    {
        return agent->sh(command, pace(commandDeadline));
    }
    // Runs a command that must succeed; returns its output.
    std::string must(const std::string &command)
    {
        auto r = sh(command);
        if (r.status != 0)
            throw Failure("expected `" + command + "` to succeed in the guest; status " +
                          std::to_string(r.status) + ":\n" + r.out + r.err + "\n" + report());
        return r.out;
    }

    void plug() { machine->plug(); }
    void pull() { machine->pull(); }
    void send() { machine->send(); }
    // Reboots; QEMU (with -no-reboot) ends, and the guest boots again on the
    // same overlay.
    void reboot()
    {
        try {
            sh("systemctl reboot");
        } catch (const std::runtime_error &) {
            // The agent may go before it answers.
        }
        harness::eventually([&] { return !machine->running(); }, pace(commandDeadline));
        boot();
    }

    // The unit's lines as the journal has them. `flags` choose the journal
    // (a namespace).
    Journal journal(const std::string &flags)
    {
        // Runs of a line are counted in the guest: a flood is 100,000s.
        std::string out = must("journalctl " + flags +
                               " _SYSTEMD_UNIT=quenmoor.service -o short-unix "
                               "--no-pager | grep -v '^-- ' | cut -d' ' -f3- | uniq -c");
        Journal j;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::uint64_t n = 0;
            std::string ident;
            words >> n >> ident;
            std::string message;
            std::getline(words, message);
            if (!message.empty() && message[0] == ' ')
                message.erase(0, 1);
            auto open = ident.find('[');
            if (ident.rfind("quenmoor-demo[", 0) != 0 || open == std::string::npos)
                continue; // journald's own notes in a namespace
            int pid = std::atoi(ident.c_str() + open + 1);
            if (message.rfind("quenmoor-demo: ", 0) == 0) {
                j.errors.push_back(message);
                continue;
            }
            if (!j.of(pid))
                j.runs.push_back({pid, Transcript{}});
            Transcript &t = *j.of(pid);
            for (std::uint64_t k = 0; k < n; ++k)
                t.add(harness::programSaid(message), message, Clock::now());
        }
        j.text =
            out.size() > 4000 ? out.substr(0, 2000) + "...\n" + out.substr(out.size() - 2000) : out;
        return j;
    }

    std::string report()
    {
        std::string r = "--- the guest's journal for the unit:\n" +
                        sh("journalctl --namespace='*' -u quenmoor -o short-monotonic --no-pager "
                           "| grep -v onPending | tail -n 40")
                            .out;
        std::string q = machine->said();
        return r + (q.empty() ? "" : "--- QEMU said:\n" + q);
    }

    std::string crash() const { return machine ? machine->crash() : std::string(); }

    int version = 0; // systemd's
    double bootSeconds = 0;
    guest::Pace pace{quietBoot};
    const std::string dir; // where the image builder left the guest

private:
    std::string run, overlay;
    int boots = 0;
    std::unique_ptr<guest::Machine> machine;
    std::unique_ptr<guest::Agent> agent;
};

void expect(bool ok, const std::string &what, Guest &g)
{
    harness::expect(ok, what, [&g] { return g.report(); });
}

// Where the unit's lines are logged, as journalctl's flags choose it: the
// system's journal for the systemd-run recipe, the journal namespace of its
// own for the shipped unit. The unit is named quenmoor either way.
struct Log {
    std::string flags;
};
const Log systemJournal{""};
const Log unitNamespace{"--namespace=quenmoor"};

std::string property(Guest &g, const std::string &name)
{
    std::string v = g.must("systemctl show -P " + name + " quenmoor");
    while (!v.empty() && (v.back() == '\n'))
        v.pop_back();
    return v;
}

int mainPid(Guest &g)
{
    return std::atoi(property(g, "MainPID").c_str());
}

// Waits until the journal holds what `done` asks for.
Journal waitJournal(Guest &g, const Log &log, const std::function<bool(const Journal &)> &done,
                    const std::string &what)
{
    Journal j;
    bool held = harness::eventually(
        [&] {
            j = g.journal(log.flags);
            return done(j);
        },
        g.pace(eventDeadline), milliseconds(500));
    if (!held)
        throw Failure("expected " + what + "\n--- the journal had:\n" + j.text + "\n" + g.report());
    return j;
}

// Started as a service is: a session leader, which holds a pseudo-terminal of
// its own as its controlling terminal (a major from 136, never ttyUSB's 188).
void expectStartMode(Guest &g, int pid)
{
    const std::string stat = g.must("cat /proc/" + std::to_string(pid) + "/stat");
    const std::vector<std::string> f = harness::statFields(stat);
    expect(f.size() > 7 - 3, "the program's /proc/" + std::to_string(pid) + "/stat: " + stat, g);
    const int session = std::stoi(f[6 - 3]);
    const long tty = std::stol(f[7 - 3]); // tty_nr
    const long major = (tty >> 8) & 0xfff;
    expect(session == pid,
           "the program to run as a session leader (session " + std::to_string(session) + ", pid " +
               std::to_string(pid) + ")",
           g);
    expect(major >= 136 && major <= 143,
           "a pseudo-terminal of its own as its controlling terminal (tty_nr " +
               std::to_string(tty) + ")",
           g);
}

// Lines every run keeps to, and clean cycles, as the journal has them.
void expectWellFormed(Guest &g, const Transcript &t)
{
    auto shown = [&] { return "--- the program's lines in the journal:\n" + t.str() + g.report(); };
    harness::expectWellFormed(t, shown);
    harness::expectCleanCycles(t, shown);
}

// How long udev left the adapter's new node root's alone before it gave it
// to the dialout group: from the node's making (its birth time; udev sets
// its mtime as it applies the mode) to udev's change of its owner and mode
// (its ctime). Asked once the program has attached it, so udev is done.
double rootOnlySeconds(Guest &g)
{
    std::istringstream times(g.must("stat -c '%.9W %.9Z' /dev/ttyUSB0"));
    double made = 0, changed = 0;
    times >> made >> changed;
    if (made <= 0)
        throw std::runtime_error("the guest's /dev gives no birth time for /dev/ttyUSB0: how long "
                                 "udev took cannot be told");
    return changed - made;
}

// Plugs, then pulls and plugs again `cycles` times; the program must say
// "onDisconnect" once per pull and "connected" on ttyUSB0 each time, and stay
// the same, active process. It says nothing on standard error but that a
// node is refused, which it says once the refusal has lasted 3 s: in an
// emulated guest on a busy host, udev has been seen to take 6 s to give a
// node to the dialout group, and then the refusal is true.
void cycles(Guest &g, const Log &log, int pid, int cycles)
{
    std::size_t slowPlugs = 0;
    std::string slow;
    auto timeUdev = [&](int plug) {
        const double took = rootOnlySeconds(g);
        if (took < 2.5)
            return;
        ++slowPlugs;
        slow += "; udev left plug " + std::to_string(plug) + "'s node root's for " +
                std::to_string(took) + " s";
        std::cout << "udev left plug " << plug << "'s node root's for " << took
                  << " s: past the 3 s after which the program says it is refused\n";
    };
    g.plug();
    waitJournal(
        g, log, [&](const Journal &j) { return j.count(Printed::connected) >= 1; },
        "\"connected\" in the journal after a plug");
    timeUdev(0);
    for (int c = 1; c <= cycles; ++c) {
        const std::string at = " (cycle " + std::to_string(c) + ")";
        g.pull();
        if (c % 2)
            std::this_thread::sleep_for(milliseconds(50)); // back at once
        else
            waitJournal(
                g, log, [&](const Journal &j) { return j.count(Printed::disconnect) >= size_t(c); },
                "\"onDisconnect\" in the journal" + at);
        g.plug();
        Journal j = waitJournal(
            g, log, [&](const Journal &j) { return j.count(Printed::connected) >= size_t(c + 1); },
            "\"connected\" in the journal on the adapter plugged back" + at);
        expect(j.count(Printed::disconnect) == size_t(c), "one \"onDisconnect\" per pull" + at, g);
        expect(g.must("ls /dev/ | grep ttyUSB") == "ttyUSB0\n",
               "the adapter named ttyUSB0 again" + at, g);
        timeUdev(c);
    }
    expect(mainPid(g) == pid, "the same main PID after the pulls", g);
    expect(property(g, "ActiveState") == "active", "the unit still active after the pulls", g);
    Journal j = g.journal(log.flags);
    const std::string denied =
        "quenmoor-demo: /dev/ttyUSB0: Permission denied; is your user in the dialout group?";
    const auto refused = std::size_t(std::count(j.errors.begin(), j.errors.end(), denied));
    expect(j.runs.size() == 1 && j.runs[0].first == pid && refused == j.errors.size() &&
               refused <= slowPlugs,
           "one process, and nothing on standard error in the journal but a refusal for a "
           "node udev was slow to give to the dialout group (" +
               std::to_string(slowPlugs) + " such" + slow + ")\n" + j.text,
           g);
    expectWellFormed(g, j.runs[0].second);
}

void stops(Guest &g)
{
    const auto before = Clock::now();
    g.must("systemctl stop quenmoor");
    const double took = std::chrono::duration<double>(Clock::now() - before).count();
    std::cout << "systemctl stop took " << took << " s (through the agent)\n";
    const std::string state = g.sh("systemctl is-active quenmoor").out;
    expect(state == "inactive\n",
           "the unit inactive (not failed) after systemctl stop; it is " + state, g);
}

void runRecipe(Guest &g)
{
    g.must("systemd-run --unit=quenmoor --uid=quen /usr/bin/quenmoor-demo");
    waitJournal(
        g, systemJournal, [](const Journal &j) { return j.count(Printed::banner) >= 1; },
        "the banner in the journal");
    const int pid = mainPid(g);
    expect(g.must("id -un $(stat -c %u /proc/" + std::to_string(pid) + ")") == "quen\n",
           "the program to run as the user given to --uid", g);
    expectStartMode(g, pid);
    cycles(g, systemJournal, pid, 4);
    stops(g);
}

// The shipped unit, as the README says to install it; it must keep its
// hardening score.
void installUnit(Guest &g)
{
    g.must("cp " + unitPath + " /etc/systemd/system/ && systemctl daemon-reload");
    std::string s = g.must("systemd-analyze security quenmoor.service | tail -n 1");
    const std::string mark = "exposure level for quenmoor.service: ";
    auto at = s.find(mark);
    expect(at != std::string::npos, "an exposure level from systemd-analyze security: " + s, g);
    const double level = std::atof(s.c_str() + at + mark.size());
    std::cout << "systemd-analyze security: " << s;
    expect(level <= 1.0, "an exposure level of at most 1.0: " + s, g);
    expect(g.sh("systemctl is-enabled quenmoor").out == "disabled\n",
           "the installed package to leave the unit disabled", g);
}

void startUnit(Guest &g)
{
    g.must("systemctl start quenmoor");
    waitJournal(
        g, unitNamespace, [](const Journal &j) { return j.count(Printed::banner) >= 1; },
        "the banner in the unit's journal");
}

void unitCycles(Guest &g)
{
    expect(g.sh("systemctl cat quenmoor").status != 0,
           "no unit named quenmoor before one is installed: the package starts nothing", g);
    installUnit(g);
    startUnit(g);
    const int pid = mainPid(g);
    expectStartMode(g, pid);
    cycles(g, unitNamespace, pid, 4);
    stops(g);
}

void unitAtBoot(Guest &g)
{
    installUnit(g);
    g.must("systemctl enable quenmoor");
    g.reboot();
    std::cout << "boot to running after enabling: " << g.bootSeconds << " s\n";
    expect(property(g, "ActiveState") == "active", "the enabled unit active after a reboot", g);
    waitJournal(
        g, unitNamespace, [](const Journal &j) { return j.count(Printed::banner) >= 1; },
        "the banner in the unit's journal after the reboot");
    const int pid = mainPid(g);
    expectStartMode(g, pid);
    cycles(g, unitNamespace, pid, 2);
}

// A device that sends data: the program writes "onPending" for every pass of
// the serial service. Across a flood several of the system's rate-limit
// windows long (5 s in the guest), a pull and a replug must both be in the
// journal, with the rest of the system's log kept.
void unitFlood(Guest &g)
{
    installUnit(g);
    g.must("echo quenmoor-lane-before-the-flood | systemd-cat -t quenmoor-lane");
    startUnit(g);
    const int pid = mainPid(g);
    g.plug();
    waitJournal(
        g, unitNamespace, [](const Journal &j) { return j.count(Printed::connected) >= 1; },
        "\"connected\" in the journal after a plug");
    g.send();
    const auto flood = Clock::now();
    if (g.version >= 253) {
        std::this_thread::sleep_for(seconds(20));
    } else {
        // Every line is kept: the flood lasts until it has filled the
        // namespace's 8 MiB cap and the banner has rotated out (asserted
        // below), however long this machine's journald takes to get there.
        const std::string oldest =
            "journalctl --namespace=quenmoor -t quenmoor-demo -o cat | head -n 1";
        harness::eventually([&] { return g.must(oldest) != "Quenmoor demo\n"; },
                            g.pace(seconds(180)), seconds(2));
    }
    std::string usage = g.must("journalctl --namespace=quenmoor --disk-usage");
    std::string cpu = g.must("for p in " + std::to_string(pid) +
                             " $(pidof systemd-journald); do cut -d' ' -f2,14,15 /proc/$p/stat; "
                             "done");
    // Plugged back 50 ms after the pull, as in the other cases: on Debian 12
    // the program writes at the pace the journal takes the flood, but lets
    // the old adapter go at once all the same, so the new one is ttyUSB0.
    g.pull();
    const auto pulled = Clock::now();
    std::this_thread::sleep_for(milliseconds(50));
    g.plug();
    // "connected" after the pull's "onDisconnect" (on Debian 12 the first
    // "connected" may have rotated out with the banner).
    auto backAfterPull = [&](const Journal &j) {
        const Transcript *t = j.of(pid);
        bool pulledSeen = false;
        for (std::size_t i = 0; t && i < t->events.size(); ++i) {
            pulledSeen = pulledSeen || t->events[i].what == Printed::disconnect;
            if (pulledSeen && t->events[i].what == Printed::connected)
                return true;
        }
        return false;
    };
    Journal j = waitJournal(g, unitNamespace, backAfterPull,
                            "the pull's \"onDisconnect\", then \"connected\" on the adapter "
                            "plugged back, in the journal");
    std::cout << "pull to \"connected\" in the journal: "
              << std::chrono::duration<double>(Clock::now() - pulled).count() << " s\n";
    expect(g.must("ls /dev/ | grep ttyUSB") == "ttyUSB0\n", "the adapter named ttyUSB0 again", g);
    std::cout << "after " << std::chrono::duration<double>(Clock::now() - flood).count()
              << " s of flood: " << usage << "CPU ticks (program, journals):\n"
              << cpu;
    expect(j.count(Printed::disconnect) == 1, "the pull's \"onDisconnect\" in the journal", g);
    expect(mainPid(g) == pid && property(g, "ActiveState") == "active",
           "the same main PID, still active", g);
    Transcript *t = j.of(pid);
    expect(t != nullptr, "the program's lines in the journal", g);
    std::size_t pending = t->count(Printed::pending);
    std::cout << "\"onPending\" lines kept in the unit's journal: " << pending << "\n";
    if (g.version >= 253) {
        // LogFilterPatterns= drops them before they are stored.
        expect(pending == 0, "no \"onPending\" stored (LogFilterPatterns=)", g);
        expectWellFormed(g, *t);
    } else {
        // Every line is kept up to the namespace's cap, which the flood
        // reaches: the banner and the first "connected" have rotated out.
        expect(pending > 0 && t->count(Printed::banner) == 0,
               "the flood to fill the unit's journal to its cap (the banner rotated out)", g);
    }
    // The system's own log: the note from before, and the kernel's, kept;
    // and no line of the unit's in it.
    const std::string kept = g.must("journalctl -o cat -t quenmoor-lane");
    expect(kept == "quenmoor-lane-before-the-flood\n",
           "the system's log from before the flood kept; it has: \"" + kept + "\"", g);
    expect(g.must("journalctl -k -b -o cat | grep -c 'Linux version'") == "1\n",
           "the kernel's boot log kept", g);
    expect(g.journal("").count(Printed::pending) == 0, "none of the flood in the system's journal",
           g);
}

// No pseudo-terminal to be had: the program says so, a pull ends it with
// SIGHUP, systemd starts it again (Restart=always), and it attaches again.
void unitNoPty(Guest &g)
{
    installUnit(g);
    g.must("mkdir -p /etc/systemd/system/quenmoor.service.d && printf '[Service]\\n"
           "InaccessiblePaths=/dev/ptmx\\n' >/etc/systemd/system/quenmoor.service.d/no-pty.conf "
           "&& systemctl daemon-reload");
    startUnit(g);
    const int first = mainPid(g);
    g.plug();
    Journal j = waitJournal(
        g, unitNamespace, [](const Journal &j) { return j.count(Printed::connected) >= 1; },
        "\"connected\" in the journal after a plug");
    expect(j.errors.size() == 1 && j.errors[0].rfind(noPtyLine, 0) == 0 &&
               j.errors[0].find("a cable pull will end it") != std::string::npos,
           "one line on standard error saying a pull will end it\n" + j.text, g);
    g.pull();
    g.plug();
    j = waitJournal(
        g, unitNamespace,
        [](const Journal &j) { return j.runs.size() >= 2 && j.count(Printed::connected) >= 2; },
        "a second process, started again by systemd, \"connected\" on the adapter plugged back");
    const int second = mainPid(g);
    expect(second != first && j.runs[0].first == first && j.runs[1].first == second,
           "a new main PID after the pull", g);
    expect(g.must("journalctl -u quenmoor -o cat | grep -c 'Scheduled restart job'") == "1\n",
           "one restart scheduled by systemd", g);
    // Ended by the pull's SIGHUP, whose handler puts the line's settings back
    // first: the service thread may say "onDisconnect" meanwhile, no more.
    expect(j.runs[0].second.count(Printed::disconnect) <= 1 &&
               j.runs[0].second.count(Printed::connected) == 1,
           "the first process ended by the pull, with one \"connected\" and at most the "
           "pull's \"onDisconnect\"",
           g);
    expect(property(g, "ActiveState") == "active", "the unit active again", g);
    for (auto &r : j.runs)
        expectWellFormed(g, r.second);
}

// The README's container recipe, as written: systemd-nspawn under
// systemd-run runs the program as the first process of a root that holds
// the package (the image builder made it with the recipe's first command),
// the adapter passed in while it is plugged. A pull and a plug show inside,
// and systemctl stop ends it at once, with SIGTERM: the unit inactive, not
// failed, its stop not waited out.
void containerRecipe(Guest &g)
{
    std::ifstream recipe(g.dir + "/container-recipe");
    std::vector<std::string> commands;
    for (std::string line; std::getline(recipe, line);)
        commands.push_back(line);
    const std::string stop = "systemctl stop quenmoor";
    std::string all;
    for (auto &c : commands)
        all += c + "\n";
    expect(commands.size() == 3 && commands[0].rfind("systemd-run --unit=quenmoor ", 0) == 0 &&
               commands[1] == "journalctl -f -u quenmoor" && commands[2] == stop,
           "the README's recipe to start the unit, follow its journal and stop it; it has:\n" + all,
           g);
    g.plug();
    expect(harness::eventually([&] { return g.sh("test -c /dev/ttyUSB0").status == 0; },
                               g.pace(eventDeadline)),
           "the adapter's node in the guest", g);
    g.must(commands[0]);
    Journal j = waitJournal(
        g, systemJournal, [](const Journal &j) { return j.count(Printed::connected) >= 1; },
        "\"connected\" in the journal, inside the container");
    const int pid = mainPid(g);
    expect(g.must("cat /proc/$(cat /proc/" + std::to_string(pid) +
                  "/task/*/children | cut -d' ' -f1)/status | grep ^NSpid: | tr -s '\\t ' ' '")
                   .find(" 1\n") != std::string::npos,
           "the program to be pid 1 of the container's PID namespace", g);
    g.pull();
    std::this_thread::sleep_for(milliseconds(50));
    g.plug();
    j = waitJournal(
        g, systemJournal,
        [](const Journal &j) {
            return j.count(Printed::disconnect) >= 1 && j.count(Printed::connected) >= 2;
        },
        "\"onDisconnect\", then \"connected\" on the adapter plugged back, inside the container");
    expect(g.must("ls /dev/ | grep ttyUSB") == "ttyUSB0\n", "the adapter named ttyUSB0 again", g);
    expect(j.runs.size() == 1 && j.errors.empty(),
           "one run, and nothing on standard error\n" + j.text, g);
    expectWellFormed(g, j.runs[0].second);
    const auto before = Clock::now();
    g.must(stop);
    const double took = std::chrono::duration<double>(Clock::now() - before).count();
    std::cout << "systemctl stop took " << took << " s (through the agent)\n";
    // A second or two, through the guest agent, in an emulated guest on a
    // busy machine; a program that the stop's SIGTERM does not end holds it
    // for its timeout, 90 s.
    expect(took < std::chrono::duration<double>(g.pace(seconds(5))).count(),
           "the stop to end it at once, not at the stop's timeout; it took " +
               std::to_string(took) + " s",
           g);
    const std::string state = g.sh("systemctl is-active quenmoor").out;
    expect(state == "inactive\n",
           "the unit inactive (not failed) after systemctl stop; it is " + state, g);
}

struct Case {
    const char *name;
    void (*run)(Guest &);
};

const Case cases[] = {
#define CASE(name, function) {#name, function},
#include "service-cases.def"
#undef CASE
};

} // namespace

int main(int argc, char **argv)
{
    using namespace harness;
    std::unique_ptr<Guest> g;
    return runDriver<Case>("service", "CASE DIR", {argv + 1, argv + argc}, cases,
                           [&](const Case &c, const std::vector<std::string> &words) {
                               const std::string dir = words[0];
                               return CaseRun{[&, dir] {
                                                  guest::throwIfSkipped(dir);
                                                  g = std::make_unique<Guest>(dir, c.name);
                                                  g->boot();
                                                  std::cout << "systemd " << g->version
                                                            << ", boot to running in "
                                                            << g->bootSeconds << " s\n";
                                                  c.run(*g);
                                              },
                                              nullptr,
                                              [&] { return g ? g->crash() : std::string(); }};
                           });
}
