// SPDX-License-Identifier: MIT
// The service and its port (see service.hpp).

#include "service.hpp"

#include "output.hpp"
#include "start.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>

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

} // namespace

// Its thread is started by the program, not inside the library's attach,
// which would say nothing when it cannot start one.
AppSerialService::AppSerialService() : SerialService(0, 0, nullptr)
{
    sem_init(&gate, 0, 0); // cannot fail: a count of 0, within one process
}

// A thread whose pass finds no port selects on nothing for ever, so it waits
// at the gate in initial() until the port is attached. The ending signals are
// main's alone: the thread starts with them blocked, so their handler never
// runs in the middle of its work.
bool AppSerialService::startThreadAtGate()
{
    const sigset_t ending = endingSignals();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    start(); // nothing, if one waits there still after an attach whose open failed
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return isRunning();
}

void AppSerialService::initial()
{
    while (sem_wait(&gate) != 0) {
    }
    say("connected");
}

BeforeOpen::BeforeOpen(AppSerialService *service, const char *name) : line(name)
{
    if (!service->startThreadAtGate())
        throw noThread();
    line.refuseSessionTerminal();
    // The library's open of the reopen path comes next, and gets this number.
    if (!nextSelectable(1))
        throw AttachFailed{strerror(EMFILE)};
}

AppSerialPort::AppSerialPort(AppSerialService *svc, const char *name)
    : BeforeOpen(svc, name), SerialPort(svc, line.reopenPath()), svc(svc)
{
    // The base records a failed open instead of throwing (see main), and
    // leaves the open's errno, so report it here, where the base is whole
    // and its destructor frees it.
    const int err = errno;
    if (dev < 0)
        throw reopenFailed(err);
    svc->openGate();
}

void AppSerialPort::pending()
{
    // This service never reports a hang-up on a terminal; the line only
    // turns readable. So it is asked of the library's own descriptor: the
    // line's, or the stand-in that reads as hung up too, whichever that
    // number is when asked.
    pollfd looked{dev, 0, 0}; // POLLHUP and POLLERR need not be asked for
    if (::poll(&looked, 1, 0) > 0 && (looked.revents & (POLLHUP | POLLERR)))
        onHangUp();
    else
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

// "onDisconnect", once; then the thread ends at the top of its next pass,
// where it reads the 0 that update(0) leaves in the service's pipe. This is
// GNU Common C++ as Debian 12 and 13 have it (ucommon 7.0). The thread uses
// the port to the end of this pass, so main frees it only once the thread
// has ended.
void AppSerialPort::onHangUp()
{
    if (left)
        return;
    left = true;
    say("onDisconnect");
    svc->update(0);
}
