#!/usr/bin/env bash
# Installs the Debian package into a Debian 12 chroot and runs the service there by hand
# (scripts/check-package.sh --install): a fresh system pulls the package's dependencies from the
# archive, the service answers NOW and DBF READ TRACKER, keeps its data over a restart, and
# removing and purging behave. As root; needs debootstrap and the Debian archive. Not part of
# the test suite: the first run takes several minutes.
#   scripts/check-package-chroot.sh DIR [FILE.deb]
# DIR is made with debootstrap when it does not exist yet and kept afterwards, so later runs are
# quick; the tools of the check (systemd-analyze, man) are installed into it, the package is not
# left there. FILE.deb defaults to the one scripts/package.sh built in dist/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '7p' "$0" | sed 's/^#   //' >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "check-package-chroot: needs root" >&2; exit 1; }
dir=$(readlink -f "$1")
deb=${2:-$(ls "$root"/dist/tallimo_*.deb | tail -1)}
deb=$(readlink -f "$deb")
[ -f "$deb" ] || { echo "check-package-chroot: no package $deb" >&2; exit 1; }

if [ ! -d "$dir" ]; then
  debootstrap --variant=minbase bookworm "$dir" http://deb.debian.org/debian > "$dir.debootstrap.log" 2>&1 \
    || { tail -20 "$dir.debootstrap.log" >&2; exit 1; }
fi

# The chroot's root is a mount point (the check makes mounts private in a namespace of its own).
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done
}
trap cleanup EXIT
mount_once() {  # mount_once TARGET mount-arguments...
  local target=$1; shift
  mountpoint -q "$target" && return 0
  mount "$@" "$target"
  mounted+=("$target")
}
mount_once "$dir" --bind "$dir"
mount_once "$dir/proc" -t proc proc
mount_once "$dir/dev" --bind /dev
mount_once "$dir/dev/pts" -t devpts devpts
cp /etc/resolv.conf "$dir/etc/resolv.conf"

if ! chroot "$dir" sh -c 'command -v systemd-analyze && command -v man' > /dev/null; then
  chroot "$dir" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends systemd man-db' > "$dir/tmp/check-tools.log" 2>&1 \
    || { tail -20 "$dir/tmp/check-tools.log" >&2; exit 1; }
fi

# The dependencies a former run pulled in go, so that this one installs them again.
chroot "$dir" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq' > /dev/null 2>&1 || true
work=$(mktemp -d "$dir/tmp/check.XXXXXX")
inside=/tmp/$(basename "$work")
mkdir "$work/scripts"
cp "$root/scripts/check-package.sh" "$work/scripts/"
cp "$deb" "$work/"
status=0
chroot "$dir" "$inside/scripts/check-package.sh" --install "$inside/$(basename "$deb")" || status=$?
rm -rf "$work"
exit "$status"
