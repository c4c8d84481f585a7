// SPDX-License-Identifier: MIT
// The program's lines on standard output and standard error.
//
// Every line is written whole, by writeLine() alone: nothing of a stream's
// state outlives a write, so a stream that failed once is tried afresh for
// the next line. A stream that takes nothing for now (a reader that does not
// read, a terminal paused with Ctrl-S) is waited for, and nothing piles up.
// Standard output gone for good ends the program; standard error gone for
// good loses the line.
#pragma once

#include <string>

// Writes `text` and a newline to `fd`; 0 once the line is out, or the error
// that ended it.
int writeLine(int fd, const std::string &text);

// A line on standard output. Output gone for good ends the program.
void say(const char *text);

// A line on standard error, after the program's name.
void tell(const std::string &text);

// Output gone for good, with the error that said so: puts the line back,
// says so on standard error, and ends the program with status 1.
[[noreturn]] void outputGone(int err);
