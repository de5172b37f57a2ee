#!/usr/bin/env bash
# Installs the build in $1 into a fresh prefix and checks what lands there:
# the three programs, the sample configuration (which the installed server
# accepts), and the systemd unit, written for that prefix, hardened, and
# accepted by `systemd-analyze verify`. Exit 77 (skipped) only when
# systemd-analyze cannot run here.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/tarko-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for program in tarko-server tarko-bots tarko-probe; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is missing or not executable"
done
config=$prefix/etc/tarko/config.yml
unit=$prefix/lib/systemd/system/tarko-server.service
[[ -f $config ]] || fail "etc/tarko/config.yml is missing"
[[ -f $unit ]] || fail "lib/systemd/system/tarko-server.service is missing"
[[ -f $prefix/lib/sysusers.d/tarko.conf ]] || fail "lib/sysusers.d/tarko.conf is missing"
grep -q '^u tarko ' "$prefix/lib/sysusers.d/tarko.conf" || fail "the sysusers file makes no tarko user"

# The unit starts the installed program on the installed configuration.
grep -qx "ExecStart=$prefix/bin/tarko-server --config $config" "$unit" ||
  fail "ExecStart does not name the prefix: $(grep ExecStart "$unit")"
for setting in 'User=tarko' 'WorkingDirectory=/var/lib/tarko' 'ProtectSystem=strict' \
               'NoNewPrivileges=yes' 'ReadWritePaths=/var/lib/tarko' 'Restart=on-failure' \
               'PrivateTmp=yes' 'CapabilityBoundingSet=' 'KillSignal=SIGTERM'; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
grep -qE '@[A-Z_]+@' "$unit" && fail "the unit has an unreplaced placeholder: $(grep -E '@[A-Z_]+@' "$unit")"

# The installed server serves the sample configuration (a copy with its
# ports moved to free ones, so that nothing else on the machine is in the
# way) and stops cleanly on SIGTERM.
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])'; }
work=$prefix/run
mkdir -p "$work"
sed -e "s/5058/$(free_port)/g" -e "s/5055/$(free_port)/g" -e "s/5056/$(free_port)/g" "$config" >"$work/config.yml"
(cd "$work" && exec "$prefix/bin/tarko-server" --config "$work/config.yml" >"$work/out" 2>&1) &
server=$!
for _ in $(seq 100); do
  grep -q 'Listening on UDP ports' "$work/out" 2>/dev/null && break
  kill -0 $server 2>/dev/null || break
  sleep 0.1
done
grep -q 'Listening on UDP ports' "$work/out" || { cat "$work/out" >&2; fail "the sample configuration does not start"; }
kill -TERM $server
status=0
wait $server || status=$?
[[ $status -eq 0 ]] || fail "SIGTERM ended the server with status $status"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (scripts/install-deps installs systemd)" >&2
  exit 77
fi
if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1); then
  if grep -qi 'failed to initialize\|not been booted with systemd\|Failed to connect to bus' <<<"$out"; then
    echo "systemd-analyze cannot run here: $out" >&2
    exit 77
  fi
  fail "systemd-analyze verify: $out"
fi
[[ -z $out ]] || fail "systemd-analyze verify complains: $out"
echo "installed and verified under $prefix"
