// SPDX-License-Identifier: MIT
// What the program fixes at its start, whatever started it: the standard
// descriptors, the descriptor numbers the library may be given, a session
// leader's terminal of its own, and the signals that end it. Each holds for
// the whole run.
#pragma once

#include <csignal>

// A closed standard input or error is held on /dev/null; a closed standard
// output is output gone.
void holdStandardDescriptors();

// Whether the next `count` (1 or 2) descriptors opened get numbers the
// library's select() can take, below FD_SETSIZE.
bool nextSelectable(int count);

// Started as a session leader with no terminal: takes a pseudo-terminal of
// its own, so that no line it attaches becomes its terminal.
void holdOwnTerminal();

// The signals that end the program put the line back first.
void putLineBackOnEndingSignals();

// Those of them that a person or a service manager sends.
sigset_t endingSignals();
