// SPDX-License-Identifier: MIT
// When a refusal is said (see refusals.hpp).

#include "refusals.hpp"

#include "output.hpp"

using namespace std;

void Refusals::failed(const AttachFailed &failure)
{
    attempts = failure.why == last ? attempts + 1 : 1;
    last = failure.why;
    if (failure.why.empty()) {
        told.clear();
        return;
    }
    if (attempts != lasting || failure.why == told)
        return;
    told = failure.why;
    tell(string(device) + ": " + failure.why);
}
