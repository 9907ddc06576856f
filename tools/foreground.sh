# Sourced by the tools that run a program in the foreground.
#
# foreground COMMAND...: runs the command as a child that the calling script
# waits for, so that an interrupt or stop sent to the script alone (not to
# the whole terminal group) reaches it too; returns once the child has
# ended, with its exit status.
foreground() {
    "$@" &
    local child=$!
    # shellcheck disable=SC2064 # the child's number is fixed now
    trap "kill -INT $child 2>/dev/null || true" INT TERM
    local rc=0
    while :; do
        wait "$child" && rc=0 || rc=$?
        kill -0 "$child" 2>/dev/null || break
    done
    return "$rc"
}
