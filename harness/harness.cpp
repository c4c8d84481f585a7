#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool writeFile(const char *path, const std::string &data)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
}

std::string refused(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string enterPrivateDev()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return refused("cannot make a private mount namespace (unshare -m)");
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return refused("cannot make a user and mount namespace (unshare -rm)");
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return refused("cannot map the user into the new namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return refused("cannot make the mounts private");
    // Host nodes to carry over, opened once the namespace is ours (a bind
    // mount's source must be in it) and before /dev is covered.
    const char *nodes[] = {"null", "zero", "urandom"};
    int held[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = ::open((std::string("/dev/") + nodes[i]).c_str(), O_PATH | O_CLOEXEC);
        if (held[i] < 0)
            return refused(std::string("cannot open /dev/") + nodes[i]);
    }

    if (mount("quenmoor-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return refused("cannot mount a tmpfs on /dev");
    for (int i = 0; i < 3; ++i) {
        std::string path = std::string("/dev/") + nodes[i];
        std::string from = "/proc/self/fd/" + std::to_string(held[i]);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            return refused("cannot create " + path);
        ::close(fd);
        if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return refused("cannot bind " + path);
        ::close(held[i]);
    }
    if (mkdir("/dev/pts", 0755) != 0 || mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return refused("cannot mount a devpts instance");
    if (symlink("pts/ptmx", "/dev/ptmx") != 0)
        return refused("cannot link /dev/ptmx");
    return {};
}

void VirtualLine::plug()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("posix_openpt");
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        ::close(fd);
        fail("grantpt/unlockpt");
    }
    char name[64];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        fail("ptsname");
    }
    // Link under a temporary name, then rename over the node: the device
    // appears whole, never half made.
    std::string temp = std::string(devicePath) + ".new";
    ::unlink(temp.c_str());
    if (symlink(name, temp.c_str()) != 0 || rename(temp.c_str(), devicePath) != 0) {
        ::close(fd);
        fail(std::string("cannot link ") + devicePath);
    }
    pull();
    master = fd;
    slavePath = name;
}

void VirtualLine::hangUp()
{
    if (master >= 0)
        ::close(master);
    master = -1;
}

void VirtualLine::pull()
{
    if (master < 0)
        return;
    hangUp();
    char target[64];
    ssize_t n = readlink(devicePath, target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == slavePath)
        ::unlink(devicePath);
    slavePath.clear();
}

void VirtualLine::send(char byte)
{
    if (::write(master, &byte, 1) != 1)
        fail("write to the line");
}

const char *text(Line line)
{
    switch (line) {
    case Line::banner: return "Quenmoor demo";
    case Line::connected: return "connected";
    case Line::pending: return "onPending";
    case Line::expired: return "onExpired";
    case Line::disconnect: return "onDisconnect";
    case Line::output: return "onOutput";
    case Line::other: break;
    }
    return "?";
}

std::size_t Transcript::count(Line line) const
{
    std::size_t n = 0;
    for (const Event &e : events)
        if (e.line == line)
            n += e.count;
    return n;
}

std::string Transcript::str() const
{
    std::ostringstream s;
    for (const Event &e : events) {
        if (e.line == Line::other)
            s << "  [garbled] \"" << e.raw << "\"\n";
        else if (e.count > 1)
            s << "  " << text(e.line) << " (x" << e.count << ")\n";
        else
            s << "  " << text(e.line) << "\n";
    }
    return events.empty() ? "  (nothing)\n" : s.str();
}

Monitor::Monitor(const std::string &program, const Options &options)
{
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0 || pipe2(wake, O_CLOEXEC) != 0)
        fail("pipe");
    std::vector<std::string> words = options.wrapper;
    words.push_back(program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        // Only async-signal-safe calls from here to exec. The program must
        // not outlive whoever started it, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        // Its own process group (or session), so a Ctrl-C meant for the
        // caller reaches the caller, which then ends the program itself.
        if (options.sessionLeader)
            setsid();
        else
            setpgid(0, 0);
        // Standard input is an empty pipe, not /dev/null, so no test of a
        // link to /dev/null sees it as the line.
        int in[2];
        if (pipe(in) != 0)
            _exit(126);
        dup2(in[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        if (options.maxFiles > 0) {
            rlimit limit{rlim_t(options.maxFiles), rlim_t(options.maxFiles)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execvp(argv[0], argv.data());
        const char msg[] = "cannot run the program under test\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
    reader = std::thread(&Monitor::read, this);
}

Monitor::~Monitor()
{
    if (running())
        stop(SIGKILL);
    char byte = 0;
    (void)!::write(wake[1], &byte, 1);
    reader.join();
    for (int fd : {out, err, wake[0], wake[1]})
        ::close(fd);
}

void Monitor::take(const std::string &line, Clock::time_point at)
{
    Line kind = Line::other;
    for (Line l : {Line::banner, Line::connected, Line::pending, Line::expired, Line::disconnect,
                   Line::output})
        if (line == text(l))
            kind = l;
    std::vector<Event> &ev = seen.events;
    if (kind == Line::pending && !ev.empty() && ev.back().line == Line::pending)
        ++ev.back().count;
    else
        ev.push_back({kind, 1, at, kind == Line::other ? line : std::string()});
}

void Monitor::read()
{
    std::string partial;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3] = {
            {outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[2].revents)
            break;
        auto now = Clock::now();
        if (fds[0].revents) {
            ssize_t n = ::read(out, buf, sizeof buf);
            std::lock_guard<std::mutex> hold(lock);
            if (n <= 0) {
                outOpen = false;
                if (!partial.empty())
                    take(partial, now); // a line cut short counts as garbled
                partial.clear();
            } else {
                partial.append(buf, n);
                std::size_t start = 0, end;
                while ((end = partial.find('\n', start)) != std::string::npos) {
                    take(partial.substr(start, end - start), now);
                    start = end + 1;
                }
                partial.erase(0, start);
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::read(err, buf, sizeof buf);
            std::lock_guard<std::mutex> hold(lock);
            if (n <= 0)
                errOpen = false;
            else if (errText.size() < (1u << 20))
                errText.append(buf, n);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
}

bool Monitor::waitFor(const std::function<bool(const Transcript &)> &done, Clock::duration deadline)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, deadline, [&] { return done(seen) || ended; }) && done(seen);
}

bool Monitor::waitCount(Line line, std::size_t n, Clock::duration deadline)
{
    return waitFor([&](const Transcript &t) { return t.count(line) >= n; }, deadline);
}

Transcript Monitor::transcript() const
{
    std::lock_guard<std::mutex> hold(lock);
    return seen;
}

std::string Monitor::errors() const
{
    std::lock_guard<std::mutex> hold(lock);
    return errText;
}

bool Monitor::running()
{
    if (child > 0 && status == -1) {
        int st;
        if (waitpid(child, &st, WNOHANG) == child)
            status = st;
    }
    return child > 0 && status == -1;
}

int Monitor::stop(int sig)
{
    if (running())
        kill(child, sig);
    int st = wait(seconds(60));
    if (st == -1) {
        kill(child, SIGKILL);
        st = wait(seconds(10));
    }
    return st;
}

int Monitor::wait(Clock::duration deadline)
{
    auto until = Clock::now() + deadline;
    while (running()) {
        if (Clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // Let the reader take whatever the program wrote last.
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, seconds(10), [&] { return ended; });
    return status;
}

std::vector<std::string> openFiles(pid_t pid)
{
    std::vector<std::string> files;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[512];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            files.emplace_back(target, n);
    }
    closedir(d);
    return files;
}

bool released(pid_t pid, const std::string &line)
{
    for (const std::string &f : openFiles(pid))
        if (f == line || f == line + " (deleted)")
            return false;
    return true;
}

std::size_t threadCount(pid_t pid)
{
    std::size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return 0;
    while (dirent *entry = readdir(d))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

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

} // namespace harness
