#!/usr/bin/env bash
# Test of the Debian packages made from a build folder: both pass lintian;
# clicker-service installs with dpkg -i, its unit passes systemd-analyze
# verify and keeps its hardening, the unit's own command line (its ExecStart with its environment and
# /etc/default/clicker-service) serves /healthz and stops on SIGTERM, and a
# purge leaves nothing behind. systemd does not run here, so the command is
# started as the unit would start it: as an unprivileged user, with no new
# privileges.
#
# Usage: deb_test.sh BUILD_DIR WORK_DIR   (as root: it installs a package)
#   CPACK names the cpack program (default: cpack on the PATH).
set -euo pipefail

build=$1
work=$2
unit=/lib/systemd/system/clicker-service.service
defaults=/etc/default/clicker-service

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' clicker-service 2>/dev/null | grep -q installed; then
  echo "skipped: clicker-service is installed on this machine, and the test would remove it"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"

echo "== cpack"
"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
client_deb=$(echo "$work"/clicker_*.deb)
service_deb=$(echo "$work"/clicker-service_*.deb)
if [ ! -f "$client_deb" ] || [ ! -f "$service_deb" ]; then fail "cpack made $(ls "$work")"; fi
dpkg-deb -c "$client_deb" | grep ' ./usr/bin/clicker$' >/dev/null || fail "clicker package without /usr/bin/clicker"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$client_deb" "$service_deb" ||
  fail "lintian reports errors"

echo "== dpkg -i clicker-service"
purge() { dpkg --purge clicker-service >/dev/null 2>&1 || true; }
trap 'purge' EXIT
dpkg -i "$service_deb"
[ -x /usr/sbin/clicker-service ] || fail "no /usr/sbin/clicker-service"
dpkg-query -W -f='${Conffiles}\n' clicker-service | grep -q " $defaults " ||
  fail "$defaults is not a conffile"
[ -L /etc/systemd/system/multi-user.target.wants/clicker-service.service ] ||
  fail "the unit is not enabled"

echo "== systemd-analyze verify, security"
systemd-analyze verify "$unit"
# systemd's exposure score of the unit (0.0 to 10.0) must stay at 2.0 or below.
systemd-analyze security --offline=yes --threshold=20 "$unit" | tail -n1

# The unit's command line, as systemd forms it: Environment=, then the
# EnvironmentFile (an operator's edit: a port the system chooses), then
# ${NAME} in ExecStart replaced by the value as one word.
echo "== the unit's ExecStart"
echo "CLICKER_SERVICE_LISTEN=127.0.0.1:0" >"$defaults"
unit_value() { sed -n "s/^$1=//p" "$unit"; }
env_file=$(unit_value EnvironmentFile)
[ "${env_file#-}" = "$defaults" ] || fail "EnvironmentFile is \"$env_file\""
exec_start=$(unit_value ExecStart)
declare -A unit_env=()
while IFS='=' read -r name value; do
  [ -n "$name" ] && unit_env[$name]=$value
done < <(unit_value Environment; grep -E '^[A-Z_]+=' "$defaults")
command_line=$exec_start
while [[ $command_line =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
  name=${BASH_REMATCH[1]}
  [ -n "${unit_env[$name]+set}" ] || fail "ExecStart names \${$name}, which nothing sets"
  command_line=${command_line//"\${$name}"/${unit_env[$name]}}
done
read -ra argv <<<"$command_line"
echo "${argv[*]}"

log=$work/service.log
setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
  "${argv[@]}" 2>"$log" &
service=$!
trap 'kill -KILL "$service" 2>/dev/null || true; purge' EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* listening .*port=\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$service" 2>/dev/null || { cat "$log" >&2; fail "the service ended at start"; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$log" >&2; fail "the service does not say where it listens"; }

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
status=$(head -n1 <&3 | tr -d '\r')
exec 3<&-
[[ $status == "HTTP/1.1 200"* ]] || fail "/healthz answered \"$status\""
echo "/healthz on port $port: $status"

kill -TERM "$service"
code=0
wait "$service" || code=$?
[ "$code" -eq 0 ] || { cat "$log" >&2; fail "the service ended with status $code on SIGTERM"; }

echo "== dpkg --purge clicker-service"
dpkg --purge clicker-service
trap - EXIT
for left in /usr/sbin/clicker-service "$unit" "$defaults" \
            /etc/systemd/system/multi-user.target.wants/clicker-service.service; do
  if [ -e "$left" ] || [ -L "$left" ]; then fail "$left is left after the purge"; fi
done
echo "packages checked"
