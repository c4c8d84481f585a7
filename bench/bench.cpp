// SPDX-License-Identifier: MIT
// Measures how the monitor and tio handle a device that comes and goes, on the
// same virtual line and the same schedule of plugging and pulling, one program
// after the other, and prints a table with a column per program, then a
// key=value summary of this monitor's figures.
//
//   quenmoor-bench [--cycles N] [--seed S] PROGRAM
//   quenmoor-bench --busy      a busy loop, the other work on a shared core
//
// Times are medians and percentiles within this run: the machine is shared.

#include "device.hpp"
#include "recording.hpp"
#include "transcript.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

using namespace harness;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

double ms(Clock::duration d)
{
    return std::chrono::duration_cast<Ms>(d).count();
}

// CPU use over a few seconds, as a share of one core.
double cpuPercent(pid_t pid, Clock::duration over = seconds(2))
{
    long before = cpuTicks(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(over);
    long after = cpuTicks(pid);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (before < 0 || after < 0)
        return NAN;
    return 100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / secs;
}

// Puts every thread of the process on the CPUs of the set; threads it starts
// later inherit them from the thread that starts them.
void pin(pid_t pid, const cpu_set_t &cpus)
{
    for (pid_t thread : threadIds(pid))
        sched_setaffinity(thread, sizeof cpus, &cpus);
}

struct Snapshot {
    long rssKiB = -1;
    long fds = -1;
    long threads = -1;
};

// Of a process that has ended, the descriptors read -1.
Snapshot snapshot(pid_t pid)
{
    auto files = openFiles(pid);
    return {residentKiB(pid), files ? long(files->size()) : -1, long(threadCount(pid))};
}

// tio's lines for the same two moments: "[12:00:00.123] Connected" and
// "[12:00:00.456] Disconnected".
Printed tioSaid(const std::string &text)
{
    if (text.find("] Connected") != std::string::npos)
        return Printed::connected;
    if (text.find("] Disconnected") != std::string::npos)
        return Printed::disconnect;
    return Printed::other;
}

// A program to measure. Both are read the same way, through a pseudo-terminal,
// since tio writes nothing to a pipe until it exits.
struct Subject {
    std::string name;
    std::string path;
    Recording::Options options;
};

// One cycle of the schedule: `at` after the program said "connected", the line
// is either pulled, and a new one plugged `gap` later, or swapped: a new line
// is plugged and the old one pulled at once, so the device is already back
// when the program sees the hang-up.
struct Cycle {
    bool swap;
    milliseconds at;
    milliseconds gap;
};

// The program pauses for a second after every attach attempt, a successful one
// included; a swap in that pause waits for the pause to end.
constexpr milliseconds pause(1000);

// The same for every program: cycles alternate between a pull and a swap, each
// at a moment drawn uniformly from the first two seconds after "connected".
std::vector<Cycle> schedule(std::size_t cycles, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> at(0, 1999), gap(200, 1200);
    std::vector<Cycle> plan;
    for (std::size_t i = 1; i <= cycles; ++i) {
        bool swap = i % 2 == 0;
        milliseconds when(at(random));
        plan.push_back({swap, when, milliseconds(swap ? 0 : gap(random))});
    }
    return plan;
}

// With a busy job on the program's core, swaps at moments drawn from the
// first 900 ms after "connected", in the pause, and from 1.1 to 2 s, after
// it, taking turns: the same for every program.
std::vector<milliseconds> letGoMoments(std::size_t each, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> inPause(0, 899), after(1100, 1999);
    std::vector<milliseconds> moments;
    for (std::size_t i = 0; i < each; ++i) {
        moments.push_back(milliseconds(inPause(random)));
        moments.push_back(milliseconds(after(random)));
    }
    return moments;
}

// A busy job pinned to the program's core, and how the two fared there.
struct SharedCore {
    double busyPercent = NAN;    // the share of the core the busy job kept
    std::vector<double> noticed; // hang-up to noticed, ms, with it there, of swaps past the pause
    std::vector<double> closedInPause, closedAfterPause; // hang-up to descriptor closed, ms
};

// Every core the benchmark may use kept busy (stress-ng), in the
// benchmark's own session or in one of its own, and how the program fared:
// swaps after the pause.
struct Loaded {
    std::vector<double> noticed, closed, swapAfterPause; // ms
};

struct Results {
    std::string stopped; // why the run stopped early, if it did
    std::vector<double> noticed, closed, swapInPause, swapAfterPause, appear; // ms
    std::size_t missed = 0; // events that never came
    double cpuWaiting = NAN, cpuAttached = NAN;
    Snapshot atBase, atLast;
    std::size_t baseCycle = 0;
    std::optional<SharedCore> otherSession, sameSession;
    std::string sharedWhy;                     // when there are no shared-core figures
    std::optional<Loaded> loadHere, loadApart; // the load in the benchmark's session, in its own
    std::string loadWhy;                       // when there are no loaded figures
    double pendingPerSec = NAN;
    std::string pendingWhy;
    std::vector<double> closedStalled;       // ms, of the pulls whose line was let go in the stall
    std::size_t stalls = 0, heldStalled = 0; // pulls with output stalled; lines held throughout
};

const auto timeout = seconds(10);

// How long after `gone` the program let the line `old` go, in ms, asked as
// often as it can be for the moment the descriptor goes; none if it still
// held it after `within`, or ended.
std::optional<double> releaseTime(Recording &m, const std::string &old, Clock::time_point gone,
                                  Clock::duration within)
{
    Clock::time_point at;
    bool closed = false;
    eventually(
        [&] {
            at = Clock::now();
            closed = released(m.pid(), old);
            return closed || !m.running();
        },
        within, Clock::duration::zero());
    if (!closed)
        return std::nullopt;
    return ms(at - gone);
}

// One program under measurement, on two virtual lines that take turns.
class Trial
{
public:
    // The program starts with a line already there.
    Trial(const Subject &subject, Results &r) : r(r)
    {
        lines[live].plug();
        m = std::make_unique<Recording>(subject.path, subject.options);
    }

    bool connected()
    {
        lastConnect = next(Printed::connected, 0);
        return lastConnect.has_value();
    }
    pid_t pid() const { return m->pid(); }
    bool running() { return m->running(); }
    // Waits for the program to be attached and idle: connected, and past the
    // pause after the attach.
    void settle() { std::this_thread::sleep_until(*lastConnect + pause + milliseconds(200)); }

    // Runs one cycle; false if the program stopped connecting.
    bool run(const Cycle &c)
    {
        std::this_thread::sleep_until(*lastConnect + c.at);
        Clock::time_point from = hangUp(c.swap, &r.noticed, &r.closed);
        if (!c.swap) {
            std::this_thread::sleep_for(c.gap);
            from = Clock::now();
            lines[live].plug();
        }
        if (!reconnected())
            return false;
        double took = ms(*lastConnect - from);
        if (!c.swap)
            r.appear.push_back(took);
        else if (c.at < pause)
            r.swapInPause.push_back(took);
        else
            r.swapAfterPause.push_back(took);
        return true;
    }

    // Swaps the line under the program with a busy job pinned to its core,
    // one swap at each moment after "connected", timing the let-go of each;
    // the notice is timed for the swaps past the pause.
    SharedCore shareCore(int core, bool otherSession, const std::vector<milliseconds> &moments)
    {
        SharedCore s;
        cpu_set_t one, all;
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        cpu_set_t rest = all;
        CPU_CLR(core, &rest);
        settle();
        // The benchmark itself keeps off that core.
        pin(getpid(), rest);
        pin(m->pid(), one);
        Child::Options o;
        o.args = {"--busy"};
        o.sessionLeader = otherSession;
        Child busy("/proc/self/exe", o);
        pin(busy.pid(), one);
        std::this_thread::sleep_for(milliseconds(300));
        s.busyPercent = cpuPercent(busy.pid());
        // A "connected" to count the first moment from.
        hangUp(true, nullptr, nullptr);
        for (std::size_t i = 0; reconnected() && i < moments.size(); ++i) {
            std::this_thread::sleep_until(*lastConnect + moments[i]);
            const bool inPause = moments[i] < pause;
            hangUp(true, inPause ? nullptr : &s.noticed,
                   inPause ? &s.closedInPause : &s.closedAfterPause);
        }
        busy.stop(SIGKILL);
        pin(m->pid(), all);
        pin(getpid(), all);
        return s;
    }

    // Swaps after the pause with stress-ng keeping every core busy that the
    // benchmark may use, in its session or, `apart`, in one of its own.
    Loaded underLoad(bool apart, std::size_t swaps)
    {
        Loaded l;
        cpu_set_t all;
        sched_getaffinity(0, sizeof all, &all);
        settle();
        Child::Options o;
        o.args = {"--cpu", std::to_string(CPU_COUNT(&all)), "--quiet"};
        o.sessionLeader = apart;
        Child load(onPath("stress-ng"), o);
        std::this_thread::sleep_for(milliseconds(300));
        // A "connected" to count the first moment from.
        hangUp(true, nullptr, nullptr);
        for (std::size_t i = 0; reconnected() && i < swaps; ++i) {
            std::this_thread::sleep_until(*lastConnect + pause + milliseconds(300));
            const Clock::time_point from = hangUp(true, &l.noticed, &l.closed);
            if (reconnected())
                l.swapAfterPause.push_back(ms(*lastConnect - from));
            else
                break;
        }
        load.stop(SIGKILL);
        return l;
    }

    // Waiting for a device that is not there.
    double cpuWaiting()
    {
        lines[0].pull();
        lines[1].pull();
        std::this_thread::sleep_for(milliseconds(1500));
        return cpuPercent(m->pid());
    }

private:
    // How many lines of the kind the program has printed so far: a mark to
    // count the next one from, so that one lost line is one missed event,
    // not every later one.
    std::size_t mark(Printed what) const { return m->transcript().count(what); }

    // When the program printed the first line of the kind after the mark,
    // waiting up to the timeout.
    std::optional<Clock::time_point> next(Printed what, std::size_t mark)
    {
        if (!m->waitCount(what, mark + 1, timeout))
            return std::nullopt;
        return m->transcript().nth(what, mark + 1);
    }

    // Hangs the live line up, with the next one plugged first for a swap, and
    // records, where asked, when the program closed the line and when it
    // noticed. Returns when the line went.
    Clock::time_point hangUp(bool swap, std::vector<double> *noticed, std::vector<double> *closed)
    {
        std::string old = lines[live].slave();
        if (swap)
            lines[1 - live].plug();
        const std::size_t notices = mark(Printed::disconnect);
        connects = mark(Printed::connected);
        Clock::time_point gone = Clock::now();
        lines[live].pull();
        if (swap)
            live = 1 - live;
        if (closed) {
            if (auto took = releaseTime(*m, old, gone, timeout))
                closed->push_back(*took);
            else
                ++r.missed;
        }
        if (auto at = next(Printed::disconnect, notices)) {
            if (noticed)
                noticed->push_back(ms(*at - gone));
        } else {
            ++r.missed;
        }
        return gone;
    }

    // The "connected" after the last hang-up.
    bool reconnected()
    {
        lastConnect = next(Printed::connected, connects);
        if (!lastConnect)
            ++r.missed;
        return lastConnect.has_value();
    }

    Results &r;
    VirtualLine lines[2];
    int live = 0;
    std::unique_ptr<Recording> m;
    std::size_t connects = 0; // "connected" lines before the last hang-up
    std::optional<Clock::time_point> lastConnect;
};

// The core that a busy job shares with the program: the last this process
// may use, or none when it has only one.
int sharedCore()
{
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &all))
            return cpu;
    return -1;
}

// The moments of the swaps with a busy job on the program's core, in its
// session and in one of its own.
struct Busy {
    std::vector<milliseconds> sameSession, otherSession;
    std::size_t loadedSwaps; // with every core busy, each way
};

Results measure(const Subject &subject, const std::vector<Cycle> &plan, const Busy &busy)
{
    Results r;
    Trial t(subject, r);
    if (!t.connected()) {
        r.stopped = "never connected";
        return r;
    }
    t.settle();
    r.cpuAttached = cpuPercent(t.pid());
    r.baseCycle = std::min<std::size_t>(100, plan.size());

    for (std::size_t cycle = 1; cycle <= plan.size() && t.running(); ++cycle) {
        if (!t.run(plan[cycle - 1])) {
            r.stopped = "stopped connecting at cycle " + std::to_string(cycle);
            break;
        }
        if (cycle == r.baseCycle)
            r.atBase = snapshot(t.pid());
        if (cycle % 50 == 0)
            std::fprintf(stderr, "  %s: %zu of %zu cycles\n", subject.name.c_str(), cycle,
                         plan.size());
    }
    std::this_thread::sleep_for(milliseconds(300));
    r.atLast = snapshot(t.pid());

    int core = sharedCore();
    if (!r.stopped.empty()) {
        r.sharedWhy = "n/a: the run stopped early";
    } else if (core < 0) {
        r.sharedWhy = "n/a: one core only";
    } else {
        r.otherSession = t.shareCore(core, true, busy.otherSession);
        r.sameSession = t.shareCore(core, false, busy.sameSession);
    }
    if (!r.stopped.empty()) {
        r.loadWhy = "n/a: the run stopped early";
    } else if (onPath("stress-ng").empty()) {
        r.loadWhy = "n/a: stress-ng is not installed";
    } else {
        r.loadHere = t.underLoad(false, busy.loadedSwaps);
        r.loadApart = t.underLoad(true, busy.loadedSwaps);
    }
    r.cpuWaiting = t.cpuWaiting();
    return r;
}

// The longest a stall lasts: a line still held then is held throughout.
constexpr auto stallTime = seconds(5);

// Pulls the line while the program's output is stalled: nobody reads its
// terminal, and data is waiting that it would write there (for this monitor
// a byte it reports on every pass; tio writes what the device sends). Times
// how long the program takes to let the line go, then lets output move again
// and waits for the program to be back on a new line.
void stalledClose(const Subject &subject, std::size_t samples, Results &r)
{
    VirtualLine line;
    line.plug();
    Recording m(subject.path, subject.options);
    for (std::size_t i = 0; i < samples && m.running(); ++i) {
        const std::size_t connects = m.transcript().count(Printed::connected);
        if (!m.waitCount(Printed::connected, connects == 0 ? 1 : connects, timeout))
            return;
        std::this_thread::sleep_for(pause + milliseconds(200));
        m.pause();
        // More than the terminal holds, for tio to be left waiting to write.
        for (int k = 0; k < 256 && line.offer(std::string(1024, 'x')); ++k)
            std::this_thread::sleep_for(milliseconds(2));
        std::this_thread::sleep_for(milliseconds(300));
        const std::string old = line.slave();
        const Clock::time_point gone = Clock::now();
        line.pull();
        ++r.stalls;
        if (auto took = releaseTime(m, old, gone, stallTime))
            r.closedStalled.push_back(*took);
        else
            ++r.heldStalled;
        line.plug();
        m.resume();
        if (!m.waitCount(Printed::connected, connects + 1, timeout))
            return;
    }
}

// Input that is never read: the service reports it on every pass, and every
// report is a line down the pipe.
double pendingRate(const std::string &program)
{
    VirtualLine line;
    line.plug();
    Recording m(program);
    if (!m.waitCount(Printed::connected, 1, timeout))
        return NAN;
    std::this_thread::sleep_for(milliseconds(1200));
    std::size_t before = m.transcript().count(Printed::pending);
    line.send();
    auto start = Clock::now();
    std::this_thread::sleep_for(seconds(2));
    std::size_t after = m.transcript().count(Printed::pending);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return double(after - before) / secs;
}

// Nearest-rank percentile, q in (0, 1].
double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    std::size_t i = std::size_t(std::ceil(q * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Below this many samples a 99th percentile is only the maximum.
constexpr std::size_t enoughForP99 = 100;

// In its own session, a swap a cycle once it is attached and idle, 20 at
// most; in the same session, a swap of each kind a cycle, as many as a p99
// needs at most; with every core busy, a swap a cycle, 40 at most each way.
Busy busyMoments(std::size_t cycles, unsigned seed)
{
    return {letGoMoments(std::min(enoughForP99, cycles), seed),
            std::vector<milliseconds>(std::min<std::size_t>(20, cycles), pause + milliseconds(200)),
            std::min<std::size_t>(40, cycles)};
}

std::string fmt(double v, int decimals = 1)
{
    if (std::isnan(v))
        return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string p99(const std::vector<double> &v)
{
    return v.size() < enoughForP99 ? "too few" : fmt(percentile(v, 0.99), 2);
}

struct Column {
    std::string name;
    std::optional<Results> results;
    std::string why; // when there are no results
};

using Cell = std::function<std::string(const Results &)>;

// One figure: a row of the table and, given a key, an entry of the summary,
// whose value is the cell's unless it has one of its own. The summary leaves
// out a figure that reads "too few".
struct Figure {
    std::string row;
    Cell cell;
    std::string key = {};
    Cell value = {};
};

// Every figure, in the table's order, which is the summary's too. A new
// figure is a line here, a field of Results to fill, and a line in HACKING.md.
std::vector<Figure> figures()
{
    using Samples = std::vector<double> Results::*;
    auto median = [](Samples f) -> Cell {
        return [=](const Results &r) { return fmt(percentile(r.*f, 0.5), 2); };
    };
    auto high = [](Samples f) -> Cell { return [=](const Results &r) { return p99(r.*f); }; };
    auto max = [](Samples f) -> Cell {
        return [=](const Results &r) { return fmt(percentile(r.*f, 1.0), 2); };
    };
    using Shared = std::optional<SharedCore> Results::*;
    auto busyShare = [](Shared f) -> Cell {
        return [=](const Results &r) { return r.*f ? fmt((r.*f)->busyPercent) : r.sharedWhy; };
    };
    using BusySamples = std::vector<double> SharedCore::*;
    auto busyMedian = [](Shared f, BusySamples g) -> Cell {
        return [=](const Results &r) {
            return r.*f ? fmt(percentile(*(r.*f).*g, 0.5), 2) : r.sharedWhy;
        };
    };
    auto busyHigh = [](Shared f, BusySamples g) -> Cell {
        return [=](const Results &r) { return r.*f ? p99(*(r.*f).*g) : r.sharedWhy; };
    };
    auto busyHighValue = [](Shared f, BusySamples g) -> Cell {
        return [=](const Results &r) { return r.*f ? p99(*(r.*f).*g) : "n/a"; };
    };
    using Load = std::optional<Loaded> Results::*;
    using LoadSamples = std::vector<double> Loaded::*;
    auto loadMedian = [](Load f, LoadSamples g) -> Cell {
        return [=](const Results &r) {
            return r.*f ? fmt(percentile(*(r.*f).*g, 0.5), 2) : r.loadWhy;
        };
    };
    auto loadValue = [](Load f, LoadSamples g) -> Cell {
        return [=](const Results &r) { return r.*f ? fmt(percentile(*(r.*f).*g, 0.5), 2) : "n/a"; };
    };
    auto growth = [](long Snapshot::*f) -> Cell {
        return [=](const Results &r) {
            return std::to_string(r.baseCycle) + ": " + std::to_string(r.atBase.*f) + " / " +
                   std::to_string(r.atLast.*f);
        };
    };
    auto grown = [](long Snapshot::*f) -> Cell {
        return [=](const Results &r) { return std::to_string(r.atLast.*f - r.atBase.*f); };
    };
    const std::string inPause = "swap during the pause after an attach: hang-up to connected";
    const std::string afterPause = "swap after the pause: hang-up to connected";
    const std::string other = "busy job on its core, other session: ";
    const std::string same = "busy job on its core, same session: ";
    const std::string letGoInPause = same + "hang-up in the pause to descriptor closed";
    const std::string letGoAfter = same + "hang-up after the pause to descriptor closed";
    const std::string here = "every core busy, the load in this session: ";
    const std::string apart = "every core busy, the load in a session of its own: ";
    return {
        {"hang-up to noticed, median ms", median(&Results::noticed)},
        {"hang-up to noticed, p99 ms", high(&Results::noticed), "hangup_p99_ms"},
        {"hang-up to noticed, max ms", max(&Results::noticed), "hangup_max_ms"},
        {"hang-up to descriptor closed, median ms", median(&Results::closed), "fdclose_median_ms"},
        {"hang-up to descriptor closed, p99 ms", high(&Results::closed), "fdclose_p99_ms"},
        {"hang-up to descriptor closed, max ms", max(&Results::closed)},
        {"hang-up to descriptor closed, output stalled, median ms", median(&Results::closedStalled),
         "fdclose_stalled_median_ms"},
        {"lines held through a stall of " + std::to_string(stallTime.count()) + " s",
         [](const Results &r) {
             return std::to_string(r.heldStalled) + " of " + std::to_string(r.stalls);
         },
         "held_stalled", [](const Results &r) { return std::to_string(r.heldStalled); }},
        {inPause + ", median ms", median(&Results::swapInPause), "swap_in_pause_median_ms"},
        {inPause + ", max ms", max(&Results::swapInPause)},
        {afterPause + ", median ms", median(&Results::swapAfterPause),
         "swap_after_pause_median_ms"},
        {afterPause + ", max ms", max(&Results::swapAfterPause)},
        {"swaps during the pause / after it",
         [](const Results &r) {
             return std::to_string(r.swapInPause.size()) + " / " +
                    std::to_string(r.swapAfterPause.size());
         }},
        {"device appears to connected, median ms", median(&Results::appear)},
        {"device appears to connected, p99 ms", high(&Results::appear)},
        {"device appears to connected, max ms", max(&Results::appear), "appear_max_ms"},
        {"CPU waiting for the device, % of a core",
         [](const Results &r) { return fmt(r.cpuWaiting); }, "cpu_wait_pct"},
        {"CPU attached and idle, % of a core", [](const Results &r) { return fmt(r.cpuAttached); },
         "cpu_attached_pct"},
        {other + "its share of the core, %", busyShare(&Results::otherSession),
         "shared_core_other_pct",
         [](const Results &r) { return fmt(r.otherSession ? r.otherSession->busyPercent : NAN); }},
        {other + "hang-up to noticed, median ms",
         busyMedian(&Results::otherSession, &SharedCore::noticed)},
        {same + "its share of the core, %", busyShare(&Results::sameSession)},
        {same + "hang-up to noticed, median ms",
         busyMedian(&Results::sameSession, &SharedCore::noticed)},
        {letGoInPause + ", median ms",
         busyMedian(&Results::sameSession, &SharedCore::closedInPause)},
        {letGoInPause + ", p99 ms", busyHigh(&Results::sameSession, &SharedCore::closedInPause),
         "busy_letgo_pause_p99_ms",
         busyHighValue(&Results::sameSession, &SharedCore::closedInPause)},
        {letGoAfter + ", median ms",
         busyMedian(&Results::sameSession, &SharedCore::closedAfterPause)},
        {letGoAfter + ", p99 ms", busyHigh(&Results::sameSession, &SharedCore::closedAfterPause),
         "busy_letgo_after_p99_ms",
         busyHighValue(&Results::sameSession, &SharedCore::closedAfterPause)},
        {here + "hang-up to noticed, median ms", loadMedian(&Results::loadHere, &Loaded::noticed),
         "load_here_notice_median_ms", loadValue(&Results::loadHere, &Loaded::noticed)},
        {here + "hang-up to descriptor closed, median ms",
         loadMedian(&Results::loadHere, &Loaded::closed)},
        {here + afterPause + ", median ms", loadMedian(&Results::loadHere, &Loaded::swapAfterPause),
         "load_here_swap_median_ms", loadValue(&Results::loadHere, &Loaded::swapAfterPause)},
        {apart + "hang-up to noticed, median ms", loadMedian(&Results::loadApart, &Loaded::noticed),
         "load_apart_notice_median_ms", loadValue(&Results::loadApart, &Loaded::noticed)},
        {apart + "hang-up to descriptor closed, median ms",
         loadMedian(&Results::loadApart, &Loaded::closed)},
        {apart + afterPause + ", median ms",
         loadMedian(&Results::loadApart, &Loaded::swapAfterPause), "load_apart_swap_median_ms",
         loadValue(&Results::loadApart, &Loaded::swapAfterPause)},
        {"resident KiB after cycle N / after the last", growth(&Snapshot::rssKiB), "rss_growth_kib",
         grown(&Snapshot::rssKiB)},
        {"descriptors after cycle N / after the last", growth(&Snapshot::fds), "fd_growth",
         grown(&Snapshot::fds)},
        {"threads after cycle N / after the last", growth(&Snapshot::threads), "thread_growth",
         grown(&Snapshot::threads)},
        {"events that never came", [](const Results &r) { return std::to_string(r.missed); },
         "missed"},
        {"\"onPending\" lines per second, input pending, to a pipe",
         [](const Results &r) {
             return r.pendingWhy.empty() ? fmt(r.pendingPerSec, 0) : r.pendingWhy;
         },
         "pending_per_s"},
    };
}

void table(const std::vector<Figure> &rows, const std::vector<Column> &columns, std::size_t cycles)
{
    std::size_t first = 0;
    for (const Figure &f : rows)
        first = std::max(first, f.row.size());
    std::vector<std::size_t> width;
    for (auto &c : columns) {
        std::size_t w = c.name.size();
        for (const Figure &f : rows)
            w = std::max(w, (c.results ? f.cell(*c.results) : c.why).size());
        width.push_back(w);
    }
    std::printf("\n%zu cycles\n%-*s", cycles, int(first), "figure");
    for (std::size_t i = 0; i < columns.size(); ++i)
        std::printf("  %-*s", int(width[i]), columns[i].name.c_str());
    std::printf("\n");
    for (const Figure &f : rows) {
        std::printf("%-*s", int(first), f.row.c_str());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const Column &c = columns[i];
            std::printf("  %-*s", int(width[i]), (c.results ? f.cell(*c.results) : c.why).c_str());
        }
        std::printf("\n");
    }
    std::printf("Both programs write to a pseudo-terminal that is read as the lines come, but "
                "for the \"onPending\" rate, into a pipe.\n"
                "A p99 of fewer than %zu samples reads \"too few\".\n",
                enoughForP99);
    std::ifstream autogroup("/proc/sys/kernel/sched_autogroup_enabled");
    int on = -1;
    autogroup >> on;
    std::printf("The kernel's autogroup, which shares a core out between sessions, is %s.\n",
                on == 1   ? "on"
                : on == 0 ? "off"
                          : "unknown");
}

// The key=value line of one program's figures, for comparing runs.
void summary(const std::vector<Figure> &figures, const Results &r)
{
    std::string s;
    for (const Figure &f : figures) {
        if (f.key.empty())
            continue;
        std::string v = f.value ? f.value(r) : f.cell(r);
        if (v != "too few")
            s += (s.empty() ? "" : " ") + f.key + "=" + v;
    }
    std::printf("%s\n", s.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--busy") {
        for (volatile unsigned long spins = 0;; ++spins) {
        }
    }
    std::size_t cycles = 120;
    unsigned seed = 1;
    std::string program;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--cycles" && i + 1 < argc)
                cycles = std::stoul(argv[++i]);
            else if (a == "--seed" && i + 1 < argc)
                seed = unsigned(std::stoul(argv[++i]));
            else
                program = a;
        }
    } catch (const std::logic_error &) {
        program.clear(); // not a number: say how to call it
    }
    if (program.empty() || cycles == 0) {
        std::fprintf(stderr, "usage: quenmoor-bench [--cycles N] [--seed S] PROGRAM\n");
        return 2;
    }
    std::string why = enterPrivateDev();
    if (!why.empty()) {
        std::fprintf(stderr, "quenmoor-bench: %s\n", why.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<Cycle> plan = schedule(cycles, seed);
    const Busy busy = busyMoments(cycles, seed);
    const std::size_t stallSamples = std::min<std::size_t>(10, cycles);
    std::vector<Column> columns;
    {
        std::fprintf(stderr, "measuring quenmoor-demo over %zu cycles\n", cycles);
        Subject ours{"quenmoor-demo", program, {}};
        ours.options.output = Child::Output::terminal;
        Results r = measure(ours, plan, busy);
        r.pendingPerSec = pendingRate(program);
        stalledClose(ours, stallSamples, r);
        columns.push_back({ours.name, r, ""});
    }
    std::string tioPath = onPath("tio");
    if (tioPath.empty()) {
        columns.push_back({"tio", std::nullopt, "n/a: tio is not installed"});
    } else {
        std::fprintf(stderr, "measuring tio over %zu cycles\n", cycles);
        Subject tio{"tio", tioPath, {}};
        tio.options.args = {"--color", "none", devicePath};
        tio.options.output = Child::Output::terminal;
        tio.options.classify = tioSaid;
        Results r = measure(tio, plan, busy);
        r.pendingWhy = "n/a: tio reads the input";
        stalledClose(tio, stallSamples, r);
        columns.push_back({tio.name, r, ""});
    }
    for (auto &c : columns)
        if (c.results && !c.results->stopped.empty()) {
            c.why = "n/a: " + c.results->stopped;
            if (c.results->noticed.empty())
                c.results.reset();
        }
    std::fflush(stderr);
    const std::vector<Figure> all = figures();
    table(all, columns, cycles);
    for (auto &c : columns)
        if (c.results && !c.results->stopped.empty())
            std::printf("note: %s %s; its figures cover the cycles before that\n", c.name.c_str(),
                        c.results->stopped.c_str());
    if (!columns[0].results) {
        std::printf("no summary: quenmoor-demo gave no figures (%s)\n", columns[0].why.c_str());
        return 1;
    }
    summary(all, *columns[0].results);
    std::fflush(stdout);
    return 0;
}
