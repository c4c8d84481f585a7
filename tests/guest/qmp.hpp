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

// A connected unix stream socket, or -1 if nothing listens at the path yet.
// Throws if no socket can be made or the path does not fit an address.
int connectUnix(const std::string &path);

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

    // Sends one message; throws if it cannot.
    void send(const Json &message);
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
    // Waits for an event about a device, read now or earlier; throws if none
    // comes in time.
    void waitEvent(const std::string &event, const std::string &device);

private:
    Json reply(const Json &request);
    Json read(Clock::time_point until);

    JsonLines socket;
    Clock::duration deadline;
    std::vector<Json> events; // read while waiting for something else
    std::string last;         // the last request, for failure messages
};

} // namespace guest
