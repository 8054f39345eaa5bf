#!/usr/bin/env bash
# Starts the Firebird server on 127.0.0.1:3050 without systemd (as root) and waits until it
# accepts connections. Does nothing when a server already listens there.
# The SYSDBA password stays in /etc/firebird/3.0/SYSDBA.password, where the tests read it
# (or from TALLIMO_FB_PASSWORD when that is set).
set -euo pipefail

port=3050
listening() {
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null
}

if listening; then
  echo "start-firebird: a server already listens on 127.0.0.1:$port"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "start-firebird: not root, cannot start the server; the tests that need it would fail" >&2
  exit 1
fi

guard=/usr/sbin/fbguard
if [ ! -x "$guard" ]; then
  echo "start-firebird: $guard not found (package firebird3.0-server); the tests that need it would fail" >&2
  exit 1
fi

# The Debian package runs the server as user firebird; its runtime folder may be missing
# when systemd did not prepare it.
install -d -o firebird -g firebird -m 0770 /run/firebird 2>/dev/null || install -d -m 0770 /run/firebird
if id firebird >/dev/null 2>&1; then
  su -s /bin/sh firebird -c "$guard -daemon -forever -pidfile /run/firebird/fbguard.pid" \
    || "$guard" -daemon -forever -pidfile /run/firebird/fbguard.pid
else
  "$guard" -daemon -forever -pidfile /run/firebird/fbguard.pid
fi

for _ in $(seq 1 100); do
  if listening; then
    echo "start-firebird: server listening on 127.0.0.1:$port"
    exit 0
  fi
  sleep 0.1
done
echo "start-firebird: the server did not come up on 127.0.0.1:$port" >&2
exit 1
