// SPDX-License-Identifier: MIT
// Why an attach failed, and when that is said.
//
// A device that is there but cannot be attached would look just like no
// device at all, so the reason goes to standard error: once it has lasted
// four attempts in a row, three seconds, since a new device node is root's
// alone until udev gives it to the dialout group, which on a slow or busy
// machine has been seen to take over a second; and again only when it
// changes, or after the device has gone or been attached. No device says
// nothing. The retry goes on as ever.
#pragma once

#include <string>

// A failed attach, with what it says on standard error: nothing when no
// device is plugged in.
struct AttachFailed {
    std::string why;
};

class Refusals
{
public:
    explicit Refusals(const char *device) : device(device) {}
    // An attempt that failed: says its reason if the time has come.
    void failed(const AttachFailed &failure);
    // An attempt that attached: a refusal after it is said again.
    void clear() { last = told = std::string(); }

private:
    const char *const device;         // what the lines name
    static constexpr int lasting = 4; // attempts, a second apart
    std::string last;                 // the reason of the last attempt; empty after an attach
    int attempts = 0;                 // how many in a row have met it
    std::string told;                 // the reason said last; empty since the device went or came
};
