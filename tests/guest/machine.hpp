// SPDX-License-Identifier: MIT
// A QEMU guest for the lanes that run the program on a real kernel: the QEMU
// process, its QMP socket, and an emulated FTDI USB serial adapter that the
// host plugs into the guest's xHCI controller and pulls out again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qmp.hpp"
#include "recording.hpp"
#include "transcript.hpp"

namespace guest {

using Clock = std::chrono::steady_clock;

class Machine
{
public:
    // Starts `qemu` with `args` (which name a qemu-xhci device with id xhci,
    // and send the guest's console to the file `console`) and waits for its
    // QMP greeting. With `agent`, the guest gets a virtio-serial port for the
    // QEMU guest agent, whose socket takeAgentSocket() hands over. Throws if
    // QEMU cannot be reached.
    Machine(const std::string &qemu, std::vector<std::string> args, std::string console,
            Clock::duration deadline, bool agent = false);
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine();

    // The adapter: plugged with a fresh far end each time, pulled as a cable
    // is (QEMU deletes the device, then its far end).
    void plug();
    void pull();
    // A byte from the far end of the cable.
    void send(char byte = 'x');

    Qmp &qmp() { return *qmpConnection; }
    bool running() { return qemu->running(); }
    // The connected socket of the guest agent's port, once; the caller owns it.
    int takeAgentSocket();
    // QEMU's standard error and output, and how it ended if it has.
    std::string said();
    // "the guest's kernel crashed: " and the crash's first line, with where
    // the console is, if the console shows one; empty otherwise.
    std::string crash() const;

private:
    std::string console;
    std::unique_ptr<harness::Recording> qemu;
    std::unique_ptr<Qmp> qmpConnection;
    int plugs = 0;
    int farEnd = -1;   // our end of the plugged adapter's cable
    int agentEnd = -1; // until taken
};

// How much slower than a quiet machine this one runs a guest, read from how
// long the guest took to boot: a lane stretches its deadlines for what the
// guest does by it, so that a small or busy machine gets the time it needs,
// and never shortens them.
class Pace
{
public:
    // `quiet`: how long the boot takes on a quiet machine.
    explicit Pace(Clock::duration quiet) : quiet(quiet) {}
    void booted(Clock::duration took);
    Clock::duration operator()(Clock::duration deadline) const
    {
        return std::chrono::duration_cast<Clock::duration>(deadline * slower);
    }

private:
    Clock::duration quiet;
    double slower = 1;
};

// The first line of a kernel crash (a panic, an Oops, a BUG) in the text of a
// guest's console, without its time stamp; empty if there is none.
std::string kernelCrash(const std::string &console);

// The first line of a file that a guest's builder wrote (a path, a reason);
// empty if there is none.
std::string firstLine(const std::string &path);
// Throws harness::Skip with the reason the builder left in DIR/skip, when it
// could not build the guest there.
void throwIfSkipped(const std::string &dir);

// What a process has added to a file since the last call; nothing while the
// file is not there.
class FileFollower
{
public:
    explicit FileFollower(std::string path) : file(std::move(path)) {}
    FileFollower(const FileFollower &) = delete;
    FileFollower &operator=(const FileFollower &) = delete;
    ~FileFollower();
    std::string added();
    const std::string &path() const { return file; }

private:
    std::string file;
    int fd = -1;
};

} // namespace guest
