// SPDX-License-Identifier: MIT
// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.

#include <commoncpp/serial.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ost;
using namespace std;

namespace {

const char *const devicePath = "/dev/ttyUSB0";

// Every line goes out here, whole: the lock keeps one thread's line from
// landing inside another's when a write is cut short. When standard output
// stops taking lines (a reader that does not read, a terminal paused with
// Ctrl-S), a writer waits here and nothing piles up; the hang-up watch never
// writes, so it never waits for the reader. Output that is gone for good (a
// closed pipe or journal stream, a terminal that hung up) ends the program,
// which lets the device go, and a service manager can start it again.
mutex output;

[[noreturn]] void outputGone(int err)
{
    const string line =
        "quenmoor-demo: cannot write to standard output: " + string(strerror(err)) + '\n';
    (void)!::write(2, line.data(), line.size());
    _exit(1);
}

// Writes a line, whole; the caller holds `output`.
void writeLine(const char *text)
{
    const string line = string(text) + '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(1, line.data() + done, line.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever started the program:
            // wait until it takes more.
            pollfd out{1, POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else if (errno != EINTR) {
            outputGone(errno);
        }
    }
}

void say(const char *text)
{
    lock_guard<mutex> hold(output);
    writeLine(text);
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

const AttachFailed noThread{
    "no thread can be started to watch it (is a limit on processes or threads reached?)"};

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
        cerr << "quenmoor-demo: " + string(devicePath) + ": " + failure.why + '\n' << flush;
    }
    void attached() { last = told = string(); }

private:
    static constexpr int lasting = 4; // attempts, a second apart
    string last;                      // the reason of the last attempt; empty after an attach
    int attempts = 0;                 // how many in a row have met it
    string told;                      // the reason said last; empty since the device went or came
};

// Whether the process has a controlling terminal: /dev/tty opens for a
// process that has one, and for no other. (Its tty_nr in /proc would say it
// too, but qemu-user, which emulates that file, shows none.)
bool hasTerminal()
{
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty < 0)
        return false;
    ::close(tty);
    return true;
}

// Started as a session leader with no controlling terminal, as a service
// manager starts a service, the process would take the device as its
// controlling terminal when the library opens it (without O_NOCTTY), and the
// kernel would end it with SIGHUP when the cable is pulled. A pseudo-terminal
// of its own, held for the whole run, leaves no room for another. Signals that
// a person sends still end the program as before. Where no pseudo-terminal can
// be had, the program goes on, and says once that a pull will end it: that
// death is clean to a service manager, which would log nothing else.
void holdOwnTerminal()
{
    if (getsid(0) != getpid() || hasTerminal())
        return; // no open can give it a terminal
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
    }
    cerr << ("quenmoor-demo: no pseudo-terminal of its own (" + string(strerror(err)) +
             "): a cable pull will end it with SIGHUP\n")
         << flush;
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
// its policy and nice value. A task just given the core may run out its slice
// (about 3 ms) before a task that wakes gets in, unless the waking one has the
// shorter slice; and while a port is attached the main loop yields on every
// pass, so whatever else runs on the core is given it afresh at every tick.
// Where the kernel cannot do it, nothing changes.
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

// The library's service, whose thread asks for a short slice as it starts, so
// that a hang-up is reported at once even with other work on the core, and
// waits at the gate of ServiceStart before its first pass. It changes nothing
// else.
class AppSerialService : public SerialService
{
public:
    AppSerialService() : SerialService(0, 0, nullptr) {}

private:
    void initial() override { askShortSlice(); }
    void onUpdate(uint8_t flag) override;
};

// The service thread's start, made by the program rather than by the library.
// The library starts the thread when the first port is attached, and when no
// thread can be had it says nothing: the port stays attached, with nothing to
// watch it, for ever. Started here, before the port is attached, a failure is
// known while there is nothing to undo. But a thread whose pass finds no port
// selects on nothing and never wakes, so its first act is to wait at a gate,
// until the port is attached: the byte ready() leaves in the service's pipe,
// which the thread reads before its first pass, takes it there.
class ServiceStart
{
public:
    // False if no thread can be had.
    bool ready(SerialService *svc)
    {
        if (svc->isRunning())
            return true; // at the gate still, after an attach whose open failed
        {
            lock_guard<mutex> hold(lock);
            if (!queued) // one byte, however many starts fail
                svc->update(gateFlag);
            queued = true;
        }
        svc->start();
        return svc->isRunning();
    }
    // The port is attached: the thread may go on.
    void attached()
    {
        {
            lock_guard<mutex> hold(lock);
            open = true;
        }
        opened.notify_all();
    }
    // On the service thread.
    void wait()
    {
        unique_lock<mutex> hold(lock);
        queued = false;
        opened.wait(hold, [&] { return open; });
        open = false;
    }

    static constexpr uint8_t gateFlag = 1;

private:
    mutex lock;
    condition_variable opened;
    bool queued = false; // a gate byte waits in the pipe
    bool open = false;
};
ServiceStart serviceStart;

void AppSerialService::onUpdate(uint8_t flag)
{
    if (flag == ServiceStart::gateFlag)
        serviceStart.wait();
}

// A descriptor, closed with whatever holds it.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What the port needs before SerialPort's constructor opens the device and
// attaches it, in a base built first: a descriptor of the program's own on
// the device, which holds the advisory lock that serial programs (tio,
// picocom) take, so that a device another program has is refused before the
// library changes its line settings; and the threads that a port needs, so
// that an attach that could not be watched is refused while there is nothing
// to undo. The hang-up watch polls that descriptor. Freed by the watch, once
// the service thread has left the port.
struct PortState {
    explicit PortState(SerialService *service);
    virtual ~PortState() = default;

    // Whether the line has hung up, or been let go: asked under the lock that
    // lays the stand-in, so that the answer is always the device's own.
    bool gone();
    // Lays a stand-in over the device, once, from whichever thread sees the
    // hang-up first (see letGo()).
    void letGo();
    // On the service thread, at the hang-up: true the first time, when the
    // thread is to leave the port.
    bool leave();
    // Whether the service thread has left the port, and which thread it was.
    bool left(pthread_t &thread);

    SerialService *const svc;
    Descriptor line;       // the program's own: holds the lock, and is watched
    Descriptor standIn;    // always readable, never hangs up
    int device = -1;       // the library's descriptor, once it is open
    bool reported = false; // "onDisconnect" written; the service thread's own

private:
    bool hungUp() const;

    mutex releasing;
    bool released = false; // the device is let go
    bool leaving = false;  // the service thread is on its way out
    pthread_t serviceThread{};
};

// The hang-up watch: a thread of the program's own, made at the first attach
// and kept, that waits for the attached line to hang up and lets the device
// go at once; and frees the port once the service thread has left it. The
// service thread would see the hang-up too, but it writes the port's lines,
// and waits whenever standard output does; the watch writes nothing, so a
// pull lets the device go even while output is stalled, and an adapter
// plugged back gets its old name. Kept for the whole run, it needs no thread
// to be made at the hang-up.
class Watch
{
public:
    // Makes the thread, the first time; throws AttachFailed if it cannot.
    void ready()
    {
        if (worker.joinable())
            return;
        if (wake.fd < 0 && (wake.fd = eventfd(0, EFD_CLOEXEC)) < 0)
            throw AttachFailed{strerror(errno)};
        try {
            worker = thread(&Watch::run, this);
        } catch (const system_error &) {
            throw noThread;
        }
    }
    // Watches the port, attached, until it is freed.
    void start(PortState *port)
    {
        {
            lock_guard<mutex> hold(lock);
            current = port;
        }
        poke();
    }
    // Something changed: the port is leaving.
    void poke() { eventfd_write(wake.fd, 1); }

private:
    void run()
    {
        askShortSlice(); // as the service thread does, to be in at once
        for (;;) {
            PortState *port;
            {
                lock_guard<mutex> hold(lock);
                port = current;
            }
            // Asked of the port being watched now, before every wait: a poke
            // taken while there was none may have been for this one.
            pthread_t serviceThread;
            if (port && port->left(serviceThread)) {
                // Only once that thread has gone does the count drop, and the
                // next attach start a fresh one; joined, its stack is reused.
                pthread_join(serviceThread, nullptr);
                {
                    lock_guard<mutex> hold(lock);
                    current = nullptr;
                }
                delete port;
                continue;
            }
            // A hang-up need not be asked for; once the stand-in is there,
            // only a poke wakes this.
            pollfd fds[] = {{wake.fd, POLLIN, 0}, {port ? port->line.fd : -1, 0, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue; // EINTR
            eventfd_t pokes;
            if (fds[0].revents)
                eventfd_read(wake.fd, &pokes);
            if (port && (fds[1].revents & (POLLHUP | POLLERR)))
                port->letGo();
        }
    }

    mutex lock;
    PortState *current = nullptr;
    Descriptor wake;
    thread worker;
};
Watch &watch = *new Watch; // never freed: its thread runs until the process ends

PortState::PortState(SerialService *service) : svc(service)
{
    line.fd = ::open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0)
        throw openFailed(errno);
    if (!isatty(line.fd))
        throw openFailed(ENOTTY);
    // Held until the hang-up, when the stand-in closes this descriptor. A
    // device that cannot be locked at all is attached as before.
    if (flock(line.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw AttachFailed{"locked by another program"};
    if ((standIn.fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) // a count of 1: readable
        throw AttachFailed{strerror(errno)};
    watch.ready();
    if (!serviceStart.ready(svc))
        throw noThread;
}

bool PortState::hungUp() const
{
    pollfd fd{line.fd, 0, 0}; // POLLHUP and POLLERR need not be asked for
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR));
}

bool PortState::gone()
{
    lock_guard<mutex> hold(releasing);
    return released || hungUp();
}

// The service goes on using the port's descriptor for the rest of its pass
// and selects on it once more, so the number must stay open: the stand-in,
// always readable and never hanging up, takes it over, which also brings the
// service's next pass at once. dup2 closes the device and puts the stand-in
// in its place in one step, so the number is never free for another open to
// take. Laid over the program's own descriptor as well, it closes the last
// of the device, and the lock goes with it. The port closes the stand-in when
// it is freed, as it would have closed the device.
void PortState::letGo()
{
    lock_guard<mutex> hold(releasing);
    if (released)
        return;
    dup2(standIn.fd, device);
    dup2(standIn.fd, line.fd);
    released = true;
}

bool PortState::leave()
{
    lock_guard<mutex> hold(releasing);
    if (leaving)
        return false;
    leaving = true;
    serviceThread = pthread_self();
    return true;
}

bool PortState::left(pthread_t &thread)
{
    lock_guard<mutex> hold(releasing);
    thread = serviceThread;
    return leaving;
}

} // namespace

class AppSerialPort : private PortState, public SerialPort
{
public:
    AppSerialPort(SerialService *svc, const char *name) : PortState(svc), SerialPort(svc, name)
    {
        // The base records a failed open instead of throwing (see main), and
        // leaves the open's errno, so report it here, where the base is whole
        // and its destructor frees it.
        const int err = errno;
        if (dev < 0)
            throw openFailed(getErrorNumber() == errOpenNoTty ? ENOTTY : err);
        device = dev;
        serviceStart.attached();
        watch.start(this);
    }

    virtual ~AppSerialPort() {}

private:
    void pending() override
    {
        // This service never reports a hang-up on a terminal; the line only
        // turns readable, so look for it here. Once the port is leaving, every
        // pass comes back here until the service thread is on its way out.
        if (gone())
            onHangUp();
        else
            say("onPending");
    }

    void expired() override
    {
        if (!reported)
            say("onExpired");
    }

    void disconnect() override { onHangUp(); }

    void output() override
    {
        if (!reported)
            say("onOutput");
    }

    // At the hang-up the device is let go at once, so that an adapter plugged
    // back gets its old name; then "onDisconnect", once.
    //
    // The service blocks for ever once no port is left, so the port is not
    // freed here. Instead the service thread is asked to leave, and the watch
    // frees the port once that thread has gone. This is GNU Common C++ as
    // Debian 12 and 13 have it (ucommon 7.0): the service thread ends at the
    // top of its next pass once update(0) has asked it to, and a service with
    // no port selects on nothing, for ever.
    void onHangUp()
    {
        letGo();
        if (!reported) {
            reported = true;
            say("onDisconnect");
        }
        if (leave()) {
            svc->update(0);
            watch.poke();
        }
    }
};

int main()
{
    holdStandardDescriptors();

    SerialService *service = nullptr;
    try {
        service = new AppSerialService;
    } catch (SerialService *) {
        const int err = errno; // the service's pipe could not be made
        cerr << "quenmoor-demo: cannot start the serial service: " << strerror(err) << endl;
        return 1;
    } catch (const exception &e) {
        cerr << "quenmoor-demo: cannot start the serial service: " << e.what() << endl;
        return 1;
    }

    // A port whose base constructor throws leaks the base's buffers, so the
    // base only records the failure, and AppSerialPort throws once it is whole.
    Thread::setException(Thread::throwNothing);

    holdOwnTerminal();

    say("Quenmoor demo");

    AppSerialPort *port = nullptr;
    Refusals refusals;
    for (;;) {
        if (!port) {
            try {
                // Held from the attach through "connected": the service
                // thread may call the port at once, and its first line waits
                // here, so "connected" comes first.
                lock_guard<mutex> hold(output);
                port = new AppSerialPort(service, devicePath);
                writeLine("connected");
            } catch (const AttachFailed &failed) {
                refusals.failed(failed);
            } catch (...) {
            }
            if (port)
                refusals.attached();
            sleep(1);
        } else if (service->getCount() == 0) {
            port = nullptr;
        } else {
            // An opaque call, so the count is read afresh on every pass. A
            // yield does not hand the core to the service thread when it
            // wakes (the task given the core runs out its slice first), which
            // is why that thread asks for a short slice.
            Thread::yield();
        }
    }
}
