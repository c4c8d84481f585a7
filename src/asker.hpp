// SPDX-License-Identifier: MIT
// Whether a line is some session's controlling terminal: a login over it (a
// USB serial console), a getty waiting there, the session the program was
// started from.
//
// The kernel says so of the line itself, and only to a session leader with
// no terminal that asks to take it (TIOCSCTTY with 0, which never takes it
// from a session: EPERM when a session has it). The program cannot be one, so
// a process of its own asks: made once, at the start, in a session of its
// own, it sleeps between asks. One made for each ask would be a new task,
// which waits for a slice of a busy processor before it first runs (7 ms,
// measured with every core busy), where one that sleeps runs as it wakes. It
// holds nothing but its end of a socket pair: each line comes with the ask
// and goes with the answer, and it ends when the program does.
#pragma once

#include "refusals.hpp"

#include <sys/types.h>

class SessionAsker
{
public:
    // Starts the asker; if it cannot be had now, the first ask tries again.
    SessionAsker() { start(); }
    SessionAsker(const SessionAsker &) = delete;
    SessionAsker &operator=(const SessionAsker &) = delete;

    // Asks about the line; the answer is taken by one of the two below, so
    // that the ask goes out as soon as the line is open.
    void ask(int line);
    // Throws AttachFailed if a session has the line, or if that cannot be told.
    void refuseSessionTerminal();
    // Whether a session has taken the line; false when that cannot be told.
    bool sessionHas(int line)
    {
        ask(line);
        return answer() == 1;
    }

private:
    bool start();
    int send(int line);
    // 1 if a session has the line, 0 if none has, -1 (errno set) if that
    // cannot be told; 0 also when the line went, which the attach then finds.
    int answer();

    int sock = -1;
    pid_t pid = -1;
    unsigned char asked = 0; // numbers each ask, so a late answer is never taken for the next
    int unsent = 0;          // the errno of an ask that could not be sent
};
