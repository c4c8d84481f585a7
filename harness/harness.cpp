/*
 * Runs a program against a pseudo-terminal linked at a device path and turns what it prints into a
 * record that can be checked. Entering the private /dev comes before plugging a line, or the link
 * would land in the host's /dev. Each monitor has a reader thread that polls the child's streams
 * and passes standard output through the line cutter and classifier into a transcript. A mutex
 * guards that transcript, and a condition variable wakes those waiting on it. Stopping ends the
 * child first, then lets the reader take the last output. The /proc helpers look at a process from
 * outside.
 */
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

// Reads errno, so it must follow the failed call directly, with nothing between that could
// overwrite it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool writeFile(const char *path, const std::string &data)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data goes in one write, as the kernel requires for the uid and gid maps; a short write
    // counts as a failure.
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
}

// The counterpart of fail() for enterPrivateDev(), which returns its reason instead of throwing,
// so a caller can decide what a refusal means.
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
        // Both ids are read before unshare(), because in a new user namespace with no map yet they
        // would read as the overflow id.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // The kernel refuses a new user namespace to a process with several threads, so this must
        // run before a Monitor starts its reader.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return refused("cannot make a user and mount namespace (unshare -rm)");
        // An unprivileged process may write gid_map only after setgroups is denied, hence the
        // order. For uid 1000 the map is "0 1000 1": root inside is user 1000 outside, for a range
        // of one id.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return refused("cannot map the user into the new namespace");
    }
    // Without this, mounts made below could propagate to the namespace this one was copied from.
    // MS_REC covers the mounts beneath / as well.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return refused("cannot make the mounts private");
    // Host nodes to carry over, opened once the namespace is ours (a bind
    // mount's source must be in it) and before /dev is covered.
    const char *nodes[] = {"null", "zero", "urandom"};
    int held[3];
    for (int i = 0; i < 3; ++i) {
        // O_PATH takes a handle on the node without opening the device, which is enough to name it
        // as a bind source later.
        held[i] = ::open((std::string("/dev/") + nodes[i]).c_str(), O_PATH | O_CLOEXEC);
        if (held[i] < 0)
            return refused(std::string("cannot open /dev/") + nodes[i]);
    }

    if (mount("quenmoor-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return refused("cannot mount a tmpfs on /dev");
    for (int i = 0; i < 3; ++i) {
        std::string path = std::string("/dev/") + nodes[i];
        // The tmpfs now hides the host's nodes, but this /proc link still leads to the one held
        // open.
        std::string from = "/proc/self/fd/" + std::to_string(held[i]);
        // A bind mount needs an existing target, so an empty file is made for the node to cover.
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            return refused("cannot create " + path);
        ::close(fd);
        if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return refused("cannot bind " + path);
        ::close(held[i]);
    }
    // A new instance keeps its own set of terminals apart from the host's. Its ptmx node has no
    // permissions by default, so ptmxmode opens it to every user.
    if (mkdir("/dev/pts", 0755) != 0 || mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return refused("cannot mount a devpts instance");
    // posix_openpt() opens /dev/ptmx; the link sends it to the instance just mounted.
    if (symlink("pts/ptmx", "/dev/ptmx") != 0)
        return refused("cannot link /dev/ptmx");
    return {};
}

bool eventually(const std::function<bool()> &done, Clock::duration deadline, Clock::duration every)
{
    auto until = Clock::now() + deadline;
    // The condition is asked before the clock, so it is tried at least once even with a deadline
    // of zero. With 50 ms and a step of 20 ms it is asked at about 0, 20, 40 and 60 ms, then given
    // up.
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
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
    // The old line goes after the rename, so devicePath leads to the new slave before the old
    // master closes. The new master and path are stored last, since pull() clears both fields.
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
    // An empty path means nothing is plugged, which makes a second pull, or the destructor after
    // one, do nothing.
    if (slavePath.empty())
        return;
    hangUp();
    char target[64];
    ssize_t n = readlink(devicePath, target, sizeof target - 1);
    // readlink() writes no terminating null, so the length bounds the comparison. A node that
    // another line has since replaced names a different slave and is left alone.
    if (n > 0 && std::string(target, n) == slavePath)
        ::unlink(devicePath);
    slavePath.clear();
}

void VirtualLine::send(char byte)
{
    // With no master open the descriptor is -1, so the write fails and this throws.
    if (::write(master, &byte, 1) != 1)
        fail("write to the line");
}

const char *text(Printed what)
{
    switch (what) {
    case Printed::banner: return "Quenmoor demo";
    case Printed::connected: return "connected";
    case Printed::pending: return "onPending";
    case Printed::expired: return "onExpired";
    case Printed::disconnect: return "onDisconnect";
    case Printed::output: return "onOutput";
    case Printed::other: break;
    }
    return "?";
}

Printed programSaid(const std::string &text)
{
    // A new kind must be added to this list as well as to text(), or its lines are taken as
    // Printed::other.
    for (Printed p : {Printed::banner, Printed::connected, Printed::pending, Printed::expired,
                      Printed::disconnect, Printed::output})
        if (text == harness::text(p))
            return p;
    return Printed::other;
}

void Transcript::add(Printed what, const std::string &text, Clock::time_point at)
{
    // Only neighbouring "onPending" lines merge: two of them, an "onOutput" and one more give
    // three events with counts 2, 1 and 1. The merged event keeps the time of its first line.
    if (what == Printed::pending && !events.empty() && events.back().what == Printed::pending)
        ++events.back().count;
    else
        events.push_back({what, 1, at, what == Printed::other ? text : std::string()});
}

std::size_t Transcript::count(Printed what) const
{
    std::size_t n = 0;
    for (const Event &e : events)
        if (e.what == what)
            n += e.count;
    return n;
}

std::optional<Clock::time_point> Transcript::nth(Printed what, std::size_t n) const
{
    std::size_t seen = 0;
    // `seen` grows by whole runs. With pending runs of 3 and then 2, n = 4 takes it from 3 to 5
    // and returns the second run's time; n = 5 returns that same time, as a run stores just its
    // first.
    for (const Event &e : events)
        if (e.what == what && (seen += e.count) >= n)
            return e.at;
    return std::nullopt;
}

std::string Transcript::str() const
{
    std::ostringstream s;
    for (const Event &e : events) {
        if (e.what == Printed::other)
            s << "  [garbled] \"" << e.raw << "\"\n";
        else if (e.count > 1)
            s << "  " << text(e.what) << " (x" << e.count << ")\n";
        else
            s << "  " << text(e.what) << "\n";
    }
    return events.empty() ? "  (nothing)\n" : s.str();
}

std::string Transcript::wellFormedBreach() const
{
    if (count(Printed::other) != 0)
        return "every line whole and one of the program's texts";
    // No output at all is a breach too, and testing for it first keeps front() off an empty list.
    if (events.empty() || events.front().what != Printed::banner || count(Printed::banner) != 1)
        return "the banner \"Quenmoor demo\" once, before anything else";
    return {};
}

std::string Transcript::cycleBreach() const
{
    bool attached = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Printed what = events[i].what;
        // Entries are events, not lines: a run of merged "onPending" lines counts as one.
        const std::string where = " (entry " + std::to_string(i + 1) + " of the output)";
        if (what == Printed::connected) {
            if (attached)
                return "no \"connected\" while a port is still attached" + where;
            attached = true;
        } else if (what == Printed::disconnect) {
            if (!attached)
                return "one \"onDisconnect\" per attached port" + where;
            // Anything after this but a banner or "connected" is a breach: banner, "connected",
            // "onDisconnect", "onOutput" fails at entry 4. Output that ends while still attached
            // is no breach.
            attached = false;
        } else if (what != Printed::banner && !attached) {
            return std::string("no \"") + text(what) + "\" from a port that has gone" + where;
        }
    }
    return {};
}

void OutputReader::take(const char *data, std::size_t size, Clock::time_point at)
{
    // Reads may split a line anywhere: "conn" and then "ected\non" add "connected" and keep "on"
    // for the next call. A line gets the time of the read that brought its newline.
    partial.append(data, size);
    std::size_t start = 0, end;
    while ((end = partial.find('\n', start)) != std::string::npos) {
        add(partial.substr(start, end - start), at);
        start = end + 1;
    }
    partial.erase(0, start);
}

void OutputReader::end(Clock::time_point at)
{
    if (!partial.empty())
        add(partial, at); // a line cut short counts as garbled
    // Once cleared, a second end() adds nothing.
    partial.clear();
}

void OutputReader::add(std::string text, Clock::time_point at)
{
    // Just one '\r' is dropped, and only on a terminal; on pipes it stays in the text, so
    // programSaid() does not recognise the line.
    if (terminal && !text.empty() && text.back() == '\r')
        text.pop_back();
    into.add(classify(text), text, at);
}

Child::Child(const std::string &program, const Options &options)
{
    // The wrapper comes first, so {"valgrind", "-q"} with program p and argument a runs "valgrind
    // -q p a".
    std::vector<std::string> words = options.wrapper;
    words.push_back(program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    // Built before the fork because allocating is not allowed in the child. The pointers lead into
    // `words`, which must not change from here on.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The child's ends of its streams, which only the child keeps.
    int in = -1, out = -1, err = -1;
    // A constructor that throws gets no destructor call, so the descriptors are closed here. On a
    // terminal `out` and `err` are the same one and must be closed once. errno is kept across the
    // closes for fail() to report.
    auto giveUp = [&](const std::string &what) {
        int cause = errno;
        for (int fd : {outFd, errFd, out, err != out ? err : -1})
            if (fd >= 0)
                ::close(fd);
        errno = cause;
        fail(what);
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
    }

    pid_t parent = getpid();
    id = fork();
    if (id < 0)
        giveUp("fork");
    if (id == 0) {
        // Only async-signal-safe calls from here to exec. The child must
        // not outlive whoever started it, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl() took effect, no signal will come; a changed parent id
        // reveals that.
        if (getppid() != parent)
            _exit(126);
        // Its own process group (or session), so a Ctrl-C meant for the
        // caller reaches the caller, which then ends the child itself.
        if (options.sessionLeader)
            setsid();
        else
            setpgid(0, 0);
        // On pipes, standard input is an empty pipe at end of file rather
        // than /dev/null: the only /dev/null the program can hold is then one
        // it opened through a link at the device's path.
        if (in < 0) {
            int empty[2];
            if (pipe(empty) != 0)
                _exit(126);
            in = empty[0];
        }
        // Descriptors made by dup2() do not inherit close-on-exec, so the three streams stay open
        // in the program.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // This also closes the write end of the empty pipe, without which a read of standard input
        // would block instead of finding the end.
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        if (options.maxFiles > 0) {
            // Soft and hard limits are both set, so an unprivileged program cannot raise its own
            // again.
            rlimit limit{rlim_t(options.maxFiles), rlim_t(options.maxFiles)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execvp(argv[0], argv.data());
        // execvp() returns only on failure. The message goes to the child's standard error, where
        // the parent reads it like the program's own.
        const char msg[] = "cannot run the program under test\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    // Only the child keeps its ends, so our reads end when it does.
    ::close(out);
    if (err != out)
        ::close(err);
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
    // The status is kept because a child can be waited for just once. It is raw, as waitpid()
    // gives it: exit(1) arrives as 256 and death by SIGKILL as 9, so -1 is free to mean "not
    // ended".
    if (status == -1) {
        int st;
        if (waitpid(id, &st, WNOHANG) == id)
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
    // A child already waited for gets no signal, since its id may by then belong to another
    // process.
    if (running())
        kill(id, sig);
    int st = wait(seconds(60));
    if (st == -1) {
        kill(id, SIGKILL);
        // Can still be -1 if the child has not gone ten seconds after SIGKILL.
        st = wait(seconds(10));
    }
    return st;
}

Monitor::Monitor(const std::string &program, const Options &options)
    : child(program, options),
      output(seen, options.classify, options.output == Child::Output::terminal)
{
    if (pipe2(wake, O_CLOEXEC) != 0)
        fail("pipe");
    // Started last, since the reader uses the child, the wake pipe and the transcript at once.
    reader = std::thread(&Monitor::read, this);
}

Monitor::~Monitor()
{
    if (running())
        stop(SIGKILL);
    // Ends the reader's poll even if another process still holds the output open. The pipe is
    // closed only after the join, because the reader polls it until then.
    char byte = 0;
    (void)!::write(wake[1], &byte, 1);
    reader.join();
    for (int fd : wake)
        ::close(fd);
}

void Monitor::read()
{
    bool outOpen = true, errOpen = child.err() >= 0;
    char buf[65536];
    while (outOpen || errOpen) {
        // poll() skips negative descriptors, so a stream that has closed, or the missing standard
        // error of a terminal, drops out.
        pollfd fds[3] = {{outOpen ? child.out() : -1, POLLIN, 0},
                         {errOpen ? child.err() : -1, POLLIN, 0},
                         {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[2].revents)
            break;
        auto now = Clock::now();
        if (fds[0].revents) {
            // A terminal's master reads EIO once the child's side has closed.
            ssize_t n = ::read(child.out(), buf, sizeof buf);
            // The lock is taken after the read, so waiters are held up just while the transcript
            // changes.
            std::lock_guard<std::mutex> hold(lock);
            if (n <= 0) {
                outOpen = false;
                output.end(now);
            } else {
                output.take(buf, std::size_t(n), now);
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::read(child.err(), buf, sizeof buf);
            std::lock_guard<std::mutex> hold(lock);
            // Past 1 MiB, standard error is still read but dropped, so the child never blocks on a
            // full pipe. The size is tested before appending, so the text can exceed the limit by
            // up to one buffer.
            if (n <= 0)
                errOpen = false;
            else if (errText.size() < (1u << 20))
                errText.append(buf, n);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    // Set however the loop ended, so waiters wake now and do not sit out their deadlines.
    ended = true;
    changed.notify_all();
}

bool Monitor::waitFor(const std::function<bool(const Transcript &)> &done, Clock::duration deadline)
{
    std::unique_lock<std::mutex> hold(lock);
    // `done` runs with the lock held, so it must not call transcript() or errors(), which take the
    // same lock. It is asked again at the end because `ended` alone also stops the wait.
    return changed.wait_for(hold, deadline, [&] { return done(seen) || ended; }) && done(seen);
}

bool Monitor::waitCount(Printed what, std::size_t n, Clock::duration deadline)
{
    return waitFor([&](const Transcript &t) { return t.count(what) >= n; }, deadline);
}

Transcript Monitor::transcript() const
{
    std::lock_guard<std::mutex> hold(lock);
    // Returns a copy, which the caller can examine while the reader goes on adding.
    return seen;
}

std::string Monitor::errors() const
{
    std::lock_guard<std::mutex> hold(lock);
    return errText;
}

void Monitor::drain()
{
    std::unique_lock<std::mutex> hold(lock);
    // Bounded, because a process the child left behind may keep the output open after the child
    // has ended.
    changed.wait_for(hold, seconds(10), [&] { return ended; });
}

int Monitor::stop(int sig)
{
    int status = child.stop(sig);
    drain();
    return status;
}

int Monitor::wait(Clock::duration deadline)
{
    int status = child.wait(deadline);
    // After a timeout the program still runs and its output stays open, so draining would just add
    // ten seconds.
    if (status != -1)
        drain();
    return status;
}

std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; it ends at the last ')'.
    std::size_t close = all.rfind(") ");
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    // From "42 (a) b) S 1 42" this leaves "S 1 42": the state is at index 0 and the parent's id,
    // field 4, at index 1.
    std::istringstream rest(all.substr(close + 2));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

std::vector<pid_t> threadIds(pid_t pid)
{
    std::vector<pid_t> ids;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return ids;
    // Skips "." and ".."; the other entries are named by thread id.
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
        // A descriptor closed since the directory was read has no link left and is passed over.
        if (n > 0)
            files.emplace_back(target, n);
    }
    closedir(d);
    // Asked after the listing: a process that ended meanwhile may have given a short or empty
    // list, which would look like descriptors released.
    return live(pid);
}

} // namespace

std::vector<std::string> openFiles(pid_t pid)
{
    std::vector<std::string> files;
    // The result is ignored, so a process that ends during the listing may still yield the targets
    // read so far.
    listFiles(pid, files);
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
