// SPDX-License-Identifier: MIT
// The QEMU guest agent's protocol, just enough to run a shell command in the
// guest and read what it printed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "qmp.hpp"

namespace guest {

class Agent
{
public:
    using Clock = std::chrono::steady_clock;

    // What a command did: its exit status (-1 if a signal ended it) and output.
    struct Result {
        int status = -1;
        std::string out, err;
    };

    // Takes the connected socket of the agent's virtio-serial port, which it
    // closes even if it throws, and waits, up to `deadline`, until the agent
    // in the guest answers. Throws if it does not.
    Agent(int socket, Clock::duration deadline);
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Runs `command` with /bin/sh -c and waits for it, up to `deadline`.
    // The agent keeps at most 16 MiB of its output.
    Result sh(const std::string &command, Clock::duration deadline);

private:
    // Runs an agent command; returns what it returned, or throws.
    Json request(const std::string &command, const Json &arguments, Clock::time_point until);

    std::unique_ptr<JsonLines> socket;
};

} // namespace guest
