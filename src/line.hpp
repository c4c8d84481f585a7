// SPDX-License-Identifier: MIT
// The line the program holds while a device is attached: a descriptor of
// its own on it, opened before the library's.
//
// A claim opens the device and refuses, before the library has touched it,
// a line it must not attach: the program's own terminal, one another
// program has locked, then any session's terminal. It takes the advisory lock
// that serial programs (tio, picocom) take, keeps the line's settings as
// found, watches for the hang-up, and has a stand-in ready for the let-go.
// While a claim holds its line, the settings put back at the end are that
// line's, through its descriptor; once it has let go, nothing is put back,
// and the library's number was never free in between.
#pragma once

#include "refusals.hpp"

#include <chrono>
#include <optional>

class LineClaim
{
public:
    // Throws AttachFailed.
    explicit LineClaim(const char *name);
    ~LineClaim() { close(); }
    LineClaim(const LineClaim &) = delete;
    LineClaim &operator=(const LineClaim &) = delete;

    // What the library is to open: /proc/self/fd/N for the claim's own
    // descriptor, since the device's name may lead to another line by then
    // (a udev rule's link, or a node made anew). It opens the line that
    // descriptor is on, or fails once that line has gone.
    const char *reopenPath() const { return reopen; }

    // Throws AttachFailed if the line is any session's controlling terminal.
    // Asked once the service thread has started: this starts a process, and
    // at a limit on processes the thread's start fails first and says so.
    void refuseSessionTerminal() const;

    // Asleep until the line hangs up: true then (or once it has been let
    // go), false at `until` if it has not.
    bool waitForHangUp(std::optional<std::chrono::steady_clock::time_point> until) const;

    // At the hang-up: lays the stand-in over the library's descriptor and
    // closes the claim's own, the line's last, so the lock goes with it.
    void letGo(int libraryFd);

private:
    void claim(const char *name);
    void close();

    int fd = -1;    // on the line: the lock, the settings put back
    int watch = -1; // an epoll instance that fd is in, for the hang-up
    char reopen[32] = "";
};

// What a failed open of the claim's reopen path says.
AttachFailed reopenFailed(int err);

// Puts the held line's settings back as they were found, if a line is held.
// Async-signal-safe.
void putLineBack();
