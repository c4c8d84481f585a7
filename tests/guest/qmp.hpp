// SPDX-License-Identifier: MIT
// QEMU's machine protocol (QMP), just enough to run commands, the human
// monitor's (HMP) among them, and to wait for an event.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guest {

using Json = nlohmann::json;

// A connected pair of unix stream sockets, for QEMU to take one end by its
// number: none has a name in the file system, so none can outlive the
// driver, however it ends. Both are close-on-exec; throws if none can be made.
struct SocketPair {
    int ours, qemus;
};
SocketPair socketPair();

// A connected unix socket that speaks JSON a line at a time, as QEMU's QMP and
// its guest agent do. Owns the descriptor; `what` names the peer in errors.
class JsonLines
{
public:
    using Clock = std::chrono::steady_clock;

    JsonLines(int socket, std::string what) : fd(socket), what(std::move(what)) {}
    JsonLines(const JsonLines &) = delete;
    JsonLines &operator=(const JsonLines &) = delete;
    ~JsonLines();

    // Sends one message, with a descriptor for the peer to take if `passing`
    // is one; throws if it cannot.
    void send(const Json &message, int passing = -1);
    // The next message, or none if none has come by `until`; throws if the
    // socket closes or a line is not JSON.
    std::optional<Json> next(Clock::time_point until);

private:
    int fd;
    std::string what;
    std::string buffer;
};

class Qmp
{
public:
    using Clock = std::chrono::steady_clock;

    // Takes a connected socket, which it closes even if it throws.
    Qmp(int socket, Clock::duration deadline);
    Qmp(const Qmp &) = delete;
    Qmp &operator=(const Qmp &) = delete;

    // Runs a command line of QEMU's human monitor (HMP) through QMP; throws
    // with its message if it fails.
    void run(const std::string &command);
    // Runs a QMP command, for instance "query-status"; returns what it
    // returned, or throws with QEMU's error.
    Json execute(const std::string &command, const Json &arguments = Json::object());
    // Hands QEMU a descriptor under `name`, for a command to take (as a
    // chardev's socket, say); the caller keeps its own copy.
    void passDescriptor(const std::string &name, int fd);
    // Waits for an event about a device, read now or earlier; throws if none
    // comes in time.
    void waitEvent(const std::string &event, const std::string &device);

private:
    Json reply(const Json &request, int passing = -1);
    Json read(Clock::time_point until);

    JsonLines socket;
    Clock::duration deadline;
    std::vector<Json> events; // read while waiting for something else
    std::string last;         // the last request, for failure messages
};

} // namespace guest
