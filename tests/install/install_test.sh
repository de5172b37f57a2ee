#!/usr/bin/env bash
# The README's install steps, each layout into a root of its own (DESTDIR):
#   cmake --install build --prefix /usr/local   configuration in /usr/local/etc/tarko
#   cmake --install build --prefix /usr         configuration in /etc/tarko
# then systemd-sysusers and systemctl enable, run against that root. Checks
# what lands where, that the unit starts the installed program on the
# installed configuration (and `systemd-analyze verify` accepts it), that the
# installed server serves the configuration and stops on SIGTERM, and that a
# second install keeps an edited configuration.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR. Exit 77 (skipped) only when
# the systemd tools cannot run here.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/tarko-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($layout): $*" >&2; exit 1; }

for tool in systemd-analyze systemd-sysusers systemctl; do
  if ! command -v $tool >/dev/null; then
    echo "$tool is not installed (scripts/install-deps installs systemd)" >&2
    exit 77
  fi
done

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])'; }

# The installed server serves a copy of $1 with its ports moved to free ones
# (so that nothing else on the machine is in the way) and stops cleanly.
serves() {
  local server=$1 config=$2 dir=$work/$layout-run
  mkdir -p "$dir"
  sed -e "s/5058/$(free_port)/g" -e "s/5055/$(free_port)/g" -e "s/5056/$(free_port)/g" \
    "$config" >"$dir/config.yml"
  (cd "$dir" && exec "$server" --config "$dir/config.yml" >"$dir/out" 2>&1) &
  local pid=$!
  for _ in $(seq 100); do
    grep -q 'Listening on UDP ports' "$dir/out" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'Listening on UDP ports' "$dir/out" || { cat "$dir/out" >&2; fail "the installed configuration does not start"; }
  kill -TERM $pid
  local status=0
  wait $pid || status=$?
  [[ $status -eq 0 ]] || fail "SIGTERM ended the server with status $status"
}

#       layout      prefix      configuration directory
for row in "local /usr/local /usr/local/etc/tarko" "system /usr /etc/tarko"; do
  read -r layout prefix etc <<<"$row"
  root=$work/$layout
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null

  for program in tarko-server tarko-bots tarko-probe; do
    [[ -x $root$prefix/bin/$program ]] || fail "$prefix/bin/$program is missing or not executable"
  done
  config=$etc/config.yml
  unit=$prefix/lib/systemd/system/tarko-server.service
  docs=$prefix/share/doc/tarko-server
  for file in "$config" "$unit" "$prefix/lib/sysusers.d/tarko.conf" "$docs/README.md" \
              "$docs/LICENSE" "$docs/config.yml.example"; do
    [[ -f $root$file ]] || fail "$file is missing"
  done
  cmp -s "$root$config" "$source/dist/config.yml" || fail "$config is not dist/config.yml"
  cmp -s "$root$docs/LICENSE" "$source/LICENSE" || fail "$docs/LICENSE is not the LICENSE"

  # The unit starts the installed program on the installed configuration.
  grep -qx "ExecStart=$prefix/bin/tarko-server --config $config" "$root$unit" ||
    fail "ExecStart names the wrong paths: $(grep ExecStart "$root$unit")"
  for setting in 'User=tarko' 'WorkingDirectory=/var/lib/tarko' 'ProtectSystem=strict' \
                 'NoNewPrivileges=yes' 'ReadWritePaths=/var/lib/tarko' 'Restart=on-failure' \
                 'PrivateTmp=yes' 'CapabilityBoundingSet=' 'KillSignal=SIGTERM'; do
    grep -qx "$setting" "$root$unit" || fail "the unit lacks $setting"
  done
  grep -qE '@[A-Z_]+@' "$root$unit" && fail "the unit has an unreplaced placeholder: $(grep -E '@[A-Z_]+@' "$root$unit")"

  # systemd-sysusers finds the user's file where the install put it.
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" >/dev/null 2>&1 || fail "systemd-sysusers failed"
  grep -q '^tarko:' "$root/etc/passwd" || fail "systemd-sysusers made no tarko user"
  # systemctl finds the unit on its search path and enables it.
  systemctl --root="$root" enable tarko-server >/dev/null 2>&1 || fail "systemctl enable failed"
  [[ -L $root/etc/systemd/system/multi-user.target.wants/tarko-server.service ]] ||
    fail "systemctl enable made no multi-user.target.wants link"

  # systemd-analyze checks the unit inside the root, with the system's own
  # units beside it (it needs the targets they define).
  if [[ ! -e $root/usr/lib/systemd/system/sysinit.target ]]; then
    mkdir -p "$root/usr/lib/systemd/system"
    cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  fi
  if ! out=$(systemd-analyze verify --man=no --root="$root" tarko-server.service 2>&1); then
    if grep -qi 'failed to initialize\|not been booted with systemd\|Failed to connect to bus' <<<"$out"; then
      echo "systemd-analyze cannot run here: $out" >&2
      exit 77
    fi
    fail "systemd-analyze verify: $out"
  fi
  [[ -z $out ]] || fail "systemd-analyze verify complains: $out"

  serves "$root$prefix/bin/tarko-server" "$root$config"

  # The operator's edits survive an install over this one.
  echo "# edited" >>"$root$config"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  tail -n 1 "$root$config" | grep -qx '# edited' || fail "a second install replaced the edited $config"
done
echo "installed and verified under $work"
