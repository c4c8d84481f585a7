// SPDX-License-Identifier: MIT
// Keeps /dev/ttyUSB0 attached to GNU Common C++'s serial service and prints one
// line for every callback the service makes on it; attaches the device again,
// once a second, whenever it has gone away.
//
// The loop, on main: it attaches the device, pauses a second after every
// attempt, sleeps while a port is attached until its line hangs up, lets the
// line go at once, and frees the port once the service thread has ended.
// After the banner it writes only to standard error, and only while nothing
// is attached.

#include "output.hpp"
#include "refusals.hpp"
#include "service.hpp"
#include "start.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

using namespace ost;
using namespace std;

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
    putLineBackOnEndingSignals();

    say("Quenmoor demo");

    const char *const devicePath = "/dev/ttyUSB0";
    AppSerialPort *port = nullptr;
    Refusals refusals(devicePath);
    for (;;) {
        if (!port) {
            try {
                port = new AppSerialPort(service, devicePath);
                refusals.clear();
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
