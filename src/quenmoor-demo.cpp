// SPDX-License-Identifier: MIT
// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.

#include <commoncpp/serial.h>

#include <atomic>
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
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ost;
using namespace std;

namespace {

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

void say(const char *text)
{
    const string line = string(text) + '\n';
    lock_guard<mutex> hold(output);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(1, line.data() + done, line.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever started the program.
            pollfd out{1, POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            outputGone(errno);
        }
    }
}

// "connected" is the first line of an attach. The base constructor attaches a
// port to the service, whose thread may call it at once, before main has said
// "connected" for it; so a port's first callback waits here until main has.
// A port leaves here before its memory is freed, so that one made later at
// the same address waits for its own "connected".
class Announcement
{
public:
    void made(const void *port)
    {
        {
            lock_guard<mutex> hold(lock);
            current = port;
        }
        said.notify_all();
    }
    void wait(const void *port)
    {
        unique_lock<mutex> hold(lock);
        said.wait(hold, [&] { return current == port; });
    }
    void gone()
    {
        lock_guard<mutex> hold(lock);
        current = nullptr;
    }

private:
    mutex lock;
    condition_variable said;
    const void *current = nullptr;
};
Announcement announcement;

// What the callbacks need, in a base built before SerialPort's constructor
// attaches the port to a service thread that may call it at once.
struct PortState {
    explicit PortState(SerialService *service) : svc(service) {}

    SerialService *const svc;
    bool announced = false; // "connected" is out for this port
    bool reported = false;  // "onDisconnect" written; nothing more from this port
    bool leaving = false;   // the service thread has been asked to leave
    // The device is let go, a stand-in holding its number: by the hang-up
    // watch or the service thread, whichever sees the hang-up first.
    atomic<bool> released{false};
    mutex releasing;
    int wake = -1;  // ends the hang-up watch
    thread watcher; // the hang-up watch, where a thread could be had
};

// A failed attach: the device could not be opened, for the reason in err.
struct OpenFailed {
    int err;
};

// Whether a failed open means that nothing is plugged in: no node, nothing
// behind it, or something that is not a terminal.
bool absent(int err)
{
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENOTTY: return true;
    default: return false;
    }
}

// A device that is there but cannot be opened would look just like no device
// at all, so the reason goes to standard error: once it has lasted two
// attempts in a row, since a new device node is root's alone for a moment,
// until udev gives it to the dialout group; and again only when it changes,
// or after the device has gone or been attached. The retry goes on as ever.
class Refusals
{
public:
    void failed(int err)
    {
        const bool lasted = err == last;
        last = err;
        if (absent(err)) {
            told = 0;
            return;
        }
        if (!lasted || err == told)
            return;
        told = err;
        string line = string("quenmoor-demo: /dev/ttyUSB0: ") + strerror(err);
        if (err == EACCES || err == EPERM)
            line += "; is your user in the dialout group?";
        else if (err == EBUSY)
            line += "; another program has it open exclusively";
        cerr << line + '\n' << flush;
    }
    void attached() { last = told = 0; }

private:
    int last = 0; // the reason of the last attempt; 0 after an attach
    int told = 0; // the reason said last; 0 since the device went or came
};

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
    if (getsid(0) != getpid())
        return; // not a session leader: no open can give it a terminal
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
// that a hang-up is reported at once even with other work on the core. It
// changes nothing else; each new service thread asks again.
class AppSerialService : public SerialService
{
public:
    AppSerialService() : SerialService(0, 0, nullptr) {}

private:
    void initial() override { askShortSlice(); }
};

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
            throw OpenFailed{getErrorNumber() == errOpenNoTty ? ENOTTY : err};
        watch();
    }

    virtual ~AppSerialPort() {}

private:
    void pending() override
    {
        heard();
        // This service never reports a hang-up on a terminal; the line only
        // turns readable, so look for it here. Once the port is leaving, every
        // pass comes back here until the service thread is on its way out.
        if (reported || released || hungUp())
            onHangUp();
        else
            say("onPending");
    }

    void expired() override
    {
        heard();
        if (!reported)
            say("onExpired");
    }

    void disconnect() override
    {
        heard();
        onHangUp();
    }

    void output() override
    {
        heard();
        if (!reported)
            say("onOutput");
    }

    // Waits, on the first callback, until main has said "connected".
    void heard()
    {
        if (!announced) {
            announcement.wait(this);
            announced = true;
        }
    }

    bool hungUp() const
    {
        pollfd fd{dev, 0, 0}; // POLLHUP and POLLERR need not be asked for
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR));
    }

    // The hang-up watch: a thread of the port's own that waits for the line to
    // hang up and lets the device go at once. The service thread would see the
    // hang-up too, but it writes the port's lines, and waits whenever standard
    // output does; the watch writes nothing, so a pull lets the device go even
    // while output is stalled, and an adapter plugged back gets its old name.
    // Where no thread can be had, the service thread alone lets it go.
    void watch()
    {
        if ((wake = eventfd(0, EFD_CLOEXEC)) < 0)
            return;
        try {
            watcher = thread(&AppSerialPort::watchHangUp, this);
        } catch (const system_error &) {
            ::close(wake);
            wake = -1;
        }
    }

    void watchHangUp()
    {
        askShortSlice(); // as the service thread does, to be in at once
        pollfd fds[] = {{wake, POLLIN, 0}, {dev, 0, 0}}; // a hang-up need not be asked for
        while (!released) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return; // the service thread lets go instead
            if (fds[0].revents || (fds[1].revents & POLLNVAL))
                return; // the port is being freed
            if ((fds[1].revents & (POLLHUP | POLLERR)) && !letGo())
                ::poll(fds, 1, 10); // no stand-in to be had yet: try again shortly
        }
    }

    // Ends the hang-up watch, before the port is freed.
    void endWatch()
    {
        if (watcher.joinable()) {
            eventfd_write(wake, 1);
            watcher.join();
        }
        if (wake >= 0)
            ::close(wake);
    }

    // At the hang-up the device is let go at once (letGo()), so that an
    // adapter plugged back gets its old name; then "onDisconnect", once.
    //
    // The service blocks for ever once no port is left, so the port is not
    // freed here. Instead the service thread is asked to leave, and a
    // short-lived reaper frees the port once that thread has gone. Only then
    // does the count drop, and the next attach starts a fresh service thread.
    // This is GNU Common C++ as Debian 12 and 13 have it (ucommon 7.0): the
    // service thread ends at the top of its next pass once update(0) has
    // asked it to, and a service with no port selects on nothing, for ever.
    void onHangUp()
    {
        letGo();
        if (!reported) {
            reported = true;
            say("onDisconnect");
        }
        if (leaving)
            return;
        try {
            thread(reap, this, pthread_self()).detach();
        } catch (const system_error &) {
            return; // no thread to be had now; the stand-in brings us back at once
        }
        leaving = true;
        svc->update(0);
    }

    // Lays a stand-in over the device, once, from whichever thread comes
    // first. The service goes on using the port's descriptor for the rest of
    // its pass and selects on it once more, so the number must stay open: a
    // stand-in that is always readable and never hangs up takes it over,
    // which also brings the service's next pass at once. dup2 closes the
    // device and puts the stand-in in its place in one step, so the number
    // is never free for another open to take. The port closes the stand-in
    // when it is freed, as it would have closed the device. False if no
    // stand-in can be had now: the device stays, and the next try is the
    // hang-up watch's, or the service thread's next pass.
    bool letGo()
    {
        lock_guard<mutex> hold(releasing);
        if (released)
            return true;
        const int standIn = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // a count of 1: readable
        if (standIn < 0)
            return false;
        released = dup2(standIn, dev) == dev; // closes the device
        ::close(standIn);
        return released;
    }

    static void reap(AppSerialPort *port, pthread_t serviceThread)
    {
        pthread_join(serviceThread, nullptr);
        port->endWatch();
        announcement.gone();
        delete port;
    }
};

int main()
{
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
                port = new AppSerialPort(service, "/dev/ttyUSB0");
                say("connected");
                announcement.made(port);
                refusals.attached();
            } catch (const OpenFailed &failed) {
                refusals.failed(failed.err);
            } catch (...) {
            }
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
