// SPDX-License-Identifier: MIT
// Preloaded into the program (LD_PRELOAD) by the cases that give its races
// room to show, or count its attempts. It changes nothing unless its
// environment asks:
//
//   QUENMOOR_TEST_HOLD=PATH       at an exclusive flock(), once PATH exists:
//                                 it is renamed PATH.held, and the call
//                                 waits until the case removes PATH.held
//                                 (20 s at most). The case acts there,
//                                 between the program's own open of the
//                                 device and the library's.
//   QUENMOOR_TEST_HOLD_READ=PATH  the same, at tcgetattr(): the program's
//                                 read of the line's settings, which comes
//                                 before the library's.
//   QUENMOOR_TEST_SLOW_OPEN=MS    the library's open of the device (without
//                                 O_NOCTTY, of /dev/ttyUSB0 or
//                                 /proc/self/fd/N) takes MS milliseconds
//                                 more.
//   QUENMOOR_TEST_COUNT_OPENS=PATH
//                                 at each of the program's own opens of
//                                 /dev/ttyUSB0 (with O_NOCTTY), one an
//                                 attempt, a byte is appended to PATH, which
//                                 the case has made, once the open has
//                                 returned, failed or not: the case counts
//                                 the attempts instead of timing them.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace {

void sleepMs(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0) {
    }
}

template <class Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void slowDown(const char *path, int flags)
{
    const char *ms = std::getenv("QUENMOOR_TEST_SLOW_OPEN");
    if (ms && path && !(flags & O_NOCTTY) &&
        (std::strcmp(path, "/dev/ttyUSB0") == 0 || std::strncmp(path, "/proc/self/fd/", 14) == 0))
        sleepMs(std::atol(ms));
}

// After the call, so that the open's outcome is settled once the byte is
// there; errno is the open's.
int counted(const char *path, int flags, int fd)
{
    const char *count = std::getenv("QUENMOOR_TEST_COUNT_OPENS");
    if (!count || !path || !(flags & O_NOCTTY) || std::strcmp(path, "/dev/ttyUSB0") != 0)
        return fd;
    const int err = errno;
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    const int to = real(count, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (to >= 0) {
        // A byte lost is an attempt the case waits for in vain, and says so.
        [[maybe_unused]] const ssize_t wrote = write(to, "o", 1);
        close(to);
    }
    errno = err;
    return fd;
}

void hold(const char *knob)
{
    const char *path = std::getenv(knob);
    if (!path)
        return;
    char held[4096];
    std::snprintf(held, sizeof held, "%s.held", path);
    if (rename(path, held) != 0)
        return; // not asked for this time
    for (int ms = 0; ms < 20000 && access(held, F_OK) == 0; ++ms)
        sleepMs(1);
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    slowDown(path, flags);
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    return counted(path, flags, real(path, flags, mode));
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    slowDown(path, flags);
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    return counted(path, flags, real(path, flags, mode));
}

int __open_2(const char *path, int flags)
{
    slowDown(path, flags);
    static const auto real = next<int (*)(const char *, int)>("__open_2");
    return counted(path, flags, real(path, flags));
}

int __open64_2(const char *path, int flags)
{
    slowDown(path, flags);
    static const auto real = next<int (*)(const char *, int)>("__open64_2");
    return counted(path, flags, real(path, flags));
}

int flock(int fd, int operation)
{
    if (operation & LOCK_EX)
        hold("QUENMOOR_TEST_HOLD");
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}

// PATH is renamed at the first call, so the library's call after it goes
// through.
int tcgetattr(int fd, struct termios *settings)
{
    hold("QUENMOOR_TEST_HOLD_READ");
    static const auto real = next<int (*)(int, struct termios *)>("tcgetattr");
    return real(fd, settings);
}
}
