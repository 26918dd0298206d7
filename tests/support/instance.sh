# Shell pieces of the test fixtures that run a server of their own
# (tests/mta/postfix.sh, tests/resolver/unbound.sh). Sourced, not run.

# instance_watch OWNER DIR SCRIPT: once process OWNER has ended, runs
# "SCRIPT stop DIR" (while DIR is still there), so that a test that
# crashes leaves nothing running. Detached from the caller's output, or
# the test runner would wait for the watchdog to close it.
instance_watch() {
    setsid sh -c '
        while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done
        [ -d "$2" ] && "$3" stop "$2"
    ' watchdog "$1" "$2" "$3" </dev/null >/dev/null 2>&1 &
}

# instance_wait_end PID: waits until process PID has ended, at most 10 s,
# then kills it.
instance_wait_end() {
    tries=0
    while kill -0 "$1" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            kill -9 "$1" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
}
