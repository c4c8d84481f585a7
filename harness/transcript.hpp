// SPDX-License-Identifier: MIT
// What quenmoor-demo prints, and a transcript of it: the lines of a
// program's output, cut from what it wrote as it came and each taken as one
// of its texts, with the checks every run keeps to.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.hpp"

namespace harness {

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
    // nothing but the next "connected" after it; and "onPending" only in the
    // attaches (counted from 1) where input waited, since the program reports
    // nothing else as pending.
    std::string cycleBreach(const std::set<std::size_t> &withInput = {}) const;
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
} // namespace harness
