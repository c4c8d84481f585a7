// SPDX-License-Identifier: MIT
// Shows the monitor at work with no serial hardware: it runs against a virtual
// line at /dev/ttyUSB0 in a private mount namespace, and the keyboard plugs,
// pulls and feeds that line.
//
//   quenmoor-try [--demo] PROGRAM
//
// Exits 77, a skip, when the sandbox refuses the namespace (1 with
// QUENMOOR_SKIP_FAILS=1, as the tests do), and 1 if the monitor ends by
// itself or, with --demo, if a line of the scene does not come.

#include "device.hpp"
#include "driver.hpp"
#include "recording.hpp"
#include "transcript.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace harness;

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void onSignal(int sig)
{
    stopSignal = sig;
}

// Puts the terminal into single-key mode for as long as it lives.
class KeyMode
{
public:
    KeyMode()
    {
        if (tcgetattr(0, &saved) != 0)
            return;
        termios keys = saved;
        keys.c_lflag &= ~(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        active = tcsetattr(0, TCSANOW, &keys) == 0;
    }
    ~KeyMode()
    {
        if (active)
            tcsetattr(0, TCSANOW, &saved);
    }

private:
    termios saved{};
    bool active = false;
};

// Prints the monitor's lines as they come, each with the seconds since start.
// A run of "onPending" is one line with its count, which grows in place on a
// terminal.
class Screen
{
public:
    explicit Screen(Clock::time_point start) : start(start), live(isatty(1)) {}

    void note(const std::string &what)
    {
        endRun();
        std::printf("%7.2f  -- %s\n", since(Clock::now()), what.c_str());
        std::fflush(stdout);
    }

    void refresh(const Transcript &t)
    {
        if (run && t.events[shown - 1].count != run->count) {
            *run = t.events[shown - 1];
            if (live)
                printRun("");
        }
        for (; shown < t.events.size(); ++shown) {
            const Event &e = t.events[shown];
            endRun();
            if (e.what == Printed::pending) {
                run = e;
                if (live)
                    printRun("");
            } else {
                std::printf("%7.2f  %s\n", since(e.at),
                            e.what == Printed::other ? e.raw.c_str() : text(e.what));
            }
        }
        std::fflush(stdout);
    }

    ~Screen() { endRun(); }

private:
    double since(Clock::time_point at) const
    {
        return std::chrono::duration<double>(at - start).count();
    }
    void printRun(const char *end)
    {
        std::printf("%s%7.2f  onPending (x%llu)%s", live ? "\r" : "", since(run->at),
                    static_cast<unsigned long long>(run->count), end);
    }
    void endRun()
    {
        if (run)
            printRun("\n");
        run.reset();
    }

    Clock::time_point start;
    bool live; // a terminal, where a line can be rewritten
    std::size_t shown = 0;
    std::optional<Event> run; // the "onPending" run being shown
};

enum class Key { none, plug, pull, send, quit };

// Waits up to `wait` for a key; end of input counts as quitting.
Key readKey(milliseconds wait)
{
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, int(wait.count())) <= 0)
        return Key::none;
    char c;
    if (::read(0, &c, 1) != 1)
        return Key::quit;
    switch (c) {
    case 'p': return Key::plug;
    case 'u': return Key::pull;
    case 's': return Key::send;
    case 'q': return Key::quit;
    default: return Key::none;
    }
}

void act(Key key, VirtualLine &line, Screen &screen)
{
    switch (key) {
    case Key::plug:
        if (line.plugged())
            screen.note("plugging a new line in: the old one hangs up");
        line.plug();
        screen.note("plugged a line in at " + std::string(devicePath) + " (" + line.slave() + ")");
        break;
    case Key::pull:
        if (!line.plugged())
            return screen.note("no line to pull");
        line.pull();
        screen.note("pulled the line out");
        break;
    case Key::send:
        if (!line.plugged())
            return screen.note("no line to send on");
        line.send();
        screen.note("sent a byte (the monitor never reads it)");
        break;
    default: break;
    }
}

// Shows the monitor's lines for `time`, or until `done` holds, a signal
// comes or the monitor ends.
void watch(Recording &m, Screen &screen, Clock::duration time,
           const std::function<bool(const Transcript &)> &done = nullptr)
{
    eventually(
        [&] {
            Transcript t = m.transcript();
            screen.refresh(t);
            return (done && done(t)) || stopSignal || !m.running();
        },
        time, milliseconds(40));
    screen.refresh(m.transcript());
}

// Plays the scene; returns what did not come as it should, or an empty string.
std::string demo(Recording &m, VirtualLine &line, Screen &screen)
{
    // Each step: an action, the line it should bring (if any), then a pause to
    // see what follows.
    struct Step {
        Key key;
        Printed awaited;
        std::size_t count;
        milliseconds pause;
    };
    const Step scene[] = {
        {Key::none, Printed::banner, 1, milliseconds(2000)},
        {Key::plug, Printed::connected, 1, milliseconds(1500)},
        {Key::send, Printed::pending, 1, milliseconds(800)},
        {Key::pull, Printed::disconnect, 1, milliseconds(2000)},
        {Key::plug, Printed::connected, 2, milliseconds(1500)},
    };
    screen.note("no device yet: the monitor tries once a second, silently");
    for (const Step &step : scene) {
        if (stopSignal)
            return "";
        if (!m.running())
            return "the monitor ended";
        act(step.key, line, screen);
        auto came = [&](const Transcript &t) { return t.count(step.awaited) >= step.count; };
        watch(m, screen, seconds(5), came);
        if (!came(m.transcript()))
            return std::string("no \"") + text(step.awaited) + "\" in time";
        watch(m, screen, step.pause);
    }
    return "";
}

void interactive(Recording &m, VirtualLine &line, Screen &screen)
{
    std::printf("keys: p plug a line in, u pull it out, s send a byte, q quit\n");
    KeyMode keys;
    while (!stopSignal && m.running()) {
        Key key = readKey(milliseconds(40));
        if (key == Key::quit)
            break;
        act(key, line, screen);
        screen.refresh(m.transcript());
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool scripted = !isatty(0);
    std::string program;
    Recording::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--demo") == 0)
            scripted = true;
        else if (std::strcmp(argv[i], "--emulator") == 0 && i + 1 < argc)
            options.wrapper = {argv[++i]}; // qemu-user, for a program built for another machine
        else
            program = argv[i];
    }
    if (program.empty()) {
        std::fprintf(stderr, "usage: quenmoor-try [--demo] [--emulator EMULATOR] PROGRAM\n");
        return 2;
    }
    std::string why = enterPrivateDev();
    if (!why.empty())
        return skip("quenmoor-try", why);
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    Screen screen(Clock::now());
    VirtualLine line;
    Recording m(program, options);
    std::string wrong;
    if (scripted)
        wrong = demo(m, line, screen);
    else
        interactive(m, line, screen);
    bool died = !m.running();
    m.stop(SIGTERM);
    screen.refresh(m.transcript());
    if (died) {
        std::string err = m.errors();
        screen.note("the monitor ended by itself" + (err.empty() ? "" : ": " + err));
        return 1;
    }
    if (!wrong.empty()) {
        screen.note("the scene went wrong: " + wrong);
        return 1;
    }
    screen.note(stopSignal ? std::string("stopped by ") + strsignal(stopSignal) : "done");
    return stopSignal ? 128 + stopSignal : 0;
}
