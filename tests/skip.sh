# SPDX-License-Identifier: MIT
# The shell's side of the one rule for a test that cannot run here: say why,
# and how to mend it; a skip, unless QUENMOOR_SKIP_FAILS=1 says a skip is a
# failure, as CI does. The C++ drivers keep the same rule in harness::skip().
#
#   . tests/skip.sh; skip NAME WHY       a test of its own: exits 77, which
#                                        CTest reports as a skip, or 1
#   . tests/skip.sh; skip_cases DIR WHY  a builder of what cases need:
#                                        leaves WHY in DIR/skip, for each case
#                                        to report as its skip, and exits 0;
#                                        or exits 1 at once
#   sh tests/skip.sh NAME WHY            skip, as a test of its own

# Whether a skip is a failure here.
skip_fails() {
    [ "${QUENMOOR_SKIP_FAILS:-}" = 1 ]
}

skip() {
    if skip_fails; then
        echo "FAIL $1: it would be skipped, and QUENMOOR_SKIP_FAILS=1 makes a skip a failure: $2"
        exit 1
    fi
    echo "SKIP $1: $2"
    exit 77
}

skip_cases() {
    echo "$(basename "$0"): $2"
    skip_fails && exit 1
    echo "$2" >"$1/skip"
    exit 0
}

if [ $# -eq 2 ]; then
    skip "$1" "$2"
fi
