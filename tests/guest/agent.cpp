#include "agent.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace guest {

namespace {

std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            q += hex;
        } else {
            q += char(c);
        }
    }
    return q + "\"";
}

// The value of "key" in a flat JSON reply: a number, true/false, or a string
// without escapes (the agent's base64 fields and numbers are all this needs).
std::string field(const std::string &reply, const std::string &key)
{
    auto at = reply.find("\"" + key + "\"");
    if (at == std::string::npos)
        return {};
    at = reply.find(':', at);
    if (at == std::string::npos)
        return {};
    at = reply.find_first_not_of(" ", at + 1);
    if (at == std::string::npos)
        return {};
    if (reply[at] == '"') {
        auto end = reply.find('"', at + 1);
        return end == std::string::npos ? std::string() : reply.substr(at + 1, end - at - 1);
    }
    auto end = reply.find_first_of(",}", at);
    return reply.substr(at, end - at);
}

std::string base64(const std::string &in)
{
    std::string out;
    unsigned bits = 0;
    int have = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue; // padding
        bits = (bits << 6) | unsigned(v);
        if ((have += 6) >= 8) {
            have -= 8;
            out += char((bits >> have) & 0xff);
        }
    }
    return out;
}

} // namespace

Agent::Agent(const std::string &path, Clock::duration deadline)
{
    const auto until = Clock::now() + deadline;
    int fd;
    while ((fd = connectUnix(path)) < 0) {
        if (Clock::now() > until)
            throw std::runtime_error("cannot reach the guest agent's socket at " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    socket = std::make_unique<JsonLines>(fd, "the guest agent's socket");
    // Until the agent runs in the guest, what is written waits or is lost, so
    // ask again with a fresh id until one comes back.
    for (int id = 1;; ++id) {
        if (Clock::now() > until)
            throw std::runtime_error("the guest agent did not answer");
        socket->send("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":" + std::to_string(id) +
                     "}}");
        const auto wait = std::min(until, Clock::now() + std::chrono::seconds(2));
        while (std::optional<std::string> line = socket->next(wait))
            if (field(*line, "return") == std::to_string(id))
                return;
    }
}

std::string Agent::request(const std::string &json, Clock::time_point until)
{
    socket->send(json);
    for (;;) {
        std::optional<std::string> reply = socket->next(until);
        if (!reply)
            throw std::runtime_error("no answer from the guest agent to " + json);
        if (reply->find("\"error\"") != std::string::npos)
            throw std::runtime_error("the guest agent refused " + json + ": " + *reply);
        if (reply->find("\"return\"") != std::string::npos)
            return *reply;
    }
}

Agent::Result Agent::sh(const std::string &command, Clock::duration deadline)
{
    const auto until = Clock::now() + deadline;
    std::string started =
        request("{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"/bin/sh\",\"arg\":[\"-c\"," +
                    quoted(command) + "],\"capture-output\":true}}",
                until);
    const std::string pid = field(started, "pid");
    for (;;) {
        std::string st = request(
            "{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":" + pid + "}}", until);
        if (field(st, "exited") == "true") {
            Result r;
            std::string code = field(st, "exitcode");
            r.status = code.empty() ? -1 : std::stoi(code);
            r.out = base64(field(st, "out-data"));
            r.err = base64(field(st, "err-data"));
            return r;
        }
        if (Clock::now() > until)
            throw std::runtime_error("the guest did not finish `" + command + "` in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace guest
