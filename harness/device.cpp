// SPDX-License-Identifier: MIT
// The private /dev and the virtual line (device.hpp).

#include "device.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "process.hpp"

namespace harness {

namespace {

bool writeFile(const char *path, const std::string &data)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
}

// Why the sandbox refused, and what to do about it.
std::string refused(const std::string &what,
                    const std::string &mend = "run as root, on a machine or in a container "
                                              "that allows mount namespaces")
{
    return what + ": " + std::strerror(errno) + ". To mend: " + mend;
}

} // namespace
std::string enterPrivateDev()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return refused("cannot make a private mount namespace (unshare -m)");
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return refused("cannot make a user and mount namespace (unshare -rm)",
                           "run as root, or allow unprivileged user namespaces: "
                           "sysctl kernel.unprivileged_userns_clone=1");
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return refused("cannot map the user into the new namespace",
                           "run as root, or as a user with an id in this user namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return refused("cannot make the mounts private (mount --make-rprivate /)",
                       "run outside a plain chroot (its / is not a mount point), or as root in "
                       "a container that allows mounts");
    // Host nodes to carry over, opened once the namespace is ours (a bind
    // mount's source must be in it) and before /dev is covered. Not tty: it
    // opens the opener's own terminal, so a case started from one would have
    // the program open the developer's.
    const char *nodes[] = {"null", "zero", "urandom"};
    constexpr int count = sizeof nodes / sizeof *nodes;
    int held[count];
    for (int i = 0; i < count; ++i) {
        held[i] = ::open((std::string("/dev/") + nodes[i]).c_str(), O_PATH | O_CLOEXEC);
        if (held[i] < 0)
            return refused(std::string("cannot open /dev/") + nodes[i]);
    }

    if (mount("quenmoor-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return refused("cannot mount a tmpfs on /dev");
    for (int i = 0; i < count; ++i) {
        std::string path = std::string("/dev/") + nodes[i];
        std::string from = "/proc/self/fd/" + std::to_string(held[i]);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            return refused("cannot create " + path);
        ::close(fd);
        if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return refused("cannot bind " + path);
        ::close(held[i]);
    }
    if (mkdir("/dev/pts", 0755) != 0 || mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return refused("cannot mount a devpts instance");
    if (symlink("pts/ptmx", "/dev/ptmx") != 0)
        return refused("cannot link /dev/ptmx");
    return {};
}

void VirtualLine::plug()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throwSystemError("posix_openpt");
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        ::close(fd);
        throwSystemError("grantpt/unlockpt");
    }
    char name[64];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        throwSystemError("ptsname");
    }
    // Link under a temporary name, then rename over the node: the device
    // appears whole, never half made.
    std::string temp = std::string(devicePath) + ".new";
    ::unlink(temp.c_str());
    struct stat made;
    if (symlink(name, temp.c_str()) != 0 || lstat(temp.c_str(), &made) != 0 ||
        rename(temp.c_str(), devicePath) != 0) {
        ::close(fd);
        throwSystemError(std::string("cannot link ") + devicePath);
    }
    pull();
    master = fd;
    slavePath = name;
    link = {made.st_dev, made.st_ino};
}

void VirtualLine::hangUp()
{
    if (master >= 0)
        ::close(master);
    master = -1;
}

void VirtualLine::pull()
{
    if (slavePath.empty())
        return;
    hangUp();
    // The link this line made, known by its inode rather than its target:
    // pseudo-terminal numbers are reused, so another line's link may point
    // at the same path.
    struct stat node;
    if (lstat(devicePath, &node) == 0 && node.st_dev == link.first && node.st_ino == link.second)
        ::unlink(devicePath);
    slavePath.clear();
}

void VirtualLine::send(char byte)
{
    if (::write(master, &byte, 1) != 1)
        throwSystemError("write to the line");
}

bool VirtualLine::offer(const std::string &data)
{
    pollfd room{master, POLLOUT, 0};
    if (::poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT))
        return false;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::write(master, data.data(), data.size());
    fcntl(master, F_SETFL, flags);
    return n > 0;
}

pid_t VirtualLine::foreground() const
{
    return master >= 0 ? tcgetpgrp(master) : 0;
}

void VirtualLine::takeBack()
{
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throwSystemError("cannot open " + slavePath);
    const bool flushed = tcflush(fd, TCIFLUSH) == 0;
    ::close(fd);
    if (!flushed)
        throwSystemError("cannot flush " + slavePath);
}
} // namespace harness
