# SPDX-License-Identifier: MIT
# Sourced by the lanes: how a lane runs its steps and says how long each
# took, in lines that .ci/run's summary reads back:
#
#   == NAME (HH:MM:SS)       as the step starts
#   == NAME: N s             once it has passed
#
# A step that fails ends the lane (set -e), with no second line. POSIX sh,
# so that a root's sh can source it too.

# Runs COMMAND... as the step NAME.
step() { # NAME COMMAND...
    step_name=$1
    step_from=$(date +%s)
    shift
    echo "== $step_name ($(date +%T))"
    "$@"
    echo "== $step_name: $(($(date +%s) - step_from)) s"
}
