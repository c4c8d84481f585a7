// SPDX-License-Identifier: MIT
// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.
//
// Two threads. Main attaches the device, pauses a second after every attempt,
// watches the attached line, lets it go the moment it hangs up, and frees the
// port once the service thread has ended; after the banner it writes only to
// standard error, and only while nothing is attached, so a reader that stops
// reading never holds it with a line to let go. The service thread, the
// library's, one for each attach, waits at a gate until its port is attached,
// writes "connected" and then a line for each callback, and ends after
// "onDisconnect". Each standard stream thus has one writer at a time, and
// there is no lock: the gate orders the attach before the thread's first look
// at the port, and main's join orders its last look before the port is freed.

#include <commoncpp/serial.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace ost;
using namespace std;

namespace {

const char *const devicePath = "/dev/ttyUSB0";

// The attached line's settings as the program found them, put back when it
// ends while the line is attached, since the library leaves it raw with no
// control characters. `fd` is the program's own descriptor on the line, or -1
// when there is nothing to put back (nothing attached, or the line gone); a
// signal handler reads it, so it is atomic.
struct FoundSettings {
    atomic<int> fd{-1};
    termios settings{};
};
FoundSettings found;

// Async-signal-safe.
void putLineBack()
{
    const int fd = found.fd.load();
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &found.settings);
}

// Writes a line to standard output or standard error, whole, and is the only
// writer of either: nothing of a stream's state outlives a write, so a stream
// that failed once is tried afresh for the next line. While the stream takes
// nothing (a reader that does not read, a terminal paused with Ctrl-S), the
// writer waits here and nothing piles up. Returns 0 once the line is out, or
// the error that ended it.
int writeLine(int fd, const string &text)
{
    const string line = text + '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever started the program:
            // wait until it takes more.
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A line on standard error. Standard error gone for good (a closed pipe with
// SIGPIPE ignored, a terminal that hung up) loses the line, and the program
// goes on: its lines on standard output are what it is run for.
void tell(const string &text)
{
    writeLine(2, "quenmoor-demo: " + text);
}

// Output that is gone for good (a closed pipe or journal stream, a terminal
// that hung up) ends the program, which lets the device go, and a service
// manager can start it again.
[[noreturn]] void outputGone(int err)
{
    putLineBack();
    tell("cannot write to standard output: " + string(strerror(err)));
    _exit(1);
}

void say(const char *text)
{
    if (const int err = writeLine(1, text))
        outputGone(err);
}

// The signals that end the program put the line back first, then end it as
// they would have. One ignored at start (nohup's SIGHUP, a service's SIGPIPE)
// stays ignored.
void endedBy(int sig)
{
    const int err = errno;
    putLineBack();
    raise(sig); // the handler is reset, and the signal not blocked
    errno = err;
}

// What a person or a service manager sends to end the program. SIGPIPE ends
// it too, but the kernel sends that to the thread whose write met the closed
// pipe.
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void putLineBackAtEnd()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        struct sigaction end = {};
        end.sa_handler = endedBy;
        end.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&end.sa_mask);
        sigaction(sig, &end, nullptr);
    }
}

// The library selects on the descriptors it is handed, and glibc ends a
// program that puts one numbered FD_SETSIZE or more in an fd_set: the library
// does so as it makes its pipe and as it attaches a port, before the program
// could look. An open takes the lowest free number, so the numbers the next
// `count` opens will take are taken here and given back at once; with
// nothing opened in between, those opens get them. Whatever the limit on open
// files is, or becomes, no number out of the library's reach is handed to it.
// Descriptors inherited above stay as they are; the program's own are never
// the library's, and may be numbered anywhere.
bool nextSelectable(int count)
{
    int taken[2] = {-1, -1};
    bool below = count <= 2;
    for (int i = 0; below && i < count; ++i) {
        taken[i] = fcntl(1, F_DUPFD_CLOEXEC, 0); // standard output is open (see below)
        below = taken[i] >= 0 && taken[i] < FD_SETSIZE;
    }
    for (int fd : taken)
        if (fd >= 0)
            ::close(fd);
    return below;
}

// A closed standard descriptor is the lowest free number, which the service's
// pipe or the device would take: every line would go into that pipe, or what
// is meant for standard error down the serial line. So a closed standard
// input or error is held on /dev/null before anything else is opened, and a
// closed standard output is output gone.
void holdStandardDescriptors()
{
    const auto closed = [](int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; };
    if (closed(1))
        outputGone(EBADF);
    for (int fd : {0, 2}) {
        if (!closed(fd))
            continue;
        int held = ::open("/dev/null", O_RDWR);
        if (held < 0)
            held = eventfd(0, 0); // with no /dev/null, anything that keeps the number
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            ::close(held);
        }
    }
}

// A failed attach, with what it says on standard error: nothing when no
// device is plugged in.
struct AttachFailed {
    string why;
};

// What a failed open says: nothing when there is no node, nothing behind it,
// or something that is not a terminal.
AttachFailed openFailed(int err)
{
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENOTTY: return {};
    case EACCES:
    case EPERM: return {string(strerror(err)) + "; is your user in the dialout group?"};
    case EBUSY: return {string(strerror(err)) + "; another program has it open exclusively"};
    default: return {strerror(err)};
    }
}

// What a failed open of the program's own descriptor says (see PortState).
AttachFailed reopenFailed(int err)
{
    switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV: return {}; // the line went in between: as with no device
    case ENOENT: return {"cannot reopen it through /proc/self/fd (is /proc mounted?)"};
    default: return openFailed(err);
    }
}

// What a thread start that failed met. The library does not say, so a mapping
// of a thread's stack is tried, as the start would have made.
AttachFailed noThread()
{
    size_t stack = size_t(8) << 20;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
    }
    void *tried = mmap(nullptr, stack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    const bool memory = tried == MAP_FAILED;
    if (!memory)
        munmap(tried, stack);
    return {string("no thread can be started to watch it (is a limit on ") +
            (memory ? "memory" : "processes or threads") + " reached?)"};
}

// A device that is there but cannot be attached would look just like no
// device at all, so the reason goes to standard error: once it has lasted
// four attempts in a row, three seconds, since a new device node is root's
// alone until udev gives it to the dialout group, which on a slow or busy
// machine has been seen to take over a second; and again only when it
// changes, or after the device has gone or been attached. The retry goes on
// as ever.
class Refusals
{
public:
    void failed(const AttachFailed &failure)
    {
        attempts = failure.why == last ? attempts + 1 : 1;
        last = failure.why;
        if (failure.why.empty()) {
            told.clear();
            return;
        }
        if (attempts != lasting || failure.why == told)
            return;
        told = failure.why;
        tell(string(devicePath) + ": " + failure.why);
    }
    void attached() { last = told = string(); }

private:
    static constexpr int lasting = 4; // attempts, a second apart
    string last;                      // the reason of the last attempt; empty after an attach
    int attempts = 0;                 // how many in a row have met it
    string told;                      // the reason said last; empty since the device went or came
};

// Whether the process has a controlling terminal, where no terminal of its
// own can be tried: /dev/tty opens only for a process that has one, and where
// there is no such node, a standard stream may be that terminal.
bool hasTerminal()
{
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        return true;
    }
    for (int fd : {0, 1, 2})
        if (tcgetpgrp(fd) >= 0) // only on the caller's controlling terminal
            return true;
    return false;
}

// Started as a session leader with no controlling terminal, as a service
// manager starts a service (or setsid at a shell), the process would take the
// device as its controlling terminal when the library opens it (without
// O_NOCTTY), and the kernel would end it with SIGHUP when the cable is
// pulled. A pseudo-terminal of its own, held for the whole run, leaves no
// room for another; a leader that has a terminal already is refused one,
// which says so. Signals that a person sends still end the program. Where no
// pseudo-terminal can be had, the program goes on, and says once that a pull
// will end it: that death is clean to a service manager, which would log
// nothing else.
void holdOwnTerminal()
{
    if (getsid(0) != getpid())
        return; // in a shell's session: no open can give it a terminal
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    if (master >= 0) {
        char name[64];
        int slave;
        if (grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0 &&
            (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0) {
            if (ioctl(slave, TIOCSCTTY, 0) == 0)
                return; // both ends stay open: the terminal never hangs up
            err = errno;
            ::close(slave);
            ::close(master);
            if (err == EPERM)
                return; // the session has a terminal already: the device cannot be one
        } else {
            err = errno;
            ::close(master);
        }
    } else if (hasTerminal()) {
        return;
    }
    tell("no pseudo-terminal of its own (" + string(strerror(err)) +
         "): a cable pull will end it with SIGHUP");
}

// The kernel's sched_attr. glibc wraps sched_getattr/setattr only from 2.41
// (Debian 13), so the system calls are made directly, on Debian 12 as well.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime; // for SCHED_OTHER, the slice asked for (Linux 6.12 and later)
    uint64_t deadline;
    uint64_t period;
};

// Asks the kernel for the shortest time slice for the calling thread, keeping
// its policy and nice value. Both threads sleep until the line has something
// to say, and a task that has the core may run out its slice (about 3 ms)
// before one that wakes gets in, unless the waking one has the shorter slice:
// so the hang-up is noticed and the line let go at once even with a busy job
// on the core. Where the kernel cannot do it, nothing changes.
void askShortSlice()
{
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER)
        return;
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = 100000; // ns: the least the kernel grants
    syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Whether the line is the controlling terminal of a session: a login over it
// (a USB serial console), a getty waiting there, the session the program was
// started from. The kernel says so of the line itself, and only to a session
// leader with no terminal that asks to take it (TIOCSCTTY with 0, which never
// takes it from a session): EPERM when a session has it. So a child asks, in
// a session of its own, and gives the line back at once if it got it, since
// a leader that ends with a serial line as its terminal hangs the line up.
// The child inherits every signal blocked: no handler runs there, and the
// SIGHUP that giving the line back sends its group dies with it unseen.
// Returns 1 if a session has the line, 0 if none has, -1 (errno set) if no
// child can be started; 0 also when the child cannot ask (the line gone),
// which the attach then finds.
int sessionHasTerminal(int fd)
{
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    const pid_t child = fork();
    if (child == 0) {
        // The child of a threaded process: system calls only.
        if (setsid() < 0)
            _exit(2);
        if (ioctl(fd, TIOCSCTTY, 0) != 0)
            _exit(errno == EPERM ? 1 : 2);
        ioctl(fd, TIOCNOTTY);
        _exit(0);
    }
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (child < 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
}

// The library's service. Its thread is started by the program, before the
// device is opened, so that an attach no thread can be had for is refused
// while there is nothing to undo: the library would start it inside attach(),
// and say nothing when it cannot. A thread whose pass finds no port selects
// on nothing for ever, so it waits at a gate in initial() until the port is
// attached; then it writes "connected", before any line of the port's. It
// asks for a short time slice, so that a hang-up is reported at once even
// with other work on its core.
class AppSerialService : public SerialService
{
public:
    AppSerialService() : SerialService(0, 0, nullptr)
    {
        // Laid over a port's descriptor when the line is let go (see
        // AppSerialPort::letGo()): the read end of a pipe with no writer,
        // which always reads as hung up.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw system_error(errno, generic_category());
        ::close(ends[1]);
        standIn = ends[0];
        // Where main learns that the attached line has hung up (see
        // PortState): an epoll instance that the program's own descriptor on
        // the line is added to.
        if ((hangUps = epoll_create1(EPOLL_CLOEXEC)) < 0)
            throw system_error(errno, generic_category());
        sem_init(&gate, 0, 0);
    }

    // Has a service thread waiting at the gate; false if none can be had.
    bool ready()
    {
        // The ending signals are main's alone: the thread starts with them
        // blocked, so their handler never runs in the middle of its work.
        sigset_t ending, was;
        sigemptyset(&ending);
        for (int sig : endingSignals)
            sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &was);
        start(); // nothing, if one waits there still after an attach whose open failed
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        return isRunning();
    }
    // The port is attached: the thread may pass.
    void attached() { sem_post(&gate); }
    // Waits for the thread to end, once it has left the port. The library's
    // join() is no help: the thread marks itself joined as it ends.
    void joinThread() { pthread_join(tid, nullptr); }

    int standIn = -1;
    int hangUps = -1;

private:
    void initial() override
    {
        askShortSlice();
        while (sem_wait(&gate) != 0) {
        }
        say("connected");
    }

    sem_t gate;
};

// A descriptor of the program's own on the line: it holds the line's lock, is
// watched for the hang-up, and is the one the settings are put back through.
struct OwnLine {
    int fd = -1;
    OwnLine() = default;
    OwnLine(const OwnLine &) = delete;
    OwnLine &operator=(const OwnLine &) = delete;
    ~OwnLine() { close(); }
    void close()
    {
        if (fd < 0)
            return;
        found.fd = -1; // nothing to put back once it is let go
        ::close(fd);
        fd = -1;
    }
};

// What an attach does before the library opens the device, in a base built
// first: it opens the device itself and takes the advisory lock that serial
// programs (tio, picocom) take, so that a device another program has is
// refused before its settings are touched; keeps the settings as found; and
// has the service thread ready. Any refusal comes while there is nothing to
// undo.
struct PortState {
    PortState(AppSerialService *service, const char *name);

    AppSerialService *const svc;
    OwnLine own;
    // The library opens the device by name, and the name may lead to another
    // line by then (a udev rule's link, or a node made anew): so it is given
    // the program's own descriptor, /proc/self/fd/N, which opens the line
    // that descriptor is on, or fails once that line has gone.
    char reopen[32] = "";
};

PortState::PortState(AppSerialService *service, const char *name) : svc(service)
{
    own.fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own.fd < 0)
        throw openFailed(errno);
    if (!isatty(own.fd))
        throw openFailed(ENOTTY);
    // Logged in over this very line: attached, it would be raw, Ctrl-C only
    // more input, and what it never reads left to the shell. (Any other
    // session's terminal is refused below.)
    if (tcgetpgrp(own.fd) >= 0)
        throw AttachFailed{"it is the terminal this program was started from; start it from "
                           "another one"};
    // Held until the line is let go. A device that cannot be locked at all is
    // attached as before.
    if (flock(own.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw AttachFailed{"locked by another program"};
    if (tcgetattr(own.fd, &found.settings) == 0)
        found.fd = own.fd;
    // Main looks for the hang-up on every pass of its loop, which a poll of
    // the line would make a contest for the line's locks with the service
    // thread, slowing its lines by half in an emulated guest. The epoll
    // instance is told of the hang-up instead: edge-triggered, a look is only
    // at its own list, and the line is asked only when something has come.
    // The descriptor's close takes it out.
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLET; // a hang-up wakes the line's readers
    if (epoll_ctl(svc->hangUps, EPOLL_CTL_ADD, own.fd, &watched) != 0)
        throw AttachFailed{strerror(errno)};
    if (!svc->ready())
        throw noThread();
    // Another session's terminal (see sessionHasTerminal()): attached, it
    // would be raw under that session's shell, whose keys would be only more
    // input. Asked on every attempt, so the line is attached once that
    // session has ended.
    switch (sessionHasTerminal(own.fd)) {
    case 1:
        throw AttachFailed{"it is another session's terminal (a login on it?); it is attached "
                           "once that session ends"};
    case -1:
        throw AttachFailed{"cannot tell whether it is a session's terminal: " +
                           string(strerror(errno))};
    }
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", own.fd);
    // The library's open of that path comes next, and gets this number.
    if (!nextSelectable(1))
        throw AttachFailed{strerror(EMFILE)};
}

} // namespace

class AppSerialPort : private PortState, public SerialPort
{
public:
    AppSerialPort(AppSerialService *svc, const char *name)
        : PortState(svc, name), SerialPort(svc, reopen)
    {
        // The base records a failed open instead of throwing (see main), and
        // leaves the open's errno, so report it here, where the base is whole
        // and its destructor frees it.
        const int err = errno;
        if (dev < 0)
            throw reopenFailed(err);
        svc->attached();
    }

    virtual ~AppSerialPort() {}

    // On main, asleep: true once the line has hung up (or been let go),
    // false at `until` if it has not. Edge-triggered, the watch wakes main
    // once for input that is never read, not on every look.
    bool waitForHangUp(optional<chrono::steady_clock::time_point> until = nullopt) const
    {
        for (;;) {
            if (own.fd < 0)
                return true;
            int ms = -1;
            if (until) {
                const auto left =
                    chrono::ceil<chrono::milliseconds>(*until - chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                ms = int(left.count());
            }
            epoll_event came{};
            if (epoll_wait(svc->hangUps, &came, 1, ms) > 0 && (came.events & (EPOLLHUP | EPOLLERR)))
                return true;
        }
    }

    // On main, at the hang-up, so that an adapter plugged back gets its old
    // name: the device is let go at once, even while the service thread waits
    // for standard output. That thread goes on using the library's descriptor
    // for the rest of its pass and selects on it once more, so the number
    // must stay open: the stand-in takes it over in one step (dup2), never
    // free for another open to take. The hang-up has woken the thread
    // wherever it waits on the line, and its next look at the number sees it
    // hung up still. Closing the program's own descriptor then closes the
    // device's last, and the lock goes with it. The port closes the stand-in
    // when it is freed, as it would have closed the device.
    void letGo()
    {
        if (own.fd < 0)
            return;
        dup2(svc->standIn, dev);
        own.close();
    }

private:
    // On the service thread, as all the callbacks.
    void pending() override
    {
        // This service never reports a hang-up on a terminal; the line only
        // turns readable. So it is asked of the library's own descriptor:
        // the line's, or the stand-in that reads as hung up too, whichever
        // that number is when asked.
        pollfd line{dev, 0, 0}; // POLLHUP and POLLERR need not be asked for
        if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR)))
            onHangUp();
        else
            say("onPending");
    }

    void expired() override { say("onExpired"); }

    void disconnect() override { onHangUp(); }

    void output() override { say("onOutput"); }

    // "onDisconnect", once; then the thread ends at the top of its next pass,
    // where it reads the 0 that update(0) leaves in the service's pipe. This
    // is GNU Common C++ as Debian 12 and 13 have it (ucommon 7.0). The thread
    // uses the port to the end of this pass, so main frees it only once the
    // thread has ended.
    void onHangUp()
    {
        if (left)
            return;
        left = true;
        say("onDisconnect");
        svc->update(0);
    }

    bool left = false;
};

int main()
{
    holdStandardDescriptors();

    AppSerialService *service = nullptr;
    try {
        if (!nextSelectable(2)) // the service's pipe, its first descriptors
            throw system_error(EMFILE, generic_category());
        service = new AppSerialService;
    } catch (SerialService *) {
        const int err = errno; // the service's pipe could not be made
        tell("cannot start the serial service: " + string(strerror(err)));
        return 1;
    } catch (const exception &e) {
        tell("cannot start the serial service: " + string(e.what()));
        return 1;
    }

    // A port whose base constructor throws leaks the base's buffers, so the
    // base only records the failure, and AppSerialPort throws once it is whole.
    Thread::setException(Thread::throwNothing);

    holdOwnTerminal();
    putLineBackAtEnd();
    askShortSlice();
    // Ignored, it would have the kernel reap the child that asks about a line
    // (sessionHasTerminal()) before its answer is read.
    signal(SIGCHLD, SIG_DFL);

    say("Quenmoor demo");

    AppSerialPort *port = nullptr;
    Refusals refusals;
    for (;;) {
        if (!port) {
            try {
                port = new AppSerialPort(service, devicePath);
                refusals.attached();
            } catch (const AttachFailed &failed) {
                refusals.failed(failed);
            } catch (...) {
            }
            // The pause: a line that hangs up in it is let go at once, so
            // that an adapter plugged back gets its old name.
            const auto until = chrono::steady_clock::now() + chrono::seconds(1);
            if (port && port->waitForHangUp(until))
                port->letGo();
            this_thread::sleep_until(until);
        } else if (service->getCount() == 0) {
            port = nullptr;
        } else {
            // Attached: main sleeps until the line hangs up, lets it go, then
            // waits for the service thread, however long standard output
            // keeps it from saying "onDisconnect", and frees the port, which
            // the count then shows.
            port->waitForHangUp();
            port->letGo();
            service->joinThread();
            delete port;
        }
    }
}
