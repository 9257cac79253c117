#!/bin/sh
# Shows both freshly built programs at work in a scratch folder.
set -eu
build=$(cd "${1:-build}" && pwd)
install_bin="$build/install/install"
daemon_bin="$build/daemon/daemon"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== install"
printf '#!/bin/sh\necho hello from an installed script\n' > "$work/hello.sh"
"$install_bin" -v -d -m 755 "$work/prefix/bin"
"$install_bin" -v -m 755 "$work/hello.sh" "$work/prefix/bin/hello"
"$install_bin" -v -b -S -m 755 "$work/hello.sh" "$work/prefix/bin/hello"
"$install_bin" -v -C -m 644 "$work/hello.sh" "$work/prefix/bin/hello"
ls -l "$work/prefix/bin"
sh "$work/prefix/bin/hello"

echo "== daemon"
"$daemon_bin" -p "$work/sleep.pid" sleep 30
i=0
while [ ! -s "$work/sleep.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
pid=$(cat "$work/sleep.pid")
supervisor=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status")
echo "command pid $pid, supervisor $supervisor: $(tr '\0' ' ' < "/proc/$supervisor/cmdline")"
kill -TERM "$supervisor"
i=0
while [ -e "$work/sleep.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$work/sleep.pid" ] && echo "pid file still there" && exit 1
echo "SIGTERM to the supervisor: command stopped, pid file removed"
