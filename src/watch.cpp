// SPDX-License-Identifier: MIT
// What main sleeps on (see watch.hpp).

#include "watch.hpp"

#include "refusals.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/epoll.h>

using namespace std;

// One epoll set carries both wake-ups: the constructor registers freed, add() joins a claimed
// line, and until() sorts what came.
Watch::Watch(int freed) : freed(freed)
{
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.fd = freed;
    if ((epoll = epoll_create1(EPOLL_CLOEXEC)) < 0 ||
        epoll_ctl(epoll, EPOLL_CTL_ADD, freed, &watched) != 0)
        throw system_error(errno, generic_category());
}

void Watch::add(int claimed)
{
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLET;
    watched.data.fd = claimed;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, claimed, &watched) != 0)
        throw AttachFailed{strerror(errno)};
    // Set only after the add succeeds, so a failed one leaves the previous line as the one
    // reported.
    line = claimed;
}

Watch::Woke Watch::until(chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Rounded up: 0.4 ms left sleeps 1 ms, where truncation would give 0 and return early.
        const auto left =
            chrono::ceil<chrono::milliseconds>(deadline - chrono::steady_clock::now());
        if (left.count() <= 0)
            return Woke::atDeadline;
        epoll_event came[2];
        const int n = epoll_wait(epoll, came, 2, int(left.count()));
        bool hungUp = false;
        // When a signal interrupts the wait, n is -1: the loop body is skipped and the remaining
        // time computed anew.
        for (int i = 0; i < n; ++i) {
            if (came[i].data.fd == freed)
                return Woke::freed;
            // Input alone, or an earlier line's hang-up, leaves this false and the wait goes on.
            hungUp =
                hungUp || (came[i].data.fd == line && (came[i].events & (EPOLLHUP | EPOLLERR)));
        }
        if (hungUp)
            return Woke::hungUp;
    }
}
