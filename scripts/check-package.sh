#!/usr/bin/env bash
# Checks the Debian package: control fields and run-time dependencies, where the files go, the
# programs run from the package (--help), their manual pages, the maintainer scripts and the
# systemd unit (systemd-analyze verify).
#   scripts/check-package.sh FILE.deb
#   scripts/check-package.sh --build-dir DIR     first builds the package from build folder DIR
#   scripts/check-package.sh --install FILE.deb  also, as root on a Debian 12 machine or chroot
#       where systemd does not run and the package is not installed: installs it with apt (the
#       home made, owned by tallimo), runs the unit's start lines by hand as its user with its
#       environment and hardening (as far as a mount namespace and setpriv reproduce it), asks
#       NOW, DBF READ TRACKER, adds an account, stops with SIGTERM, starts again, makes a backup
#       while it serves, loses the database (the start refused), restores the backup, then
#       removes (home kept), purges unattended (home kept, the service no longer enabled),
#       installs again and purges answering yes (home gone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tallimo-package.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
usage() { sed -n '5,7p' "$0" | sed 's/^#   //' >&2; exit 2; }

install=0
case "${1:-}" in
  --build-dir)
    [ $# -eq 2 ] || usage
    (cd "$2" && cpack -G DEB -B "$work/out" >/dev/null) || fail "cpack failed in $2"
    deb=$(ls "$work"/out/*.deb) ;;
  --install) [ $# -eq 2 ] || usage; install=1; deb=$(readlink -f "$2") ;;
  ""|-*) usage ;;
  *) [ $# -eq 1 ] || usage; deb=$(readlink -f "$1") ;;
esac
[ -f "$deb" ] || fail "no package $deb"

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tallimo ] || fail "package name $(field Package)"
depends=$(field Depends)
for d in libqt6core6 libqt6widgets6 libfbclient2 libsodium23 firebird3.0-server-core adduser debconf; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done

# ---- Files ----
dpkg-deb -c "$deb" | awk '{print $1, $2, $NF}' > "$work/contents"
for f in tallimo fsclient fsload dbftool; do
  grep -qx -- "-rwxr-xr-x root/root ./usr/bin/$f" "$work/contents" || fail "no executable /usr/bin/$f"
  grep -q " ./usr/share/man/man1/$f.1.gz\$" "$work/contents" || fail "no manual page $f(1)"
done
for f in ./usr/lib/systemd/system/tallimo.service ./usr/share/doc/tallimo/README.md; do
  grep -q " $f\$" "$work/contents" || fail "no $f"
done
if grep -v ' root/root ' "$work/contents"; then fail "files not owned by root"; fi
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

if [ "$install" = 1 ]; then  # installed first: the programs below need its dependencies
  [ "$(id -u)" = 0 ] || fail "--install needs root"
  [ ! -d /run/systemd/system ] || fail "--install is for machines where systemd does not run"
  ! dpkg-query -W -f='${Status}' tallimo 2>/dev/null | grep -q "ok installed" || fail "tallimo is installed already"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
fi

# ---- The programs run and their manual pages carry their --help texts ----
for f in tallimo fsclient fsload dbftool; do
  "$work/root/usr/bin/$f" --help > "$work/$f.help" || fail "$f --help failed"
  zcat "$work/root/usr/share/man/man1/$f.1.gz" > "$work/$f.1"
  grep -q '^\.SH OPTIONS\|^\.SH DESCRIPTION' "$work/$f.1" || fail "manual page $f(1) is empty"
done
for option in --headless --home --init-home --check-home --backup --restore --check-backup --port; do
  grep -q -- "$option" "$work/tallimo.help" || fail "tallimo --help lacks $option"
  grep -q -- "${option//-/\\\\-}" "$work/tallimo.1" || fail "tallimo(1) lacks $option"
done

# ---- Maintainer scripts and the purge question ----
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "no executable maintainer script $s"
  sh -n "$work/control/$s" || fail "$s does not parse"
done
grep -qx "Template: tallimo/purge_data" "$work/control/templates" || fail "no debconf question tallimo/purge_data"
grep -qx "Default: false" "$work/control/templates" || fail "purging must keep the data unless told to"
grep -q "rm -rf /var/lib/tallimo" "$work/control/postrm" && grep -q "db_get tallimo/purge_data" "$work/control/postrm" \
  || fail "postrm must ask before it deletes the home"

# ---- The unit ----
unit=$work/root/usr/lib/systemd/system/tallimo.service
for line in "User=tallimo" "StateDirectory=tallimo" "Restart=on-failure" "KillSignal=SIGTERM" \
            "ExecStartPre=/usr/bin/tallimo --home /var/lib/tallimo --check-home" \
            "ExecStart=/usr/bin/tallimo --home /var/lib/tallimo --headless"; do
  grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done
# Verified with the programs and manual pages of the unpacked package.
sed "s#/usr/bin/#$work/root/usr/bin/#g" "$unit" > "$work/tallimo.service"
(export MANPATH="$work/root/usr/share/man"; systemd-analyze verify "$work/tallimo.service") \
  > "$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify failed"; }
if [ -s "$work/verify.log" ]; then cat "$work/verify.log" >&2; fail "systemd-analyze verify warned"; fi
echo "check-package: $(basename "$deb"): contents, dependencies, scripts and unit are sound"

[ "$install" = 1 ] || exit 0

# ==== Installed: the service's lines run by hand ====
home=/var/lib/tallimo
getent passwd tallimo | grep -q ":$home:" || fail "no system user tallimo with home $home"
[ "$(stat -c %U "$home")" = tallimo ] || fail "$home is not owned by tallimo"
for f in tallimo.ini tallimo.key POS.fdb DbfAlias.cfg data data/TRACKER.DBF; do
  [ "$(stat -c %U "$home/$f")" = tallimo ] || fail "the installation did not make $home/$f owned by tallimo"
done
wants=/etc/systemd/system/multi-user.target.wants/tallimo.service
[ -L "$wants" ] || fail "the service is not enabled (no $wants)"

unit=/usr/lib/systemd/system/tallimo.service
value() { sed -n "s/^$1=//p" "$unit"; }
read -r -a environment <<<"$(value Environment)"
read -r -a pre <<<"$(value ExecStartPre)"
read -r -a start <<<"$(value ExecStart)"
umask_value=$(value UMask)
# RuntimeDirectory, then PrivateTmp, ProtectSystem=full, ProtectHome, PrivateDevices (a small
# /dev), NoNewPrivileges, User and Group, UMask, WorkingDirectory and Environment.
install -d -o tallimo -g tallimo -m 0755 "/run/$(value RuntimeDirectory)"
as_service() {  # replaces the calling shell: run it in a subshell
  exec unshare --mount --propagation private /bin/sh -s "$umask_value" "$(value WorkingDirectory)" \
    "${environment[@]}" -- "$@" <<'SH'
set -e
umask_value=$1; dir=$2; shift 2
env=""
while [ "$1" != "--" ]; do env="$env $1"; shift; done
shift
mount -t tmpfs -o mode=1777 tmpfs /tmp
for d in /usr /boot /efi /etc; do
  [ -d "$d" ] && mount --bind "$d" "$d" && mount -o remount,bind,ro "$d"
done
for d in /home /root /run/user; do [ -d "$d" ] && mount -t tmpfs -o mode=000 tmpfs "$d"; done
mkdir -p /tmp/.dev && mount -t tmpfs -o mode=755 tmpfs /tmp/.dev
for n in null zero full random urandom tty; do touch "/tmp/.dev/$n"; mount --bind "/dev/$n" "/tmp/.dev/$n"; done
mkdir /tmp/.dev/shm /tmp/.dev/pts && chmod 1777 /tmp/.dev/shm
mount --move /tmp/.dev /dev
umask "$umask_value"
cd "$dir"
exec setpriv --reuid=tallimo --regid=tallimo --init-groups --no-new-privs \
  env -i PATH=/usr/bin:/bin $env "$@"
SH
}
start_service() {
  (as_service "${pre[@]}") > "$work/pre.log" 2>&1 || { cat "$work/pre.log" >&2; fail "ExecStartPre failed"; }
  as_service "${start[@]}" > "$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    grep -q "FS Server - Tallimo Started" "$work/server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/server.log" >&2
  fail "the service did not start"
}
stop_service() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { cat "$work/server.log" >&2; fail "the service did not stop cleanly"; }
  server_pid=
  grep -q "FS Server - Server Shutdown" "$work/server.log" || fail "no shutdown in the output"
}
ask() { fsclient --port 7522 --timeout 20 "$@"; }

start_service
grep -q "listening on ports 7522 and 7523" "$work/server.log" || fail "not on ports 7522 and 7523"
ask NOW > "$work/now.txt" || fail "NOW failed: $(cat "$work/now.txt")"
grep -q "^TIME[^0-9]*[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\$" "$work/now.txt" && grep -q "^DATE[^0-9]*[0-9][0-9]/[0-9][0-9]/[0-9]*\$" "$work/now.txt" \
  || fail "NOW answered: $(cat "$work/now.txt")"
ask DBF READ TRACKER > "$work/read.txt" || fail "DBF READ TRACKER failed: $(cat "$work/read.txt")"
grep -q "^ACCOUNTNUM;C;17;0" "$work/read.txt" || fail "DBF READ TRACKER answered: $(cat "$work/read.txt")"
printf 'ACCOUNTNUM=9000001\nSURNAME=Packaged\n' | ask --block - SHOPPER APPEND 1 2 3 > "$work/append.txt" \
  || fail "SHOPPER APPEND failed: $(cat "$work/append.txt")"
stop_service
start_service
ask DBF READ TRACKER > "$work/read.txt" || fail "DBF READ TRACKER failed: $(cat "$work/read.txt")"
grep -q "9000001" "$work/read.txt" || fail "the account did not outlive the restart: $(cat "$work/read.txt")"
echo "check-package: installed service answered NOW and DBF READ TRACKER; data kept over a restart"

# A backup while it serves, by the server through its channel (the CLI as root).
backups=/var/backups/tallimo-check
install -d -o tallimo -g tallimo -m 0750 "$backups"
tallimo --home "$home" --backup "$backups" > "$work/backup.txt" 2> "$work/backup.err" \
  || { cat "$work/backup.err" "$work/server.log" >&2; fail "the backup failed"; }
folder=$(tail -1 "$work/backup.txt")
[ -f "$folder/MANIFEST" ] || fail "no backup in $folder"
tallimo --check-backup "$folder" > /dev/null || fail "the backup does not check out"
stop_service
# The database lost: the start is refused; the backup brings it back.
mv "$home/POS.fdb" "$work/POS.fdb.lost"
if (as_service "${pre[@]}") > "$work/pre.log" 2>&1; then fail "a home without its database was started"; fi
grep -q "the database $home/POS.fdb" "$work/pre.log" || { cat "$work/pre.log" >&2; fail "the refusal does not name the database"; }
tallimo --home "$home" --restore "$folder" > "$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; fail "the restore failed"; }
[ "$(stat -c %U "$home/POS.fdb")" = tallimo ] || fail "the restored database is not owned by tallimo"
start_service
ask DBF READ TRACKER > "$work/read.txt" || fail "DBF READ TRACKER failed: $(cat "$work/read.txt")"
grep -q "9000001" "$work/read.txt" || fail "the restored shop lacks the account: $(cat "$work/read.txt")"
stop_service
echo "check-package: a backup made while serving restored a home that lost its database"

dpkg -r tallimo > "$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r failed"; }
[ -f "$home/POS.fdb" ] && [ -f "$home/DbfAlias.cfg" ] || fail "removing lost the home's data"
DEBIAN_FRONTEND=noninteractive dpkg -P tallimo > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }
[ -f "$home/POS.fdb" ] && [ -f "$home/data/TRACKER.DBF" ] || fail "an unattended purge deleted the shop's data"
[ ! -e "$wants" ] || fail "purging left $wants"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; fail "apt-get install (again) failed"; }
echo "tallimo tallimo/purge_data boolean true" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive dpkg -P tallimo > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }
[ ! -e "$home" ] || fail "purging with yes left $home"
echo "check-package: removing kept $home, an unattended purge kept it, a purge answered yes deleted it"
