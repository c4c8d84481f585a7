// SPDX-License-Identifier: MIT
// The device side of the tests: a private /dev of the process's own, and in
// it a virtual serial line at /dev/ttyUSB0, so that no host device is ever
// touched.
#pragma once

#include <string>
#include <utility>

#include <sys/types.h>

namespace harness {

constexpr const char *devicePath = "/dev/ttyUSB0";

// Moves this process into a private mount namespace with its own /dev: a
// tmpfs holding null, zero, urandom and a fresh devpts instance (no tty: the
// program finds its terminal otherwise), so lines can be plugged at devicePath
// without touching the host's /dev. Returns an empty
// string on success, or why the sandbox refused it and how to mend that: a
// refusal is a reason to skip, not an error, so it does not throw.
std::string enterPrivateDev();
// One pseudo-terminal standing in for a USB serial adapter. The node at
// devicePath is a link to the pseudo-terminal's slave side.
class VirtualLine
{
public:
    VirtualLine() = default;
    VirtualLine(const VirtualLine &) = delete;
    VirtualLine &operator=(const VirtualLine &) = delete;
    ~VirtualLine() { pull(); }

    // Creates a new pseudo-terminal and points devicePath at it, replacing any
    // node already there. This line's previous pseudo-terminal, if any, is
    // pulled; another VirtualLine's stays open until that one is pulled.
    void plug();
    // Hangs the line up (closes the master side) if it is not already, then
    // removes the node if it is still the link this line's plug() made.
    void pull();
    // Closes the master side only: the node stays, until pulled.
    void hangUp();
    bool plugged() const { return master >= 0; }
    // The slave's path, for instance /dev/pts/3: kept through a hang-up,
    // empty once pulled.
    const std::string &slave() const { return slavePath; }
    void send(char byte = 'x');
    // Sends what the line takes of `data` now, without waiting; false if it
    // took none.
    bool offer(const std::string &data);
    // Takes back what was sent and not yet read: no byte is waiting then.
    void takeBack();
    // The foreground process group of the session whose controlling
    // terminal the line is, 0 for none. Asked of the terminal itself: the
    // line's devpts is an instance of its own, whose device numbers the
    // caller's terminal may share. (qemu-user answers no TIOCGSID.)
    pid_t foreground() const;

private:
    int master = -1;
    std::string slavePath;
    std::pair<dev_t, ino_t> link{}; // the node plug() made
};

} // namespace harness
