// SPDX-License-Identifier: MIT
// The library's serial service and the program's port on it: the gate, and
// the callbacks.
//
// The service thread, the library's, one for each attach, is started by the
// program before the library opens the device, waits at a gate until its
// port is attached, writes "connected", then a line for each callback, and
// ends after "onDisconnect". Main attaches the port, lets its line go at the
// hang-up, and frees it only once the thread has ended. There is no lock:
// the gate orders the attach before the thread's first look at the port,
// and main's join orders the thread's last look before the port is freed.
// After the banner, standard output is the service thread's alone.
#pragma once

#include "line.hpp"

#include <commoncpp/serial.h>

#include <semaphore.h>

class AppSerialService : public ost::SerialService
{
public:
    AppSerialService();

    // Has a service thread waiting at the gate; false if none can be had.
    bool startThreadAtGate();
    // The port is attached: the thread may pass.
    void openGate() { sem_post(&gate); }
    // Waits for the thread to end, once it has left the port. The library's
    // join() is no help: the thread marks itself joined as it ends.
    void joinThread() { pthread_join(tid, nullptr); }

private:
    void initial() override;

    sem_t gate;
};

// What an attach does before the library opens the device, in a base built
// first: the claim on the line, and the service thread at the gate. Any
// refusal comes while there is nothing of the library's to undo.
struct BeforeOpen {
    BeforeOpen(AppSerialService *service, const char *name);
    LineClaim line;
};

class AppSerialPort : private BeforeOpen, public ost::SerialPort
{
public:
    // Throws AttachFailed.
    AppSerialPort(AppSerialService *svc, const char *name);

    // On main.
    bool waitForHangUp(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt)
    {
        return line.waitForHangUp(until);
    }
    void letGo() { line.letGo(dev); }

private:
    // On the service thread, as all the callbacks.
    void pending() override;
    void expired() override;
    void disconnect() override;
    void output() override;
    void onHangUp();

    AppSerialService *const svc;
    bool left = false; // "onDisconnect" said: a pass may call disconnect() and pending() both
};
