// SPDX-License-Identifier: MIT
// The library's serial service and the program's port on it: the service
// thread, the callbacks, and the freeing of a port.
//
// The service thread, the library's, is started once, at the first attach,
// and runs for the rest of the run. It selects on its ports' descriptors
// only, so it waits at a gate instead while it has none. Main opens the gate
// twice for each port: once it is attached, and once its line is let go.
// The thread's first look at a port writes "connected", before any callback
// of that port; then a line for each callback, and "onDisconnect" once the
// line reads as hung up. At the top of the next pass, where the library no
// longer uses the port, it waits at the gate for the let-go (until then the
// library's number is main's to lay the stand-in over; a hung-up line would
// only wake its select again and again), frees the port, tells main, and
// waits at the gate for the next. Main attaches a port only once the last
// one is freed, so while the thread holds the library's lock in a callback,
// waiting for standard output, main needs nothing of the library. There is
// no lock of the program's own: the gate orders main's attach and let-go
// before what the thread does with them, and the word that a port is freed
// orders the thread's last look at it before main attaches the next. After
// the banner, standard output is the service thread's alone.
#pragma once

#include "line.hpp"

#include <commoncpp/serial.h>

#include <string>

#include <semaphore.h>

class AppSerialPort;

class AppSerialService : public ost::SerialService
{
public:
    AppSerialService();

    // Main's. Has the service thread running. Throws AttachFailed.
    void startThread();
    // The port just attached: the thread takes it up.
    void watch(AppSerialPort *port);
    // The port's line is let go: the thread frees the port once it has said
    // "onDisconnect". A hang-up has woken it; without one, it is woken.
    void letGo(bool hungUp);
    // Readable once the thread has freed the port; freed() takes that word.
    int freedSignal() const { return freedFd; }
    void freed();

private:
    friend class AppSerialPort;
    enum : uint8_t { freeNow = 1 };

    void initial() override;
    void onUpdate(uint8_t flag) override;
    void onCallback(ost::SerialPort *port) override;
    void pass(); // at the gate

    sem_t gate;
    int freedFd = -1; // an eventfd the thread adds 1 to for each port it frees
    // Set by main before the gate, then the thread's until it is freed.
    AppSerialPort *watched = nullptr;
};

class AppSerialPort : public ost::SerialPort
{
public:
    // Opens the claim's line. Throws AttachFailed.
    AppSerialPort(AppSerialService *svc, LineClaim &line);

    // Main's, before the thread takes the port up: what standard error owes,
    // written ahead of "connected".
    void writeFirst(std::string owed) { errorsFirst = std::move(owed); }

private:
    friend class AppSerialService;

    // On the service thread, as all the callbacks.
    void pending() override;
    void expired() override;
    void disconnect() override;
    void output() override;
    void announce();
    void onHangUp();

    AppSerialService *const svc;
    std::string errorsFirst;
    bool announced = false; // "connected" said
    bool hungUp = false;    // "onDisconnect" said: a pass may call disconnect() and pending() both
};
