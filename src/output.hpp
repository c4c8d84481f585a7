// SPDX-License-Identifier: MIT
// The program's lines on standard output and standard error.
//
// Every line is written whole. Standard output is written by one thread at a
// time (main, for the banner, then the service thread), which waits while it
// takes nothing for now (a reader that does not read, a terminal paused with
// Ctrl-S): nothing piles up, and nothing is dropped. Standard error is main's,
// and main never waits for it: a line it does not take now waits, and goes
// once it takes some, a line begun first; a newer line replaces one not yet
// begun. Where both streams go to one place (a terminal, a journal's stream,
// 2>&1), what standard error owes when a port is attached goes to the
// service thread, which writes it ahead of "connected", so that no line of
// either stream lands inside another. Standard output gone for good ends the
// program; standard error gone for good loses its lines, and a line that
// never finds room is lost when the program ends.
#pragma once

#include <string>

// At the start, once the standard descriptors are held: how standard error
// is written without waiting for it.
void openErrors();

// A line on standard output. Output gone for good ends the program.
void say(const char *text);

// Main's: a line on standard error, after the program's name, written as far
// as it goes now, the rest owed.
void tell(const std::string &text);
// Main's: writes what standard error owes, as far as it goes now.
void flushErrors();
// Main's, at an attach: what standard error owes, where both streams go to
// one place, for the service thread to write; empty otherwise. Main owes it
// no more.
std::string errorsOwedToOutput();
// The service thread's: writes that, waiting as standard output's lines do.
void finishErrors(const std::string &owed);

// Output gone for good, with the error that said so: puts the line back,
// says so on standard error if it takes the line now, and ends the program
// with status 1.
[[noreturn]] void outputGone(int err);
