// Measures how the monitor and tio handle a device that comes and goes, on the
// same virtual line and the same schedule of plugging and pulling, one program
// after the other, and prints a table with a column per program.
//
//   quenmoor-bench [--cycles N] [--seed S] PROGRAM
//
// Times are medians and percentiles within this run: the machine is shared.

#include "harness.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

double ms(Clock::duration d)
{
    return std::chrono::duration_cast<Ms>(d).count();
}

enum class Kind { connected, disconnected };

// A program under measurement, seen through the moments it says it has
// connected or seen the device go.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual pid_t pid() const = 0;
    // When the n-th (from 1) event of the kind came, waiting up to the deadline.
    virtual std::optional<Clock::time_point> nth(Kind kind, std::size_t n,
                                                 Clock::duration deadline) = 0;
    virtual bool alive() = 0;
};

class Ours final : public Subject
{
public:
    explicit Ours(const std::string &program) : m(program) {}
    pid_t pid() const override { return m.pid(); }
    bool alive() override { return m.running(); }
    std::optional<Clock::time_point> nth(Kind kind, std::size_t n,
                                         Clock::duration deadline) override
    {
        Printed line = kind == Kind::connected ? Printed::connected : Printed::disconnect;
        if (!m.waitCount(line, n, deadline))
            return std::nullopt;
        std::size_t seen = 0;
        for (const Event &e : m.transcript().events)
            if (e.what == line && ++seen == n)
                return e.at;
        return std::nullopt;
    }
    Monitor &monitor() { return m; }

private:
    Monitor m;
};

// tio, on a pseudo-terminal of its own as its controlling terminal; its
// "Connected" and "Disconnected" lines are read from that terminal.
class Tio final : public Subject
{
public:
    explicit Tio(const std::string &path)
    {
        term = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (term < 0 || grantpt(term) != 0 || unlockpt(term) != 0)
            throw std::runtime_error("cannot make a terminal for tio");
        std::string slave = ptsname(term);
        pid_t parent = getpid();
        child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(126);
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
                _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2)
                close(fd);
            execl(path.c_str(), "tio", "--color", "none", devicePath, (char *)nullptr);
            _exit(127);
        }
        reader = std::thread([this] { read(); });
    }
    ~Tio() override
    {
        kill(child, SIGTERM);
        for (int i = 0; i < 200 && alive(); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        reader.join();
        close(term);
    }
    pid_t pid() const override { return child; }
    bool alive() override { return waitpid(child, nullptr, WNOHANG) == 0; }
    std::optional<Clock::time_point> nth(Kind kind, std::size_t n,
                                         Clock::duration deadline) override
    {
        std::unique_lock<std::mutex> hold(lock);
        auto &times = kind == Kind::connected ? connects : disconnects;
        if (!changed.wait_for(hold, deadline, [&] { return times.size() >= n || ended; }) ||
            times.size() < n)
            return std::nullopt;
        return times[n - 1];
    }

private:
    void read()
    {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(term, buf, sizeof buf);
            if (n <= 0)
                break; // EIO once tio has gone
            auto now = Clock::now();
            partial.append(buf, n);
            std::size_t end;
            std::lock_guard<std::mutex> hold(lock);
            while ((end = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                if (line.find("] Connected") != std::string::npos)
                    connects.push_back(now);
                else if (line.find("] Disconnected") != std::string::npos)
                    disconnects.push_back(now);
            }
            changed.notify_all();
        }
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
        changed.notify_all();
    }

    int term = -1;
    pid_t child = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Clock::time_point> connects, disconnects;
    bool ended = false;
    std::thread reader;
};

// Resident memory in KiB, -1 if it cannot be read.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// CPU time (user + system) in clock ticks, -1 if it cannot be read.
long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the command name: state is the 3rd, utime the 14th, stime the 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

struct Snapshot {
    long rssKiB = -1;
    long fds = -1;
    long threads = -1;
};

Snapshot snapshot(pid_t pid)
{
    return {residentKiB(pid), long(openFiles(pid).size()), long(threadCount(pid))};
}

// CPU use over a few seconds, as a share of one core.
double cpuPercent(pid_t pid, Clock::duration over = seconds(3))
{
    long before = cpuTicks(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(over);
    long after = cpuTicks(pid);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / secs;
}

struct Results {
    std::string skipped;                                   // why the run stopped early, if it did
    std::vector<double> noticed, closed, reattach, appear; // ms
    std::size_t missed = 0;                                // events that never came
    double cpuWait = NAN, cpuIdle = NAN;
    Snapshot atBase, atLast;
    std::size_t baseCycle = 0;
    double pendingPerSec = NAN;
    std::string pendingWhy;
};

// The schedule, the same for every program: cycles alternate between a pull
// (the line goes; a new one appears some time later) and a swap (the new line
// is already there when the old one hangs up).
Results measure(Subject &p, VirtualLine lines[2], std::size_t cycles, unsigned seed,
                const char *name)
{
    Results r;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> later(200, 1200); // ms until the device appears
    int live = 0;
    auto timeout = seconds(10);
    std::size_t connects = 1, hangups = 0;

    auto lastConnect = p.nth(Kind::connected, 1, timeout);
    if (!lastConnect) {
        r.skipped = "never connected";
        return r;
    }
    std::this_thread::sleep_for(milliseconds(1200));
    r.cpuIdle = cpuPercent(p.pid());
    r.baseCycle = std::min<std::size_t>(100, cycles);

    for (std::size_t cycle = 1; cycle <= cycles && p.alive(); ++cycle) {
        bool swap = cycle % 2 == 0;
        // Let the program settle into watching the line before it goes.
        auto settle = *lastConnect + milliseconds(swap ? 1200 : 200);
        std::this_thread::sleep_until(settle);

        std::string old = lines[live].slave();
        Clock::time_point gone;
        if (swap) {
            lines[1 - live].plug();
            gone = Clock::now();
            lines[live].pull();
            live = 1 - live;
        } else {
            gone = Clock::now();
            lines[live].pull();
        }
        ++hangups;
        auto until = gone + timeout;
        while (!released(p.pid(), old) && Clock::now() < until)
            ;
        if (released(p.pid(), old))
            r.closed.push_back(ms(Clock::now() - gone));
        else
            ++r.missed;
        if (auto at = p.nth(Kind::disconnected, hangups, timeout))
            r.noticed.push_back(ms(*at - gone));
        else
            ++r.missed;

        Clock::time_point from = gone;
        if (!swap) {
            std::this_thread::sleep_for(milliseconds(later(random)));
            from = Clock::now();
            lines[live].plug();
        }
        lastConnect = p.nth(Kind::connected, ++connects, timeout);
        if (!lastConnect) {
            ++r.missed;
            r.skipped = std::string("stopped connecting at cycle ") + std::to_string(cycle);
            break;
        }
        (swap ? r.reattach : r.appear).push_back(ms(*lastConnect - from));

        if (cycle == r.baseCycle)
            r.atBase = snapshot(p.pid());
        if (cycle % 50 == 0)
            std::fprintf(stderr, "  %s: %zu of %zu cycles\n", name, cycle, cycles);
    }
    std::this_thread::sleep_for(milliseconds(300));
    r.atLast = snapshot(p.pid());

    // Waiting for a device that is not there.
    lines[live].pull();
    std::this_thread::sleep_for(milliseconds(1500));
    r.cpuWait = cpuPercent(p.pid());
    return r;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    std::size_t i = std::size_t(std::ceil(q * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

std::string fmt(double v, int decimals = 1)
{
    if (std::isnan(v))
        return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Column {
    std::string name;
    std::optional<Results> results;
    std::string why; // when there are no results
};

void table(const std::vector<Column> &columns, std::size_t cycles)
{
    using Row = std::pair<std::string, std::function<std::string(const Results &)>>;
    auto stats = [](const char *what, std::vector<double> Results::*field) {
        return std::vector<Row>{
            {std::string(what) + ", median ms",
             [=](const Results &r) { return fmt(percentile(r.*field, 0.5), 2); }},
            {std::string(what) + ", p99 ms",
             [=](const Results &r) { return fmt(percentile(r.*field, 0.99), 2); }},
            {std::string(what) + ", max ms",
             [=](const Results &r) { return fmt(percentile(r.*field, 1.0), 2); }},
        };
    };
    std::vector<Row> rows;
    for (auto part : {stats("hang-up to noticed", &Results::noticed),
                      stats("hang-up to descriptor closed", &Results::closed),
                      stats("line already back: hang-up to connected", &Results::reattach),
                      stats("device appears to connected", &Results::appear)})
        rows.insert(rows.end(), part.begin(), part.end());
    auto base = [](const Results &r) { return std::to_string(r.baseCycle); };
    rows.insert(
        rows.end(),
        {
            {"CPU waiting for the device, % of a core",
             [](const Results &r) { return fmt(r.cpuWait); }},
            {"CPU attached and idle, % of a core", [](const Results &r) { return fmt(r.cpuIdle); }},
            {"resident KiB after cycle N / after the last",
             [=](const Results &r) {
                 return base(r) + ": " + std::to_string(r.atBase.rssKiB) + " / " +
                        std::to_string(r.atLast.rssKiB);
             }},
            {"descriptors after cycle N / after the last",
             [=](const Results &r) {
                 return base(r) + ": " + std::to_string(r.atBase.fds) + " / " +
                        std::to_string(r.atLast.fds);
             }},
            {"threads after cycle N / after the last",
             [=](const Results &r) {
                 return base(r) + ": " + std::to_string(r.atBase.threads) + " / " +
                        std::to_string(r.atLast.threads);
             }},
            {"events that never came", [](const Results &r) { return std::to_string(r.missed); }},
            {"\"onPending\" lines per second, input pending, to a pipe",
             [](const Results &r) {
                 return r.pendingWhy.empty() ? fmt(r.pendingPerSec, 0) : r.pendingWhy;
             }},
        });

    std::size_t first = 0;
    for (auto &row : rows)
        first = std::max(first, row.first.size());
    std::vector<std::size_t> width;
    for (auto &c : columns) {
        std::size_t w = c.name.size();
        for (auto &row : rows)
            w = std::max(w, (c.results ? row.second(*c.results) : c.why).size());
        width.push_back(w);
    }
    std::printf("\n%zu cycles\n%-*s", cycles, int(first), "figure");
    for (std::size_t i = 0; i < columns.size(); ++i)
        std::printf("  %-*s", int(width[i]), columns[i].name.c_str());
    std::printf("\n");
    for (auto &row : rows) {
        std::printf("%-*s", int(first), row.first.c_str());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const Column &c = columns[i];
            std::printf("  %-*s", int(width[i]),
                        (c.results ? row.second(*c.results) : c.why).c_str());
        }
        std::printf("\n");
    }
}

// Input that is never read: the service reports it on every pass, and every
// report is a line down the pipe.
double pendingRate(Ours &ours, VirtualLine &line)
{
    Monitor &m = ours.monitor();
    std::size_t connects = m.transcript().count(Printed::connected);
    line.plug();
    if (!m.waitCount(Printed::connected, connects + 1, seconds(10)))
        return NAN;
    std::this_thread::sleep_for(milliseconds(1200));
    std::size_t before = m.transcript().count(Printed::pending);
    line.send();
    auto start = Clock::now();
    std::this_thread::sleep_for(seconds(2));
    std::size_t after = m.transcript().count(Printed::pending);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    line.pull();
    return double(after - before) / secs;
}

std::string findTio()
{
    for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/tio";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

int main(int argc, char **argv)
{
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

    std::vector<Column> columns;
    {
        std::fprintf(stderr, "measuring quenmoor-demo over %zu cycles\n", cycles);
        VirtualLine lines[2];
        lines[0].plug();
        Ours ours(program);
        Results r = measure(ours, lines, cycles, seed, "quenmoor-demo");
        r.pendingPerSec = pendingRate(ours, lines[0]);
        columns.push_back({"quenmoor-demo", r, ""});
    }
    std::string tio = findTio();
    if (tio.empty()) {
        columns.push_back({"tio", std::nullopt, "n/a: tio is not installed"});
    } else {
        std::fprintf(stderr, "measuring tio over %zu cycles\n", cycles);
        VirtualLine lines[2];
        lines[0].plug();
        Tio t(tio);
        Results r = measure(t, lines, cycles, seed, "tio");
        r.pendingWhy = "n/a: tio reads the input";
        columns.push_back({"tio", r, ""});
    }
    for (auto &c : columns)
        if (c.results && !c.results->skipped.empty()) {
            c.why = "n/a: " + c.results->skipped;
            if (c.results->noticed.empty())
                c.results.reset();
        }
    std::fflush(stderr);
    table(columns, cycles);
    for (auto &c : columns)
        if (c.results && !c.results->skipped.empty())
            std::printf("note: %s %s; its figures cover the cycles before that\n", c.name.c_str(),
                        c.results->skipped.c_str());
    if (!columns[0].results) {
        std::printf("no summary: quenmoor-demo gave no figures (%s)\n", columns[0].why.c_str());
        return 1;
    }

    const Results &o = *columns[0].results;
    std::printf(
        "hangup_p99_ms=%s fdclose_p99_ms=%s reattach_p99_ms=%s appear_max_ms=%s "
        "cpu_wait_pct=%s cpu_idle_pct=%s rss_growth_kib=%ld fd_growth=%ld "
        "thread_growth=%ld missed=%zu pending_per_s=%s\n",
        fmt(percentile(o.noticed, 0.99), 2).c_str(), fmt(percentile(o.closed, 0.99), 2).c_str(),
        fmt(percentile(o.reattach, 0.99), 2).c_str(), fmt(percentile(o.appear, 1.0), 0).c_str(),
        fmt(o.cpuWait).c_str(), fmt(o.cpuIdle).c_str(), o.atLast.rssKiB - o.atBase.rssKiB,
        o.atLast.fds - o.atBase.fds, o.atLast.threads - o.atBase.threads, o.missed,
        fmt(o.pendingPerSec, 0).c_str());
    std::fflush(stdout);
    return 0;
}
