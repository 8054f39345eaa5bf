#!/usr/bin/env bash
# Takes the pictures of docs/screenshots/ on a virtual display (Xvfb): the main window with a
# few clients and the last request and reply, the message box of File > Exit, and Quick Edit.
# The server runs on a demo home in a temporary folder, on free ports. Installs the X packages
# it needs (xvfb, xdotool, imagemagick) when they are missing; the tests do not need them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

pkgs=(xvfb xdotool imagemagick fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -x build/src/app/tallimo-desktop ] || scripts/build.sh
tallimo=$root/build/src/app/tallimo-desktop  # the server with its windows
fsclient=$root/build/tools/fsclient/fsclient
out_dir=$root/docs/screenshots
mkdir -p "$out_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/tallimo-shots.XXXXXX")
chmod 700 "$work"
xvfb_pid=
server_pid=
cleanup() {
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work  # the server's single-instance lock stays in here

# A virtual display of its own.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
for _ in $(seq 1 100); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.1; done

"$tallimo" --home "$work/home" --init-demo > /dev/null
"$tallimo" --home "$work/home" --port 0 --port2 0 > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do grep -q "Tallimo window shown" "$work/server.out" && break; sleep 0.1; done
grep -q "Tallimo window shown" "$work/server.out" || { cat "$work/server.out"; exit 1; }
port=$(sed -n 's/^Tallimo listening on ports \([0-9]*\) and.*/\1/p' "$work/server.out")

# Waits for a window with the given title; prints its id.
window() {
  for _ in $(seq 1 100); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "no window named $1" >&2
  return 1
}
shot() {  # window id, file
  sleep 0.5  # let the window paint
  import -window "$1" "$out_dir/$2"
  echo "wrote docs/screenshots/$2"
}

main=$(window "Tallimo: V")
# Three terminals stay connected; one more asks for the store list (its request and reply show).
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port" 5<>"/dev/tcp/127.0.0.1/$port"
printf 'NOW\r\n' >&3
"$fsclient" --port "$port" DBF READ STORLIST > /dev/null
shot "$main" main-window.png

xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"
xdotool key --window "$main" alt+f
sleep 0.3
xdotool key x
box=$(window "Are You Sure?")
shot "$box" message-box.png
xdotool key alt+n
sleep 0.3

xdotool windowfocus --sync "$main"
xdotool key --window "$main" alt+d
sleep 0.3
xdotool key q
quick=$(window "Quick Edit")
shot "$quick" quick-edit.png
