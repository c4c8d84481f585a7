// SPDX-License-Identifier: MIT
// How every test driver here runs a case and says how it ended: the one
// entry of a driver, its exit statuses, the skip rule, and the checks of the
// program's output that every lane makes.
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "transcript.hpp"

namespace harness {

// The exit statuses of every test driver here.
enum Exit : int { passed = 0, failed = 1, wrongCall = 2, skipped = 77, harnessError = 99 };
// Says on standard output why the case `name` cannot run here (the reason
// says how to mend it) and returns its exit status: a skip; or a failure
// where QUENMOOR_SKIP_FAILS=1 says that a skip is one, as CI does. The shell
// scripts keep the same rule in tests/skip.sh.
int skip(const std::string &name, const std::string &why);

// A case's failure: its text says what was expected and shows what came.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// What a case needs is refused here; its text says why and how to mend it.
struct Skip : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a driver shows with a failure: what the program printed, and whatever
// else tells what happened (standard error, a guest's console).
using Shown = std::function<std::string()>;
// Throws a Failure saying "expected" and `what`, then what `shown` gives,
// unless `ok`.
void expect(bool ok, const std::string &what, const Shown &shown);
// What every run of the program keeps to: whole lines of its texts only, the
// banner once and first (Transcript::wellFormedBreach).
void expectWellFormed(const Transcript &t, const Shown &shown);
// Clean cycles: "connected", what the port reports, at most one
// "onDisconnect", and nothing until the next "connected"; "onPending" only in
// the attaches where input waited (Transcript::cycleBreach).
void expectCleanCycles(const Transcript &t, const Shown &shown,
                       const std::set<std::size_t> &withInput = {});

// A case made ready to run: its body, and for a failure or an error, what
// else to show, and a fault outside the program that would explain it (a
// guest whose kernel crashed); one that `outside` names is the harness's
// error, never the program's failure.
struct CaseRun {
    std::function<void()> body;
    Shown report = nullptr;
    std::function<std::string()> outside = nullptr;
};

// The one entry of every test driver:
//
//   DRIVER [OPTIONS] CASE WORD...    runs the case; OPTIONS are the driver's
//                                    own, taken off `args` before
//   DRIVER --list                    lists the cases, one a line
//
// `usage` is what follows DRIVER, ending with CASE and the words it takes;
// `cases` is the driver's table, each with a `name`, and `prepare` makes the
// named one ready to run with those words. Says on standard output how the
// case ended: PASS; FAIL with a Failure's text; a skip (see skip()); or
// ERROR for anything else thrown, the harness's own error. Returns the exit
// status, wrongCall for a call that names no case or has too few or many
// words.
template <class Case, std::size_t n>
int runDriver(
    const std::string &driver, const std::string &usage, const std::vector<std::string> &args,
    const Case (&cases)[n],
    const std::function<CaseRun(const Case &, const std::vector<std::string> &words)> &prepare);

// What runDriver() does, given the cases' names and what prepares one by name.
int runNamed(const std::string &driver, const std::string &usage,
             const std::vector<std::string> &args, const std::vector<std::string> &names,
             const std::function<CaseRun(std::size_t which, const std::vector<std::string> &words)>
                 &prepare);

template <class Case, std::size_t n>
int runDriver(
    const std::string &driver, const std::string &usage, const std::vector<std::string> &args,
    const Case (&cases)[n],
    const std::function<CaseRun(const Case &, const std::vector<std::string> &words)> &prepare)
{
    std::vector<std::string> names;
    for (const Case &c : cases)
        names.push_back(c.name);
    return runNamed(driver, usage, args, names,
                    [&](std::size_t which, const std::vector<std::string> &words) {
                        return prepare(cases[which], words);
                    });
}

} // namespace harness
