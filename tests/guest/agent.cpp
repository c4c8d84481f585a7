// SPDX-License-Identifier: MIT
// The QEMU guest agent's client (agent.hpp).

#include "agent.hpp"

#include <cstdint>
#include <stdexcept>
#include <thread>

#include <ucommon/string.h>

namespace guest {

namespace {

// What the agent sends as base64: a command's output.
std::string unbase64(const std::string &text)
{
    // The buffer gets its size from the text first, because b64decode writes into memory that the
    // caller provides and is told how much there is.
    std::string bytes(ucommon::String::b64count(text.c_str()), '\0');
    ucommon::String::b64decode(reinterpret_cast<std::uint8_t *>(bytes.data()), text.c_str(),
                               bytes.size());
    return bytes;
}

} // namespace

Agent::Agent(int fd, Clock::duration deadline)
    : socket(std::make_unique<JsonLines>(fd, "the guest agent's socket"))
{
    const auto until = Clock::now() + deadline;
    // Until the agent runs in the guest, what is written waits or is lost, so
    // ask again with a fresh id until one comes back.
    for (int id = 1;; ++id) {
        if (Clock::now() > until)
            throw std::runtime_error("the guest agent did not answer");
        socket->send({{"execute", "guest-sync"}, {"arguments", {{"id", id}}}});
        const auto wait = std::min(until, Clock::now() + std::chrono::seconds(2));
        while (std::optional<Json> m = socket->next(wait))
            if (m->value("return", -1) == id)
                return;
    }
}

Json Agent::request(const std::string &command, const Json &arguments, Clock::time_point until)
{
    const Json request = {{"execute", command}, {"arguments", arguments}};
    socket->send(request);
    // Replies are not matched by id: the first message with "error" or "return" counts as the
    // answer. Requests must therefore go out one at a time, each read to its end. Other messages
    // are skipped.
    for (;;) {
        std::optional<Json> reply = socket->next(until);
        if (!reply)
            throw std::runtime_error("no answer from the guest agent to " + request.dump());
        if (reply->contains("error"))
            throw std::runtime_error("the guest agent refused " + request.dump() + ": " +
                                     reply->dump());
        if (reply->contains("return"))
            return (*reply)["return"];
    }
}

Agent::Result Agent::sh(const std::string &command, Clock::duration deadline)
{
    const auto until = Clock::now() + deadline;
    // guest-exec only starts the shell and returns its pid; the exit status and output come from
    // polling guest-exec-status with that pid. All these requests share the one `until`.
    const Json started =
        request("guest-exec",
                {{"path", "/bin/sh"}, {"arg", {"-c", command}}, {"capture-output", true}}, until);
    const int pid = started.at("pid");
    for (;;) {
        const Json st = request("guest-exec-status", {{"pid", pid}}, until);
        if (st.value("exited", false)) {
            Result r;
            r.status = st.value("exitcode", -1); // none when a signal ended it
            r.out = unbase64(st.value("out-data", ""));
            r.err = unbase64(st.value("err-data", ""));
            return r;
        }
        // Checked only after a status that says the command still runs, so one seen to have exited
        // returns its result however late it is.
        if (Clock::now() > until)
            throw std::runtime_error("the guest did not finish `" + command + "` in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace guest
