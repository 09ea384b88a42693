#!/usr/bin/env bash
# Builds qarvod and qarvo-cli (Release) and runs qarvod in the foreground on the base directory
# run/ in this checkout (or $QARVO_BASE). The first run lays the directory out from dist/base/
# (files the user already has are left alone) and creates a root user when there is none. Ctrl-C
# stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
base=${QARVO_BASE:-$repo/run}

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v ccache >/dev/null || need+=(ccache)
[ -f /usr/include/editline/readline.h ] || need+=(libedit-dev)  # qarvo-cli's line editing
# Flow file (de)compressors: flushing compresses old flow files, analysis unpacks them.
command -v gzip >/dev/null || need+=(gzip)
command -v bzip2 >/dev/null || need+=(bzip2)
command -v tar >/dev/null || need+=(tar)
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q || true
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQARVO_TESTS=OFF -DQARVO_BENCH=OFF >/dev/null
cmake --build build/release --target qarvod qarvo-cli -j "$(nproc)"

# Lay out the base directory; never overwrite what is there.
mkdir -p "$base"
(cd dist/base && find . -type d) | while read -r d; do mkdir -p "$base/$d"; done
(cd dist/base && find . -type f ! -name .keep) | while read -r f; do
  [ -e "$base/$f" ] || cp "dist/base/$f" "$base/$f"
done
chmod 0750 "$base/users" "$base/var"

password_note="the password you were given when the user was created"
user=$(find "$base/users" -maxdepth 1 -type f ! -name '.*' -printf '%f\n' | head -n 1)
if [ -z "$user" ]; then
  user=root
  out=$(build/release/qarvod -D "$base" -R "$user")
  echo "$out"
  password_note=$(printf '%s\n' "$out" | sed -n "s/^The password for this account is '\(.*\)'$/\1/p")
fi

cli_url=$(sed -n 's/^[[:space:]]*cli_url[[:space:]]\+//p' "$base/etc/qarvo.conf" | tail -n 1)
cli_url=${cli_url:-tcp://localhost:9084}
port=$(printf '%s\n' "$cli_url" | sed -n 's/^[a-z0-9]*:\/\/[^ ]*:\([0-9]\+\).*/\1/p')
port=${port:-9084}
cat <<INFO

Qarvo base directory: $base
Command line interface: $cli_url
Connect with:   build/release/qarvo-cli -e ${cli_url%% *} -u $user
                (asks for $password_note)
or with:        nc localhost $port, then: session login -qarvo- $user <password>
Stop with Ctrl-C.

INFO
exec build/release/qarvod -f -D "$base"
