// A virtual serial line at /dev/ttyUSB0 and a monitor process to watch it,
// shared by the end-to-end tests, the try-it tool and the benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *devicePath = "/dev/ttyUSB0";

// Moves this process into a private mount namespace with its own /dev: a
// tmpfs holding null, zero, urandom and a fresh devpts instance, so lines can
// be plugged at devicePath without touching the host's /dev. Returns an empty
// string on success, or why the sandbox refused it.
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
    // node already there (the old line, if any, stays open until pulled).
    void plug();
    // Hangs the line up (closes the master side), then removes the node if it
    // still points at this line.
    void pull();
    // Closes the master side only: the node stays.
    void hangUp();
    bool plugged() const { return master >= 0; }
    // The slave's path, for instance /dev/pts/3; empty when pulled.
    const std::string &slave() const { return slavePath; }
    void send(char byte = 'x');

private:
    int master = -1;
    std::string slavePath;
};

enum class Line { banner, connected, pending, expired, disconnect, output, other };
const char *text(Line line);

// One line of the monitor's output; a run of identical "onPending" lines is
// kept as one event with its count, since an unread byte yields a flood.
struct Event {
    Line line;
    std::uint64_t count;
    Clock::time_point at; // when the first of them was read
    std::string raw;      // the text, for Line::other
};

struct Transcript {
    std::vector<Event> events;
    std::size_t count(Line line) const;
    std::string str() const; // printable, for failure messages
};

// The program under test, started with its standard output and standard error
// on pipes that a reader thread drains all the time.
class Monitor
{
public:
    struct Options {
        std::vector<std::string> wrapper; // for instance valgrind and its flags
        std::vector<std::string> args;    // extra arguments for the program
        long maxFiles = 0;                // RLIMIT_NOFILE for the child, if set
        // Started as a service manager starts it: a session leader with no
        // controlling terminal. Otherwise it is a process group leader in the
        // caller's session, as a shell starts it.
        bool sessionLeader = false;
    };
    Monitor(const std::string &program, const Options &options);
    Monitor(const std::string &program) : Monitor(program, Options{}) {}
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    ~Monitor();

    pid_t pid() const { return child; }
    // Waits until `done` holds for the output so far, or the deadline passes,
    // or the program ends; returns whether it held.
    bool waitFor(const std::function<bool(const Transcript &)> &done,
                 Clock::duration deadline = seconds(20));
    // Waits until at least n lines of the kind have come.
    bool waitCount(Line line, std::size_t n, Clock::duration deadline = seconds(20));
    Transcript transcript() const;
    std::string errors() const;
    // Sends a signal and waits for the program to end; returns its wait status.
    int stop(int sig = 15);
    // Waits for the program to end by itself; returns its wait status or -1.
    int wait(Clock::duration deadline);
    bool running();

private:
    void read();
    void take(const std::string &line, Clock::time_point at);

    pid_t child = -1;
    int out = -1, err = -1, wake[2] = {-1, -1};
    int status = -1;
    mutable std::mutex lock;
    std::condition_variable changed;
    Transcript seen;
    std::string errText;
    bool ended = false; // both pipes closed
    std::thread reader;
};

// Targets of the process's open descriptors, and its thread count.
std::vector<std::string> openFiles(pid_t pid);
// Whether the process holds no descriptor on a line. Once the line's master
// side is closed the kernel shows the slave as "/dev/pts/N (deleted)".
bool released(pid_t pid, const std::string &line);
std::size_t threadCount(pid_t pid);
// Resident memory in KiB and CPU time (user + system) in clock ticks.
long residentKiB(pid_t pid);
long cpuTicks(pid_t pid);

} // namespace harness
