// SPDX-License-Identifier: MIT
// A program's output read into a transcript as it comes: a Recording is a
// Child whose output a thread of its own reads, line by line.
//
// How it works: the reader thread reads the child's output as it comes; an
// OutputReader cuts it into whole lines and adds each, classified, to the
// Transcript, under the Recording's lock. The cases wait on that (waitFor(),
// woken at each read) and look at a copy (transcript()). Errors follow
// process.hpp: a harness fault throws, a wait that times out is false.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "process.hpp"
#include "transcript.hpp"

namespace harness {

// A child whose output is read, line by line, into a transcript as it comes:
// quenmoor-demo by default, or any other program (tio, QEMU) given a way to
// classify its lines.
class Recording
{
public:
    struct Options : Child::Options {
        Printed (*classify)(const std::string &text) = programSaid;
    };
    Recording(const std::string &program, const Options &options);
    Recording(const std::string &program) : Recording(program, Options{}) {}
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
    ~Recording();

    pid_t pid() const { return child.pid(); }
    // Waits until `done` holds for the output so far, or the deadline passes,
    // or the output ends; returns whether it held. For quenmoor-demo the
    // deadline runs from its banner: its start, which valgrind or an
    // emulator on a busy machine may stretch to tens of seconds, is no part
    // of what a case times (up to `startLimit`).
    bool waitFor(const std::function<bool(const Transcript &)> &done,
                 Clock::duration deadline = seconds(20));
    // Waits until at least n lines of the kind have come.
    bool waitCount(Printed what, std::size_t n, Clock::duration deadline = seconds(20));
    Transcript transcript() const;
    // Standard error, when the output is pipes.
    std::string errors() const;
    // Stops reading the program's output, as a reader that stalls does, until
    // resumed; the output waits in the pipe or terminal until then.
    void pause() { setReading(Reading::paused); }
    void resume() { setReading(Reading::on); }
    // Closes the output for good, as a reader that goes away does.
    void closeOutput() { setReading(Reading::closed); }
    // Standard error started full (errorsFull) is not read until now.
    void readErrors();
    // Types on the program's terminal (its master side), for instance the
    // stop character.
    void type(const std::string &keys);
    // Bytes the program has written that are not read yet, and how many its
    // pipe holds.
    std::size_t unread() const;
    std::size_t capacity() const;
    // Sends a signal and waits for the program to end; returns its wait status.
    int stop(int sig = 15);
    // Waits for the program to end by itself; returns its wait status or -1.
    int wait(Clock::duration deadline);
    bool running() { return child.running(); }

private:
    enum class Reading { on, paused, closed, quit };
    // Tells the reader, and waits until it has taken it up.
    void setReading(Reading r);
    // Wakes the reader from its poll to take up what it is asked; false if
    // it could not be woken.
    bool wakeReader();
    void read();
    // Lets the reader take whatever the program wrote last.
    void drain();

    static constexpr Clock::duration startLimit = seconds(120);

    Child child;
    const bool bannerFirst; // the monitor's own output, which opens with its banner
    int wake[2] = {-1, -1};
    mutable std::mutex lock;
    std::condition_variable changed;
    Transcript seen;
    OutputReader output; // into seen
    std::string errText;
    bool ended = false;            // the output has closed
    Reading wanted = Reading::on;  // what the reader is asked to do
    Reading reading = Reading::on; // what it does
    bool errorsRead;               // standard error, once asked if it started full
    std::size_t unfilled;          // of what filled it, what is still to be read past
    std::thread reader;
};

} // namespace harness
