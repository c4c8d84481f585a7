// SPDX-License-Identifier: MIT
// The service and its port (see service.hpp).

#include "service.hpp"

#include "output.hpp"
#include "start.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace ost;
using namespace std;

namespace {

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

// A line let go without a hang-up leaves the thread asleep in its select on
// the line itself: this signal, the thread's alone, ends that select, and
// the next looks at the stand-in that is there now. Its handler does nothing;
// SIGURG, which nothing here sends otherwise, is ignored by default.
constexpr int poke = SIGURG;
void poked(int) {}

} // namespace

// Its thread is started by the program, not inside the library's attach,
// which would say nothing when it cannot start one.
AppSerialService::AppSerialService() : SerialService(0, 0, nullptr)
{
    sem_init(&gate, 0, 0); // cannot fail: a count of 0, within one process
    freedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (freedFd < 0)
        throw system_error(errno, generic_category());
    struct sigaction woken = {};
    woken.sa_handler = poked;
    woken.sa_flags = SA_RESTART; // a write it meets goes on: only a select ends
    sigemptyset(&woken.sa_mask);
    sigaction(poke, &woken, nullptr);
    sigset_t poking;
    sigemptyset(&poking);
    sigaddset(&poking, poke);
    pthread_sigmask(SIG_BLOCK, &poking, nullptr); // main's, and so the thread's until it starts
}

// The ending signals are main's alone: the thread starts with them blocked,
// so their handler never runs in the middle of its work.
void AppSerialService::startThread()
{
    if (isRunning())
        return;
    const sigset_t ending = endingSignals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    start();
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (!isRunning())
        throw noThread();
}

void AppSerialService::initial()
{
    sigset_t poking;
    sigemptyset(&poking);
    sigaddset(&poking, poke);
    pthread_sigmask(SIG_UNBLOCK, &poking, nullptr);
    pass();
}

void AppSerialService::pass()
{
    while (sem_wait(&gate) != 0) {
    }
}

void AppSerialService::watch(AppSerialPort *port)
{
    watched = port;
    sem_post(&gate);
}

void AppSerialService::letGo(bool hungUp)
{
    sem_post(&gate);
    if (!hungUp)
        pthread_kill(tid, poke); // cannot fail: the thread runs for the whole run
}

void AppSerialService::freed()
{
    uint64_t count;
    (void)!::read(freedFd, &count, sizeof count); // the word, whether or not it has come
}

// At the top of a pass, where no port is in use: freed, the port is taken
// off the service and its number closed.
void AppSerialService::onUpdate(uint8_t flag)
{
    if (flag != freeNow)
        return;
    pass(); // the let-go
    delete watched;
    watched = nullptr;
    const uint64_t one = 1;
    (void)!::write(freedFd, &one, sizeof one); // an eventfd takes it: its count is 0 or 1
    pass();                                    // the next port
}

// Before any callback of the port in this pass.
void AppSerialService::onCallback(SerialPort *port)
{
    static_cast<AppSerialPort *>(port)->announce();
}

AppSerialPort::AppSerialPort(AppSerialService *svc, LineClaim &line)
    : SerialPort(svc, line.reopenPath()), svc(svc)
{
    // The base records a failed open instead of throwing (see main), and
    // leaves the open's errno, so report it here, where the base is whole
    // and its destructor frees it.
    const int err = errno;
    if (dev < 0)
        throw reopenFailed(err);
    line.attachedAs(dev);
}

void AppSerialPort::announce()
{
    if (announced)
        return;
    announced = true;
    if (!errorsFirst.empty())
        finishErrors(errorsFirst);
    say("connected");
}

void AppSerialPort::pending()
{
    // This service never reports a hang-up on a terminal; the line only
    // turns readable. So it is asked of the library's own descriptor: the
    // line's, or the stand-in that reads as hung up, whichever that number
    // is when asked. The look that called this may be older than the port,
    // made when the number was the last port's: a line with no input waiting
    // has none to report.
    pollfd looked{dev, POLLIN, 0};
    if (::poll(&looked, 1, 0) <= 0)
        return;
    if (looked.revents & (POLLHUP | POLLERR))
        onHangUp();
    else if (looked.revents & POLLIN)
        say("onPending");
}

void AppSerialPort::expired()
{
    say("onExpired");
}

void AppSerialPort::disconnect()
{
    onHangUp();
}

void AppSerialPort::output()
{
    say("onOutput");
}

// "onDisconnect", once; the port is freed at the top of the next pass, since
// the library uses it to this one's end. This is GNU Common C++ as Debian
// 12 and 13 have it (ucommon 7.0).
void AppSerialPort::onHangUp()
{
    if (hungUp)
        return;
    hungUp = true;
    say("onDisconnect");
    svc->update(AppSerialService::freeNow);
}
