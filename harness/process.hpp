// SPDX-License-Identifier: MIT
// Process plumbing for the tests, the try-it tool and the benchmark: starting
// a child, checked and tied to its parent; waiting for a condition; reading a
// process's state from /proc.
//
// How the harness fits together: enterPrivateDev() (device.hpp) gives the
// process a /dev of its own, where a VirtualLine plays the USB adapter. A
// Child is any process started here; a Recording (recording.hpp) is a Child
// whose output a thread reads, as it comes, into a Transcript of what the
// program printed, which the cases wait on and check. The /proc readers below
// look at the program from outside: its descriptors, threads and CPU time.
//
// Errors: whatever goes wrong in the harness or the machine under it throws
// std::runtime_error with the reason, and a driver reports it as its own
// error (exit 99, driver.hpp), never as the program's failure. A question whose answer
// may be "not there" does not throw: a process that has ended has no
// descriptors to list (openFiles() is empty), and a condition that does not
// come in time is false (eventually(), waitFor()) or -1 (Child::wait()). Each
// function says which.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Asks `done` every `every` until it holds or the deadline passes; returns
// whether it held. An `every` of zero asks again at once.
bool eventually(const std::function<bool()> &done, Clock::duration deadline = seconds(20),
                Clock::duration every = milliseconds(20));
// The path of the program `name` on PATH; empty if it is not there.
std::string onPath(const std::string &name);
// Throws std::runtime_error with `what` and the text of errno.
[[noreturn]] void throwSystemError(const std::string &what);

// A process the harness starts: every child is started here, and checked. It
// is tied to its parent (SIGKILL when the thread that started it ends) and
// leads a process group of its own, or a session. Its output goes to two
// pipes, standard output and standard error, with an empty one for input; or
// all three streams are one pseudo-terminal, read from its master side.
class Child
{
public:
    enum class Output { pipes, terminal };
    struct Options {
        std::vector<std::string> wrapper; // for instance valgrind and its flags
        std::vector<std::string> args;    // extra arguments for the program
        long maxFiles = 0;                // RLIMIT_NOFILE for the child, if set
        // Started as a service manager starts it: a session leader with no
        // controlling terminal. Otherwise it is a process group leader in the
        // caller's session, as a shell starts it.
        bool sessionLeader = false;
        Output output = Output::pipes;
        // A session leader whose terminal is its controlling terminal, as
        // script(1) starts a command.
        bool ownTerminal = false;
        // Standard descriptors closed at the start, as a shell's <&- does.
        std::vector<int> closed;
        // On a terminal, standard error on a pipe of its own all the same.
        bool errorsApart = false;
        // Standard output left non-blocking, as a parent may leave it.
        bool nonBlocking = false;
        // Signals ignored at the start: SIGPIPE, as systemd starts a service;
        // SIGHUP, as nohup does.
        std::vector<int> ignored;
        // With no capabilities, even as root: files are opened as a user's.
        bool noCapabilities = false;
        // More of the environment, NAME=VALUE each, over the caller's.
        std::vector<std::string> env;
        // Descriptors passed on beside the standard three, numbered from 3
        // up, each on /dev/null, as a parent that leaks them leaves them.
        int inherited = 0;
        // A session leader whose controlling terminal is this one (a line's
        // slave, say), its process group that terminal's foreground group:
        // taken with TIOCSCTTY, or, with `terminalAtOpen`, by opening it
        // with no O_NOCTTY, as a getty's open does.
        std::string controllingTerminal;
        bool terminalAtOpen = false;
        // The first process of a PID namespace of its own, pid 1 there, as a
        // container runtime starts a container's (unshare --pid --fork): a
        // process between waits for it and ends as it does.
        bool pidNamespace = false;
        // Standard error a pipe already full, as one whose reader stopped
        // long ago leaves it.
        bool errorsFull = false;
        // Pinned to this CPU, if set.
        int cpu = -1;
        // The caller's descriptors the child keeps, under the same numbers
        // (QEMU takes sockets so, by number). The caller still owns them.
        std::vector<int> passedOn;
    };
    Child(const std::string &program, const Options &options);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Kills the child if it still runs, and waits for it.
    ~Child();

    // The program's process (in a PID namespace of its own, as its
    // parent's namespace numbers it).
    pid_t pid() const { return id; }
    // Standard output, or the terminal's master side; standard error, or -1
    // on a terminal. The child owns both.
    int out() const { return outFd; }
    int err() const { return errFd; }
    // What filled standard error (errorsFull) before the program wrote there.
    std::size_t filled() const { return filler; }
    // Closes our end of standard output: the program's next write to it
    // fails, with EPIPE on a pipe and EIO on a terminal.
    void closeOut();
    bool running();
    // Waits for the child to end by itself; returns its wait status or -1.
    int wait(Clock::duration deadline);
    // Sends a signal and waits for the child to end, with SIGKILL after a
    // minute; returns its wait status.
    int stop(int sig);

private:
    pid_t id = -1;
    pid_t waited = -1; // the process waited for: the program's, or the one between
    int outFd = -1, errFd = -1;
    std::size_t filler = 0;
    int status = -1;
};
// How a child ended, for a failure's message, from the status wait() or
// stop() returned: "it was still running", "it ended by Terminated", ...
std::string howItEnded(int status);
// The target of one of the process's descriptors; empty if it is not open.
std::string fileOf(pid_t pid, int fd);
// Targets of the process's open descriptors; empty if the process has ended,
// or its descriptors cannot be read, so that "holds nothing" is never taken
// from a process that is not there.
std::optional<std::vector<std::string>> openFiles(pid_t pid);
// Whether the process, still there, holds no descriptor on a pseudo-terminal
// (a path such as /dev/pts/3). Once the line's master side is closed the
// kernel shows the slave as "/dev/pts/N (deleted)". A process whose
// descriptors cannot be read, one that has ended say, has released nothing.
bool released(pid_t pid, const std::string &pts);
// The ids of the process's threads; none if they cannot be read.
std::vector<pid_t> threadIds(pid_t pid);
inline std::size_t threadCount(pid_t pid)
{
    return threadIds(pid).size();
}
// Resident memory, and address space, in KiB; -1 if the process is not there.
long residentKiB(pid_t pid);
long virtualKiB(pid_t pid);
// The number of the process's memory mappings; 0 if it is not there.
std::size_t mappingCount(pid_t pid);
// The CPU time the process has used, user and system, in clock ticks
// (sysconf(_SC_CLK_TCK) a second); -1 if the process is not there.
long cpuTicks(pid_t pid);
// The same, of its threads other than the main one, those alive now.
long otherThreadsTicks(pid_t pid);
// The same, of its main thread alone.
long mainThreadTicks(pid_t pid);
// The fields of /proc/PID/stat after the command name, from the state (field
// 3 in proc(5)) on, so field N is at N - 3; none if the process is not there.
std::vector<std::string> statFields(pid_t pid);
// The same fields from the text of a stat file, read here or in a guest;
// none if it is not one.
std::vector<std::string> statFields(const std::string &stat);

} // namespace harness
