// SPDX-License-Identifier: MIT
// Linked into the program only when it is built with ThreadSanitizer.
//
// GCC 12's ThreadSanitizer makes a thread's signal context the first time
// the thread needs one, at its first blocking call, and a signal that lands
// while it is made is lost: the handler, nested, makes a second context and
// notes the signal there, and the first then takes its place. The kernel has
// delivered the signal and reset its action, so the program's handler never
// runs, and nothing ends the program. Main's first blocking call is the
// pause after the first attach, just when a case that has seen "connected"
// sends the signal. So main makes its context here, before the program runs,
// with a blocking call that returns at once.

#include <unistd.h>

namespace {

__attribute__((constructor)) void makeMainSignalContext()
{
    usleep(0);
}

} // namespace
