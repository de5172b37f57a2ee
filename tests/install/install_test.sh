#!/usr/bin/env bash
# The README's install steps, each layout into a root of its own (DESTDIR):
#   cmake --install build --prefix /usr/local   configuration in /usr/local/etc/tarko
#   cmake --install build --prefix /usr         configuration in /etc/tarko
# then systemd-sysusers and systemctl enable, run against that root. Checks
# what lands where, that the unit starts the installed program on the
# installed configuration (and `systemd-analyze verify` accepts it), that the
# installed server serves the configuration and stops on SIGTERM, and that a
# second install keeps an edited configuration. Then the client library, from
# an install into a temporary prefix: its headers, both libraries, pkg-config
# file and CMake package; the samples build against that prefix alone (the C
# chat by pkg-config, also on the static library alone, the C++ sample by
# find_package), and two C chat players talk through the installed server.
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
# The client library in a prefix of its own, and programs built against it
# with nothing else of the project.
layout=client
prefix=$work/client-prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for header in include/tarko/client.h include/tarko/client.hpp; do
  [[ -f $prefix/$header ]] || fail "$header is missing"
done
pc=$(find "$prefix" -name tarko-client.pc | head -n 1)
[[ -n $pc ]] || fail "tarko-client.pc is missing"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir tarko-client)
[[ -f $libdir/libtarko-client.so && -f $libdir/libtarko-client.a ]] ||
  fail "the libraries are not where tarko-client.pc says: $libdir"
[[ -f $libdir/cmake/TarkoClient/TarkoClientConfig.cmake ]] || fail "the CMake package is missing"
# A sanitized build's libraries need the sanitizer runtimes in the program.
flags=""
grep -q '^TARKO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && flags="-fsanitize=address,undefined"
samples=$work/samples
mkdir -p "$samples"
cp -r "$source/examples/c-chat" "$source/examples/cpp-sample" "$samples/"
make -s -C "$samples/c-chat" CFLAGS="-O2 $flags" LDFLAGS="$flags" >/dev/null ||
  fail "the C chat does not build by pkg-config"
cc -std=c11 -O2 $flags -o "$samples/chat-static" "$samples/c-chat/chat.c" \
  $(pkg-config --cflags tarko-client) "$libdir/libtarko-client.a" \
  $(pkg-config --static --libs-only-l tarko-client | sed 's/-ltarko-client//') ||
  fail "the C chat does not build on the static library alone"
ldd "$samples/chat-static" | grep -q tarko-client && fail "the static chat still needs the shared library"
cmake -S "$samples/cpp-sample" -B "$samples/cpp-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null &&
  cmake --build "$samples/cpp-build" >/dev/null || fail "the C++ sample does not build by find_package"

# Two chat players in one room on the installed server: a line typed by one
# shows at the other. Each reads a FIFO the test writes to; closing it is
# Ctrl-D, and the player leaves and ends.
run=$work/client-run
mkdir -p "$run"
name_port=$(free_port)
sed -e "s/5058/$name_port/g" -e "s/5055/$(free_port)/g" -e "s/5056/$(free_port)/g" \
  "$source/dist/config.yml" >"$run/config.yml"
(cd "$run" && exec "$prefix/bin/tarko-server" --config "$run/config.yml" >"$run/out" 2>&1) &
server=$!
wait_for() {  # text file
  for _ in $(seq 100); do grep -qF -- "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  echo "--- $2:" >&2; cat "$2" >&2; return 1
}
wait_for 'Listening on UDP ports' "$run/out" || fail "the installed server does not start"
mkfifo "$run/to-bea" "$run/to-ada"
"$samples/c-chat/chat" "127.0.0.1:$name_port" install-room bea <"$run/to-bea" >"$run/bea" 2>&1 &
bea=$!
exec 7>"$run/to-bea"
wait_for "joined room install-room" "$run/bea" || fail "the first chat player never got into the room"
"$samples/chat-static" "127.0.0.1:$name_port" install-room ada <"$run/to-ada" >"$run/ada" 2>&1 &
ada=$!
exec 8>"$run/to-ada"
wait_for "joined room install-room" "$run/ada" || fail "the second chat player never got into the room"
wait_for "joined the room" "$run/bea" || fail "the first player never saw the second arrive"
echo "hello from ada" >&8
wait_for "] hello from ada" "$run/bea" || fail "the line typed by one player never showed at the other"
"$samples/cpp-build/tarko-sample" "127.0.0.1:$name_port" install-sample 1 >"$run/sample" 2>&1 ||
  { cat "$run/sample" >&2; fail "the C++ sample did not play"; }
exec 7>&- 8>&-
wait $bea $ada || fail "a chat player did not end cleanly"
kill -TERM $server
wait $server || true

echo "installed and verified under $work"
