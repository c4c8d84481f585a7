// SPDX-License-Identifier: MIT
// Every test driver's entry, skip rule and checks (driver.hpp).

#include "driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>

namespace harness {

int skip(const std::string &name, const std::string &why)
{
    const char *strict = std::getenv("QUENMOOR_SKIP_FAILS");
    // Just the exact value "1" turns a skip into a failure; "0", "true" or an empty value leaves
    // it a skip.
    if (strict && std::string(strict) == "1") {
        std::cout << "FAIL " << name << ": it would be skipped, and QUENMOOR_SKIP_FAILS=1 makes a "
                  << "skip a failure: " << why << std::endl;
        return failed;
    }
    std::cout << "SKIP " << name << ": " << why << std::endl;
    return skipped;
}

void expect(bool ok, const std::string &what, const Shown &shown)
{
    // `shown` is called just when the check fails, so a passing check never pays for gathering
    // output. An empty `shown` adds no text.
    if (!ok)
        throw Failure("expected " + what + "\n" + (shown ? shown() : std::string()));
}

void expectWellFormed(const Transcript &t, const Shown &shown)
{
    const std::string breach = t.wellFormedBreach();
    // A breach is worded as what was expected, so it reads on after "expected "; an empty one
    // means the rule held.
    expect(breach.empty(), breach, shown);
}

void expectCleanCycles(const Transcript &t, const Shown &shown,
                       const std::set<std::size_t> &withInput)
{
    const std::string breach = t.cycleBreach(withInput);
    expect(breach.empty(), breach, shown);
}

namespace {

int runCase(const std::string &name, const CaseRun &c)
{
    // A fault outside the program, if one explains what the case met.
    auto outsideFault = [&](const std::string &met) {
        const std::string fault = c.outside ? c.outside() : std::string();
        if (!fault.empty())
            std::cout << "ERROR " << name << ", outside the program: " << fault
                      << "\n--- what the case met then:\n"
                      << met << "\n";
        return !fault.empty();
    };
    // Failure and Skip derive from std::exception too, so their handlers must stand before the
    // general one, which would otherwise report them as the harness's errors.
    try {
        c.body();
    } catch (const Failure &f) {
        // An outside fault changes the exit status from 1 to 99, so the case does not count as the
        // program's failure.
        if (outsideFault(f.what()))
            return harnessError;
        std::cout << "FAIL " << name << ": " << f.what();
        return failed;
    } catch (const Skip &s) {
        return skip(name, s.what());
    } catch (const std::exception &e) {
        // A Failure carries what its check showed, but other exceptions do not, so the report is
        // added here.
        if (!outsideFault(e.what()))
            std::cout << "ERROR " << name << ", in the harness: " << e.what() << "\n"
                      << (c.report ? c.report() : "");
        return harnessError;
    }
    std::cout << "PASS " << name << "\n";
    return passed;
}

} // namespace

int runNamed(
    const std::string &driver, const std::string &usage, const std::vector<std::string> &args,
    const std::vector<std::string> &names,
    const std::function<CaseRun(std::size_t which, const std::vector<std::string> &words)> &prepare)
{
    if (args.size() == 1 && args[0] == "--list") {
        for (const std::string &c : names)
            std::cout << c << "\n";
        return passed;
    }
    // The words CASE takes are those that follow it in the usage.
    std::istringstream said(usage.substr(usage.find("CASE")));
    // With a usage of "[-v] CASE PORT" the stream holds "CASE PORT", so `words` is 2: the case's
    // name and one word.
    const auto words = std::size_t(std::distance(std::istream_iterator<std::string>(said),
                                                 std::istream_iterator<std::string>()));
    if (args.size() != words) {
        std::cerr << "usage: " << driver << " " << usage << " | " << driver << " --list\n";
        return wrongCall;
    }
    // CASE itself was counted above, so args[0] exists once the count has matched.
    const auto named = std::find(names.begin(), names.end(), args[0]);
    if (named == names.end()) {
        std::cerr << driver << ": no case named " << args[0] << "\n";
        return wrongCall;
    }
    // The position in `names` is also the position in runDriver()'s table, since it collects the
    // names in table order.
    return runCase(args[0],
                   prepare(std::size_t(named - names.begin()), {args.begin() + 1, args.end()}));
}

} // namespace harness
