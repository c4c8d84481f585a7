// SPDX-License-Identifier: MIT
// What main sleeps on, for the whole run: the line it has claimed last,
// whose hang-up wakes it (a hang-up wakes the line's readers), and the
// service thread's word that it has freed a port. Edge-triggered on the
// line, input that is never read wakes it once, not on every look; a line's
// descriptor is watched until it is closed, but only the last one's hang-up
// is said.
#pragma once

#include <chrono>

class Watch
{
public:
    // Throws std::system_error.
    explicit Watch(int freed);
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Throws AttachFailed.
    void add(int claimed);

    enum class Woke { hungUp, freed, atDeadline };
    // Asleep until the line hangs up, a port is freed, or the deadline.
    Woke until(std::chrono::steady_clock::time_point deadline);

private:
    int epoll = -1;
    int freed;
    int line = -1;
};
