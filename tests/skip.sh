# The shell's side of the one rule for a test that cannot run here: say why,
# and how to mend it, then exit 77, which CTest reports as a skip; or 1 where
# QUENMOOR_SKIP_FAILS=1 says a skip is a failure, as CI does. The C++ drivers
# keep the same rule in harness::skip().
#
#   . tests/skip.sh; skip NAME WHY          from a script
#   sh tests/skip.sh NAME WHY               as a test of its own
skip() {
    if [ "${QUENMOOR_SKIP_FAILS:-}" = 1 ]; then
        echo "FAIL $1: it would be skipped, and QUENMOOR_SKIP_FAILS=1 makes a skip a failure: $2"
        exit 1
    fi
    echo "SKIP $1: $2"
    exit 77
}
if [ $# -eq 2 ]; then
    skip "$1" "$2"
fi
