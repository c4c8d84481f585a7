// SPDX-License-Identifier: MIT
// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.
//
// The loop, on main: it attaches the device, pauses a second after every
// attempt, and sleeps while a port is attached until its line hangs up, or
// until the second's look finds that a session has taken it; it lets the
// line go at once, and claims the next while the service thread frees the
// port, which the library's next open waits for. After the banner it writes
// only to standard error, and never waits for it.

#include "asker.hpp"
#include "output.hpp"
#include "refusals.hpp"
#include "service.hpp"
#include "start.hpp"
#include "watch.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

using namespace ost;
using namespace std;

using Clock = chrono::steady_clock;

int main()
{
    holdStandardDescriptors();
    openErrors();

    AppSerialService *service = nullptr;
    unique_ptr<Watch> watch;
    try {
        if (!nextSelectable(2)) // the service's pipe, its first descriptors
            throw system_error(EMFILE, generic_category());
        service = new AppSerialService;
        watch = make_unique<Watch>(service->freedSignal());
    } catch (SerialService *) {
        const int err = errno; // the service's pipe could not be made
        tell("cannot start the serial service: " + string(strerror(err)));
        return 1;
    } catch (const exception &e) {
        tell("cannot start the serial service: " + string(e.what()));
        return 1;
    }
    // Made while the program has one thread.
    SessionAsker asker;

    // A port whose base constructor throws leaks the base's buffers, so the
    // base only records the failure, and AppSerialPort throws once it is whole.
    Thread::setException(Thread::throwNothing);

    holdOwnTerminal();
    putLineBackOnEndingSignals();

    say("Quenmoor demo");

    const char *const devicePath = "/dev/ttyUSB0";
    AppSerialPort *port = nullptr; // attached, until its line is let go
    bool freeing = false;          // a port let go, not yet freed by the thread
    Refusals refusals(devicePath);
    unique_ptr<LineClaim> line, leaving;
    for (;;) {
        // An attempt. The claim and the ask go on while the thread says
        // "onDisconnect" for a port just let go; the library is used, and a
        // refusal said, once that port is freed, however long standard
        // output keeps the thread from saying it.
        optional<AttachFailed> refused;
        const auto attempt = [&](const auto &step) {
            try {
                step();
            } catch (const AttachFailed &failed) {
                refused = failed;
                line.reset();
            } catch (...) {
                line.reset();
            }
        };
        attempt([&] {
            line = make_unique<LineClaim>(devicePath, asker);
            leaving.reset();
            watch->add(line->descriptor());
            service->startThread();
            asker.refuseSessionTerminal();
        });
        leaving.reset();
        // A claimed line that hangs up meanwhile is let go at once.
        while (freeing) {
            const Watch::Woke woke = watch->until(Clock::now() + chrono::seconds(1));
            if (woke == Watch::Woke::freed) {
                service->freed();
                freeing = false;
            } else if (woke == Watch::Woke::hungUp) {
                line.reset();
            }
            flushErrors();
        }
        if (line)
            attempt([&] {
                // The library's open of the reopen path comes next, and gets
                // this number.
                if (!nextSelectable(1))
                    throw AttachFailed{strerror(EMFILE)};
                port = new AppSerialPort(service, *line);
                port->writeFirst(errorsOwedToOutput());
                service->watch(port);
            });
        if (port)
            refusals.clear();
        else if (refused)
            refusals.failed(*refused);
        flushErrors();

        // The pause: a line that hangs up in it is let go at once, so that
        // an adapter plugged back gets its old name, and attached again once
        // it is over.
        const auto paused = Clock::now() + chrono::seconds(1);
        if (port) {
            // Once a second from the pause's end, whether another session has
            // taken the line as its terminal: a login started on it since.
            // (The program's own, with no terminal of its own to keep the
            // line from becoming it, keeps it until a pull ends it.)
            bool hungUp = false;
            for (auto look = paused; !(hungUp = watch->until(look) == Watch::Woke::hungUp);
                 look = Clock::now() + chrono::seconds(1)) {
                flushErrors();
                if (!line->ownTerminal() && asker.sessionHas(line->descriptor()))
                    break;
            }
            line->letGo();
            service->letGo(hungUp);
            port = nullptr; // the thread's to free
            freeing = true;
            // The claim's own descriptor, the line's last, closes now; or,
            // once the pause is over, for a line that hung up and so cannot
            // be claimed again, as soon as the next claim, which comes at
            // once, has asked about its line.
            if (hungUp && Clock::now() >= paused)
                leaving = move(line);
            line.reset();
        }
        this_thread::sleep_until(paused);
    }
}
