#!/usr/bin/env bash
# Runs a command in a fresh Debian 12 root, to prove the project's commands on
# a genuine Debian 12 (its own nodejs, npm and the rest) rather than on this
# machine, whatever it carries. Run by hand, as root; the tests never run it.
#
# Usage: scripts/debian12-root.sh DIR [COMMAND...]
#   DIR is made with debootstrap (minbase, plus git and ca-certificates) if it
#   holds no finished root yet. Each run gives it this machine's apt sources,
#   apt Acquire settings (proxies and the like), npm settings and trusted
#   certificate authorities, so that it reaches the same package registries,
#   and clones this checkout's HEAD into /root/clicker (a later run moves that
#   clone to the new HEAD and keeps its build folders). COMMAND runs there,
#   as root; without one, a shell. For example:
#     scripts/debian12-root.sh /var/tmp/debian12 scripts/test.sh
#
# Everything is mounted in a mount namespace of the script's own, so the
# mounts go when it ends however it ends; it also unmounts them on the way out.
set -euo pipefail
[ $# -ge 1 ] || { sed -n '5,14s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "debian12-root.sh: must run as root" >&2; exit 1; }
dir=$(realpath -m "$1")
shift
checkout=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)

if [ -z "${CLICKER_ROOT_PRIVATE:-}" ]; then
  exec unshare --mount --propagation private -- env CLICKER_ROOT_PRIVATE=1 "$0" "$dir" "$@"
fi

# The first Debian mirror that this machine's apt sources name, one-line or
# deb822 format.
mirror() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }'
  cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '$1 == "URIs:" { print $2 }'
}

# debootstrap removes its own folder from DIR when it has finished.
if [ ! -x "$dir/usr/bin/apt-get" ] || [ -d "$dir/debootstrap" ]; then
  command -v debootstrap >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; }
  url=$(mirror | grep -m1 -v -- '-security' || true)
  [ -n "$url" ] || { echo "debian12-root.sh: no Debian mirror in /etc/apt/sources*" >&2; exit 1; }
  debootstrap --variant=minbase --include=git,ca-certificates bookworm "$dir" "$url"
fi

# This machine's settings for reaching the registries, and nothing else.
rm -f "$dir"/etc/apt/sources.list "$dir"/etc/apt/sources.list.d/*
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$dir$f"
done
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && cp "$f" "$dir$f"
done
for f in /etc/npmrc /usr/etc/npmrc "$HOME/.npmrc"; do
  [ -f "$f" ] || continue
  target=$dir$f
  [ "$f" != "$HOME/.npmrc" ] || target=$dir/root/.npmrc
  mkdir -p "$(dirname "$target")"
  cp -p "$f" "$target"
done
cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
cp -a /etc/ssl/certs/. "$dir/etc/ssl/certs/"
cp /etc/resolv.conf "$dir/etc/resolv.conf"

mounted=()
unmount() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" || true; done
  # What is still mounted (a process left running in the root holds it).
  findmnt -R "$dir" >&2 || true
}
trap unmount EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mnt() {  # mount arguments..., the mount point last
  mount "$@"
  mounted+=("${!#}")
}
# The root a mount point of its own, as / is on a real machine: unshare
# --mount (the end-to-end test's) cannot make / private otherwise.
mnt --bind "$dir" "$dir"
mnt -t proc proc "$dir/proc"
for m in sys dev; do
  mnt --rbind "/$m" "$dir/$m"
  mount --make-rslave "$dir/$m"
done

# The checkout's HEAD, committed state only, through a bundle.
head=$(git -C "$checkout" rev-parse HEAD)
git -C "$checkout" bundle create -q "$dir/root/clicker.bundle" HEAD
# A clean environment but for the npm settings, proxies and CAs given in it.
mapfile -t settings < <(env | grep -i -E '^(npm_config_[a-z_]*|node_extra_ca_certs|https?_proxy|no_proxy)=' || true)
in_root() {
  chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${settings[@]}" "$@"
}
if [ ! -d "$dir/root/clicker/.git" ]; then
  in_root git clone -q /root/clicker.bundle /root/clicker
fi
in_root git -C /root/clicker -c gc.auto=0 -c maintenance.auto=false fetch -q /root/clicker.bundle HEAD
in_root git -C /root/clicker -c advice.detachedHead=false checkout -q --detach "$head"
echo "debian12-root.sh: $dir, /root/clicker at $(git -C "$checkout" log -1 --format='%h %s')" >&2

[ $# -gt 0 ] || set -- bash
status=0
in_root /bin/sh -c 'cd /root/clicker && exec "$@"' sh "$@" || status=$?
exit "$status"
