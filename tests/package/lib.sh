# Helpers of the package tests: source it, do not run it.

test_name=$(basename "$0")
fail() {
  echo "$test_name: FAIL: $*" >&2
  exit 1
}
note() { echo "$test_name: $*"; }

# start_xvfb DIR: a private X server; sets xvfb_display and xvfb_pid.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$1/xvfb.display" 2>"$1/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $1/xvfb.display ]] && break
    sleep 0.1
  done
  [[ -s $1/xvfb.display ]] || fail "Xvfb did not start: $(cat "$1/xvfb.log")"
  xvfb_display=":$(head -1 "$1/xvfb.display")"
}
stop_xvfb() {
  [[ -n ${xvfb_pid:-} ]] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

# The sample matters a new database is seeded with, newest first.
sample_matters='["Estate of R. Doyle","Acme — Series A","Johnson v. Meridian"]'
