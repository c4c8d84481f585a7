// A virtual serial line at /dev/ttyUSB0 and the processes that watch it,
// shared by the end-to-end tests, the try-it tool and the benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// Asks `done` every `every` until it holds or the deadline passes; returns
// whether it held. An `every` of zero asks again at once.
bool eventually(const std::function<bool()> &done, Clock::duration deadline = seconds(20),
                Clock::duration every = milliseconds(20));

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
    // removes the node if it still points at this line.
    void pull();
    // Closes the master side only: the node stays, until pulled.
    void hangUp();
    bool plugged() const { return master >= 0; }
    // The slave's path, for instance /dev/pts/3: kept through a hang-up,
    // empty once pulled.
    const std::string &slave() const { return slavePath; }
    void send(char byte = 'x');

private:
    int master = -1;
    std::string slavePath;
};

// What a line of a program's output says.
enum class Printed { banner, connected, pending, expired, disconnect, output, other };
// The text quenmoor-demo prints for it.
const char *text(Printed what);
// Which of quenmoor-demo's texts a line of output is, or Printed::other.
Printed programSaid(const std::string &text);

// One line of output; a run of identical "onPending" lines is kept as one
// event with its count, since an unread byte yields a flood.
struct Event {
    Printed what;
    std::uint64_t count;
    Clock::time_point at; // when the first of them was read
    std::string raw;      // the text, for Printed::other
};

struct Transcript {
    std::vector<Event> events;
    void add(Printed what, const std::string &text, Clock::time_point at);
    std::size_t count(Printed what) const;
    // When the n-th (from 1) line of the kind came, if it has.
    std::optional<Clock::time_point> nth(Printed what, std::size_t n) const;
    std::string str() const; // printable, for failure messages

    // What every run of the program keeps to, as the first breach found (what
    // was expected instead), or an empty string. Well formed: whole lines of
    // the program's texts only, and the banner once, first.
    std::string wellFormedBreach() const;
    // Clean cycles: each attach followed by at most one "onDisconnect", and
    // nothing but the next "connected" after it.
    std::string cycleBreach() const;
};

// Cuts output, as it comes, into whole lines for a transcript, each taken as
// the classifier says. Output through a terminal ends its lines with "\r\n".
class OutputReader
{
public:
    OutputReader(Transcript &into, Printed (*classify)(const std::string &), bool terminal)
        : into(into), classify(classify), terminal(terminal)
    {
    }
    void take(const char *data, std::size_t size, Clock::time_point at);
    // The output has ended: a line cut short is taken as it is.
    void end(Clock::time_point at);

private:
    void add(std::string text, Clock::time_point at);

    Transcript &into;
    Printed (*const classify)(const std::string &text);
    const bool terminal;
    std::string partial;
};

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
    };
    Child(const std::string &program, const Options &options);
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Kills the child if it still runs, and waits for it.
    ~Child();

    pid_t pid() const { return id; }
    // Standard output, or the terminal's master side; standard error, or -1
    // on a terminal. The child owns both.
    int out() const { return outFd; }
    int err() const { return errFd; }
    bool running();
    // Waits for the child to end by itself; returns its wait status or -1.
    int wait(Clock::duration deadline);
    // Sends a signal and waits for the child to end, with SIGKILL after a
    // minute; returns its wait status.
    int stop(int sig);

private:
    pid_t id = -1;
    int outFd = -1, errFd = -1;
    int status = -1;
};

// A program whose output is read, line by line, into a transcript as it
// comes: quenmoor-demo by default, or another serial monitor given a way to
// read its lines.
class Monitor
{
public:
    struct Options : Child::Options {
        Printed (*classify)(const std::string &text) = programSaid;
    };
    Monitor(const std::string &program, const Options &options);
    Monitor(const std::string &program) : Monitor(program, Options{}) {}
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    ~Monitor();

    pid_t pid() const { return child.pid(); }
    // Waits until `done` holds for the output so far, or the deadline passes,
    // or the output ends; returns whether it held.
    bool waitFor(const std::function<bool(const Transcript &)> &done,
                 Clock::duration deadline = seconds(20));
    // Waits until at least n lines of the kind have come.
    bool waitCount(Printed what, std::size_t n, Clock::duration deadline = seconds(20));
    Transcript transcript() const;
    // Standard error, when the output is pipes.
    std::string errors() const;
    // Sends a signal and waits for the program to end; returns its wait status.
    int stop(int sig = 15);
    // Waits for the program to end by itself; returns its wait status or -1.
    int wait(Clock::duration deadline);
    bool running() { return child.running(); }

private:
    void read();
    // Lets the reader take whatever the program wrote last.
    void drain();

    Child child;
    int wake[2] = {-1, -1};
    mutable std::mutex lock;
    std::condition_variable changed;
    Transcript seen;
    OutputReader output; // into seen
    std::string errText;
    bool ended = false; // the output has closed
    std::thread reader;
};

// Targets of the process's open descriptors; none if they cannot be read.
std::vector<std::string> openFiles(pid_t pid);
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
// The fields of /proc/PID/stat after the command name, from the state (field
// 3 in proc(5)) on, so field N is at N - 3; none if the process is not there.
std::vector<std::string> statFields(pid_t pid);

} // namespace harness
