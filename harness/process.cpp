// SPDX-License-Identifier: MIT
// Starting children and reading processes from /proc (process.hpp).

#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

std::string onPath(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

void throwSystemError(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool eventually(const std::function<bool()> &done, Clock::duration deadline, Clock::duration every)
{
    auto until = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

Child::Child(const std::string &program, const Options &options)
{
    std::vector<std::string> words = options.wrapper;
    words.push_back(program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The environment, made here: the child may only make system calls.
    std::vector<std::string> env = options.env;
    for (char **e = environ; *e; ++e) {
        const std::string name = std::string(*e).substr(0, std::string(*e).find('=') + 1);
        if (std::none_of(options.env.begin(), options.env.end(),
                         [&](const std::string &v) { return v.rfind(name, 0) == 0; }))
            env.emplace_back(*e);
    }
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    if (options.cpu >= 0)
        CPU_SET(options.cpu, &pinned);

    // The child's ends of its streams, which only the child keeps.
    int in = -1, out = -1, err = -1;
    auto giveUp = [&](const std::string &what) {
        int cause = errno;
        for (int fd : {outFd, errFd, out, err != out ? err : -1})
            if (fd >= 0)
                ::close(fd);
        errno = cause;
        throwSystemError(what);
    };
    if (options.output == Output::terminal) {
        outFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (outFd < 0 || grantpt(outFd) != 0 || unlockpt(outFd) != 0 ||
            ptsname_r(outFd, name, sizeof name) != 0)
            giveUp("cannot make a terminal for the child");
        // Opened with O_NOCTTY, it becomes no one's controlling terminal.
        in = out = err = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in < 0)
            giveUp(std::string("cannot open ") + name);
        int e[2];
        if (options.errorsApart) {
            if (pipe2(e, O_CLOEXEC) != 0)
                giveUp("pipe");
            errFd = e[0];
            err = e[1];
        }
    } else {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0)
            giveUp("pipe");
        outFd = o[0];
        out = o[1];
        if (pipe2(e, O_CLOEXEC) != 0)
            giveUp("pipe");
        errFd = e[0];
        err = e[1];
        if (options.errorsFull) {
            // One page, filled until it takes no more.
            const char fill[64] = {};
            if (fcntl(err, F_SETPIPE_SZ, 4096) < 0 || fcntl(err, F_SETFL, O_NONBLOCK) != 0)
                giveUp("cannot fill standard error's pipe");
            for (ssize_t n; (n = ::write(err, fill, sizeof fill)) > 0;)
                filler += std::size_t(n);
            if (errno != EAGAIN || fcntl(err, F_SETFL, 0) != 0)
                giveUp("cannot fill standard error's pipe");
        }
    }
    // Where the process between says which is the program.
    int report[2] = {-1, -1};
    if (options.pidNamespace && pipe2(report, O_CLOEXEC) != 0)
        giveUp("pipe");

    pid_t parent = getpid();
    id = fork();
    if (id < 0)
        giveUp("fork");
    if (id == 0) {
        // The parent may have threads, so from here to exec the child makes
        // system calls only, through async-signal-safe functions and execvp
        // (glibc's searches PATH on the stack, with no allocation). The child
        // must not outlive whoever started it, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        // Its own process group (or session), so a Ctrl-C meant for the
        // caller reaches the caller, which then ends the child itself.
        if (options.sessionLeader || options.ownTerminal || !options.controllingTerminal.empty())
            setsid();
        else
            setpgid(0, 0);
        if (options.pidNamespace) {
            // The program is this one's child, pid 1 of the new namespace.
            if (unshare(CLONE_NEWPID) != 0)
                _exit(126);
            const pid_t program = fork();
            if (program < 0)
                _exit(126);
            if (program > 0) {
                for (int fd = 0; fd < 1024; ++fd)
                    if (fd != report[1])
                        ::close(fd);
                (void)!::write(report[1], &program, sizeof program);
                ::close(report[1]);
                int st;
                while (waitpid(program, &st, 0) < 0 && errno == EINTR) {
                }
                if (WIFSIGNALED(st)) {
                    signal(WTERMSIG(st), SIG_DFL);
                    kill(getpid(), WTERMSIG(st));
                }
                _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL); // that one's end is the harness's
        }
        if (options.ownTerminal && ioctl(in, TIOCSCTTY, 0) != 0)
            _exit(126);
        // On pipes, standard input is an empty pipe at end of file rather
        // than /dev/null: the only /dev/null the program can hold is then one
        // it opened through a link at the device's path.
        if (in < 0) {
            int empty[2];
            if (pipe(empty) != 0)
                _exit(126);
            in = empty[0];
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (std::find(options.passedOn.begin(), options.passedOn.end(), fd) ==
                options.passedOn.end())
                ::close(fd);
        for (int fd : options.passedOn)
            fcntl(fd, F_SETFD, 0); // kept across exec
        for (int fd : options.closed)
            ::close(fd);
        if (options.maxFiles > 0) {
            rlimit limit{rlim_t(options.maxFiles), rlim_t(options.maxFiles)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.inherited > 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null != 3)
                _exit(126);
            for (int fd = 4; fd < 3 + options.inherited; ++fd)
                if (dup2(null, fd) != fd)
                    _exit(126);
        }
        if (!options.controllingTerminal.empty()) {
            // Taken at the open, it is the caller's to see that it was
            // (qemu-user answers no TIOCGSID).
            const int tty = ::open(options.controllingTerminal.c_str(),
                                   O_RDWR | (options.terminalAtOpen ? 0 : O_NOCTTY));
            if (tty < 0 || (!options.terminalAtOpen && ioctl(tty, TIOCSCTTY, 0) != 0))
                _exit(126);
            ::close(tty);
        }
        if (options.cpu >= 0 && sched_setaffinity(0, sizeof pinned, &pinned) != 0)
            _exit(126);
        // No core dumps left behind, by a program ended with SIGQUIT say.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (options.nonBlocking)
            fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        for (int sig : options.ignored)
            signal(sig, SIG_IGN);
        if (options.noCapabilities) {
            // Out of the bounding and ambient sets, and dropped now, so that
            // even root gets none back at exec.
            for (int cap = 0; cap < 64; ++cap)
                prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2]{};
            if (syscall(SYS_capset, &header, none) != 0)
                _exit(126);
        }
        execvpe(argv[0], argv.data(), envp.data());
        const char msg[] = "cannot run the program under test\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    // Only the child keeps its ends, so our reads end when it does.
    ::close(out);
    if (err != out)
        ::close(err);
    waited = id;
    if (options.pidNamespace) {
        ::close(report[1]);
        pid_t program = -1;
        const ssize_t n = ::read(report[0], &program, sizeof program);
        ::close(report[0]);
        if (n != sizeof program) {
            stop(SIGKILL);
            throw std::runtime_error("cannot start the program in a PID namespace of its own");
        }
        id = program;
    }
}

void Child::closeOut()
{
    if (outFd >= 0)
        ::close(outFd);
    outFd = -1;
}

Child::~Child()
{
    if (running())
        stop(SIGKILL);
    for (int fd : {outFd, errFd})
        if (fd >= 0)
            ::close(fd);
}

bool Child::running()
{
    if (status == -1) {
        int st;
        if (waitpid(waited, &st, WNOHANG) == waited)
            status = st;
    }
    return status == -1;
}

int Child::wait(Clock::duration deadline)
{
    if (!eventually([&] { return !running(); }, deadline, milliseconds(5)))
        return -1;
    return status;
}

int Child::stop(int sig)
{
    if (running())
        kill(id, sig);
    int st = wait(seconds(60));
    if (st == -1) {
        kill(id, SIGKILL);
        kill(waited, SIGKILL);
        st = wait(seconds(10));
    }
    return st;
}

std::string howItEnded(int status)
{
    if (status == -1)
        return "it was still running";
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (!WIFSIGNALED(status))
        return "it ended with wait status " + std::to_string(status);
    std::string how = std::string("it ended by ") + strsignal(WTERMSIG(status));
    if (WTERMSIG(status) == SIGKILL)
        how += ", which stop() sends when a signal has not ended it in a minute";
    return how;
}

std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return statFields(
        std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>()));
}

std::vector<std::string> statFields(const std::string &all)
{
    // The command name may hold spaces and parentheses; it ends at the last ')'.
    std::size_t close = all.rfind(") ");
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(all.substr(close + 2));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

namespace {

// A figure of /proc/PID/status in KiB; -1 if the process is not there.
long statusKiB(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

long ticksOf(const std::vector<std::string> &f)
{
    if (f.size() <= 15 - 3)
        return -1;
    return std::stol(f[14 - 3]) + std::stol(f[15 - 3]); // utime, stime
}

} // namespace

long residentKiB(pid_t pid)
{
    return statusKiB(pid, "VmRSS:");
}

long virtualKiB(pid_t pid)
{
    return statusKiB(pid, "VmSize:");
}

std::size_t mappingCount(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        ++n;
    return n;
}

long cpuTicks(pid_t pid)
{
    return ticksOf(statFields(pid));
}

namespace {

// Of one of the process's threads; -1 if it is not there.
long threadTicks(pid_t pid, pid_t tid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    return ticksOf(statFields(
        std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>())));
}

} // namespace

long otherThreadsTicks(pid_t pid)
{
    long ticks = 0;
    for (pid_t tid : threadIds(pid)) {
        if (tid == pid)
            continue;
        const long t = threadTicks(pid, tid);
        if (t > 0) // a thread that has just ended reads as none
            ticks += t;
    }
    return ticks;
}

long mainThreadTicks(pid_t pid)
{
    return threadTicks(pid, pid);
}

std::vector<pid_t> threadIds(pid_t pid)
{
    std::vector<pid_t> ids;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return ids;
    while (dirent *entry = readdir(d))
        if (entry->d_name[0] != '.')
            ids.push_back(pid_t(std::stol(entry->d_name)));
    closedir(d);
    return ids;
}

namespace {

// Whether the process is there and has not ended: an ended process that is
// not yet waited for still has a /proc entry, with no descriptors in it.
bool live(pid_t pid)
{
    std::vector<std::string> f = statFields(pid);
    return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// Fills `files` with the targets of the process's descriptors; false if they
// cannot be read, or the process has ended.
bool listFiles(pid_t pid, std::vector<std::string> &files)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[512];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            files.emplace_back(target, n);
    }
    closedir(d);
    return live(pid);
}

} // namespace

std::string fileOf(pid_t pid, int fd)
{
    char target[512];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

std::optional<std::vector<std::string>> openFiles(pid_t pid)
{
    std::vector<std::string> files;
    if (!listFiles(pid, files))
        return std::nullopt;
    return files;
}

bool released(pid_t pid, const std::string &pts)
{
    std::vector<std::string> files;
    if (!listFiles(pid, files))
        return false;
    for (const std::string &f : files)
        if (f == pts || f == pts + " (deleted)")
            return false;
    return true;
}

} // namespace harness
