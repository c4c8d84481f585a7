// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.

#include <commoncpp/serial.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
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

// Both threads write to standard output with no lock of their own, so each line
// goes out as one write of its text and line end, then a flush: a line can land
// before or after another, never inside it.
void say(const char *text)
{
    cout << (string(text) + '\n') << flush;
}

// What the callbacks need, in a base built before SerialPort's constructor
// attaches the port to a service thread that may call it at once.
struct PortState {
    explicit PortState(SerialService *service) : svc(service) {}

    SerialService *const svc;
    bool released = false;     // the device is let go; a stand-in holds its number
    bool reported = false;     // "onDisconnect" written; nothing more from this port
    bool leaving = false;      // the service thread has been asked to leave
    atomic<bool> built{false}; // the constructor is done with the object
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

// The kernel's sched_attr; glibc has no wrapper for sched_getattr/setattr.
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
        // The base records a failed open instead of throwing (see main), so
        // report it here, where the base is whole and its destructor frees it.
        if (dev < 0)
            throw getErrorNumber();
        built.store(true, memory_order_release);
    }

    virtual ~AppSerialPort() {}

private:
    void pending() override
    {
        // This service never reports a hang-up on a terminal; the line only
        // turns readable, so look for it here. Once the port is leaving, every
        // pass comes back here until the service thread is on its way out.
        if (reported || hungUp())
            leave();
        else
            say("onPending");
    }

    void expired() override
    {
        if (!reported)
            say("onExpired");
    }

    void disconnect() override { leave(); }

    void output() override
    {
        if (!reported)
            say("onOutput");
    }

    bool hungUp() const
    {
        pollfd fd{dev, 0, 0}; // POLLHUP and POLLERR need not be asked for
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR));
    }

    // The device is let go at once, so that an adapter plugged back gets its
    // old name. The service goes on using the port's descriptor for the rest
    // of its pass and selects on it once more, so the number must stay open:
    // a stand-in that is always readable and never hangs up takes it over,
    // which also brings the service's next pass at once. The port closes the
    // stand-in when it is freed, as it would have closed the device.
    //
    // The service blocks for ever once no port is left, so the port is not
    // freed here. Instead the service thread is asked to leave, and a
    // short-lived reaper frees the port once that thread has gone. Only then
    // does the count drop, and the next attach starts a fresh service thread.
    void leave()
    {
        if (!released)
            released = letGo();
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

    // False if no stand-in can be had now: the device stays, and its hang-up
    // brings the next pass, which tries again.
    bool letGo()
    {
        const int standIn = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // a count of 1: readable
        if (standIn < 0)
            return false;
        const bool done = dup2(standIn, dev) == dev; // closes the device
        ::close(standIn);
        return done;
    }

    static void reap(AppSerialPort *port, pthread_t serviceThread)
    {
        pthread_join(serviceThread, nullptr);
        // A line that hangs up at once can get here before the main thread
        // has left the constructor.
        while (!port->built.load(memory_order_acquire))
            Thread::yield();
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
    for (;;) {
        if (!port) {
            try {
                port = new AppSerialPort(service, "/dev/ttyUSB0");
                say("connected");
            } catch (...) {
            }
            sleep(1);
        } else if (service->getCount() == 0) {
            port = nullptr;
        } else {
            // An opaque call: the count is read afresh on every pass, and the
            // service thread gets the processor when it needs it.
            Thread::yield();
        }
    }
}
