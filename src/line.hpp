// SPDX-License-Identifier: MIT
// The line the program holds while a device is attached: a descriptor of
// its own on it, opened before the library's.
//
// A claim opens the device and refuses, before the library has touched it,
// a line it must not attach: the program's own terminal, one another
// program has locked. It asks whether a session has the line as soon as it
// is open, for the caller to take the answer once the claim is whole. It
// takes the advisory lock that serial programs (tio,
// picocom) take, keeps the line's settings as found, and has a stand-in
// ready for the let-go. While a claim holds its line, the settings put back
// at the end are that line's, through its descriptor; once it has let go,
// nothing is put back, and the library's number was never free in between.
#pragma once

#include "asker.hpp"
#include "refusals.hpp"

class LineClaim
{
public:
    // Throws AttachFailed.
    LineClaim(const char *name, SessionAsker &asker);
    ~LineClaim() { close(); }
    LineClaim(const LineClaim &) = delete;
    LineClaim &operator=(const LineClaim &) = delete;

    // The claim's own descriptor: its hang-up is watched, and whether a
    // session has taken it asked, there.
    int descriptor() const { return fd; }

    // What the library is to open: /proc/self/fd/N for the claim's own
    // descriptor, since the device's name may lead to another line by then
    // (a udev rule's link, or a node made anew). It opens the line that
    // descriptor is on, or fails once that line has gone.
    const char *reopenPath() const { return reopen; }

    // Whether the line is the program's own controlling terminal: the one it
    // was started from, or, for a session leader with no terminal of its
    // own, the line itself once the library has opened it.
    bool ownTerminal() const;

    // The library has opened the line, as this descriptor.
    void attachedAs(int library) { libraryFd = library; }

    // Lays the stand-in over the library's descriptor and closes the
    // claim's own, the line's last, so the lock goes with it.
    void letGo();

private:
    void claim(const char *name, SessionAsker &asker);
    void close();

    int fd = -1;        // on the line: the lock, the settings put back
    int libraryFd = -1; // the library's, once it has opened the line
    char reopen[32] = "";
};

// What a failed open of the claim's reopen path says.
AttachFailed reopenFailed(int err);

// Puts the held line's settings back as they were found, if a line is held.
// Async-signal-safe.
void putLineBack();
