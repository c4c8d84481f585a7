// SPDX-License-Identifier: MIT
// The program's texts and a transcript of its lines (transcript.hpp).

#include "transcript.hpp"

#include <sstream>

namespace harness {

// Turns a program's raw output into a list of timed events and checks that list against the rules
// for a run. Bytes enter through OutputReader::take, which cuts them at newlines; each line then
// goes through the classifier into Transcript::add. end must follow the last take, or an
// unfinished line never reaches the transcript. The other Transcript methods only read events, and
// nothing here locks it.
const char *text(Printed what)
{
    switch (what) {
    case Printed::banner: return "Quenmoor demo";
    case Printed::connected: return "connected";
    case Printed::pending: return "onPending";
    case Printed::expired: return "onExpired";
    case Printed::disconnect: return "onDisconnect";
    case Printed::output: return "onOutput";
    case Printed::other: break;
    }
    return "?";
}

// The match is exact: a shortened text, or two run together, gives Printed::other. The parameter
// hides the function of the same name, hence the qualified call.
Printed programSaid(const std::string &text)
{
    for (Printed p : {Printed::banner, Printed::connected, Printed::pending, Printed::expired,
                      Printed::disconnect, Printed::output})
        if (text == harness::text(p))
            return p;
    return Printed::other;
}

void Transcript::add(Printed what, const std::string &text, Clock::time_point at)
{
    // Only adjacent pending lines merge, and the event keeps the first one's time; another kind
    // between them starts a new event.
    if (what == Printed::pending && !events.empty() && events.back().what == Printed::pending)
        ++events.back().count;
    else
        events.push_back({what, 1, at, what == Printed::other ? text : std::string()});
}

std::size_t Transcript::count(Printed what) const
{
    std::size_t n = 0;
    for (const Event &e : events)
        if (e.what == what)
            n += e.count;
    return n;
}

std::optional<Clock::time_point> Transcript::nth(Printed what, std::size_t n) const
{
    std::size_t seen = 0;
    // The short circuit adds only matching events to seen. For a first run of 5 pending lines, n =
    // 3 gives the time of the run's first line.
    for (const Event &e : events)
        if (e.what == what && (seen += e.count) >= n)
            return e.at;
    return std::nullopt;
}

std::string Transcript::str() const
{
    std::ostringstream s;
    for (const Event &e : events) {
        if (e.what == Printed::other)
            s << "  [garbled] \"" << e.raw << "\"\n";
        else if (e.count > 1)
            s << "  " << text(e.what) << " (x" << e.count << ")\n";
        else
            s << "  " << text(e.what) << "\n";
    }
    return events.empty() ? "  (nothing)\n" : s.str();
}

std::string Transcript::wellFormedBreach() const
{
    if (count(Printed::other) != 0)
        return "every line whole and one of the program's texts";
    // Empty output counts as a missing banner, and testing it first keeps front() valid.
    if (events.empty() || events.front().what != Printed::banner || count(Printed::banner) != 1)
        return "the banner \"Quenmoor demo\" once, before anything else";
    return {};
}

std::string Transcript::cycleBreach(const std::set<std::size_t> &withInput) const
{
    bool attached = false;
    std::size_t attach = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Printed what = events[i].what;
        const std::string where = " (entry " + std::to_string(i + 1) + " of the output)";
        // A pending line before an attach fails the second test and is caught by the last branch.
        if (what == Printed::connected) {
            if (attached)
                return "no \"connected\" while a port is still attached" + where;
            attached = true;
            ++attach;
        } else if (what == Printed::pending && attached && !withInput.count(attach)) {
            return "no \"onPending\" in attach " + std::to_string(attach) +
                   ", where nothing was sent" + where;
        } else if (what == Printed::disconnect) {
            if (!attached)
                return "one \"onDisconnect\" per attached port" + where;
            attached = false;
        } else if (what != Printed::banner && !attached) {
            return std::string("no \"") + text(what) +
                   "\" but between a \"connected\" and its \"onDisconnect\"" + where;
        }
    }
    // Ending while still attached is no breach.
    return {};
}

void OutputReader::take(const char *data, std::size_t size, Clock::time_point at)
{
    partial.append(data, size);
    std::size_t start = 0, end;
    // "conn" then "ected\nonP" adds "connected", timed at the second chunk, and leaves "onP" in
    // partial.
    while ((end = partial.find('\n', start)) != std::string::npos) {
        add(partial.substr(start, end - start), at);
        start = end + 1;
    }
    partial.erase(0, start);
}

void OutputReader::end(Clock::time_point at)
{
    if (!partial.empty())
        add(partial, at); // a line cut short counts as garbled
    partial.clear();
}

void OutputReader::add(std::string text, Clock::time_point at)
{
    // Without a terminal the "\r" stays in the text given to the classifier.
    if (terminal && !text.empty() && text.back() == '\r')
        text.pop_back();
    into.add(classify(text), text, at);
}

} // namespace harness
