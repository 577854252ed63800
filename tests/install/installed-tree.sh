#!/usr/bin/env bash
# The installed tree stands alone: installs the build into a temporary DESTDIR under a prefix
# of its own, moves the tree elsewhere, checks that its programs and libraries find each
# other without the source or build tree, then runs the installed program with both trees
# hidden (a private mount namespace lays an empty folder over them) and asks it a command
# and the German labels.
# Usage: installed-tree.sh SOURCE_DIR BUILD_DIR CONFIGURED_BINDIR
set -euo pipefail
source_dir=$1 build_dir=$2 configured_bindir=$3
tmp=$(mktemp -d /tmp/stavolo-installed.XXXXXX)
pid=''
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

DESTDIR=$tmp/dest cmake --install "$build_dir" --prefix /stavolo-installed >/dev/null
mv "$tmp/dest/stavolo-installed" "$tmp/moved"
tree=$tmp/moved

# Everything the program reads at run time, and the system files where DESTDIR put them.
for file in bin/Helmo bin/KordoPlugin.so share/stavolo/store/catalogue.json \
            share/stavolo/www/i18n/en_EN.res share/stavolo/www/i18n/de.res; do
  [ -f "$tree/$file" ] || fail "$file is not installed"
done
# Beneath the prefix for a prefix the system does not read them from (/usr/local, say):
# then they moved with the tree.
unit=$(find "$tmp/dest" "$tree" -name helmo.service)
[ -n "$unit" ] || fail "the unit is not installed"
grep -qx "ExecStart=$configured_bindir/Helmo" "$unit" || fail "the unit starts $(grep ^ExecStart "$unit")"
[ -n "$(find "$tmp/dest" "$tree" -name helmo.conf -path '*sysusers.d*')" ] || fail "no sysusers.d file"
[ -n "$(find "$tmp/dest" "$tree" -name 50-helmo-udisks2.rules)" ] || fail "no polkit rule"

# The programs and libraries find each other through RUNPATHs relative to themselves, never
# through a folder of the source or build tree; no other installed file names those trees.
# (Compiled-in source names, such as those of __FILE__ and debug information, only label
# messages; the run below shows that nothing is read from the trees.)
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | tr -d '\0')" = $'\x7fELF' ]; then
    runpath=$(readelf -d "$file" | grep -E 'RUNPATH|RPATH' || true)
    case $runpath in *"$source_dir"*|*"$build_dir"*) fail "$file: $runpath" ;; esac
    case $runpath in ''|*'$ORIGIN'*) ;; *) fail "$file: $runpath" ;; esac
  elif grep -qF -e "$source_dir" -e "$build_dir" "$file"; then
    fail "$file names the source or build tree"
  fi
done < <(find "$tmp/dest" "$tree" -type f -print0)

# The installed program serves from a fresh data folder on a port range of its own.
data=$tmp/data/Vexa/Stavolo
mkdir -p "$data"
base=''
for candidate in $(shuf -i 21000-28990 -n 100); do
  taken=0
  for port in $(seq "$candidate" $((candidate + 9))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then taken=1; break; fi
  done
  if [ $taken -eq 0 ]; then base=$candidate; break; fi
done
[ -n "$base" ] || fail "no free port range"
# What a first start writes, but for the port base.
printf '{"ApplServer":{"listening_port":"%s","range":"10"},"WebServer":{"document_root":"%s"}}\n' \
  "$base" "$data/www" > "$data/helmol.config"

run=(env -i "PATH=/usr/bin:/bin" "PROGRAMDATA=$tmp/data" "HOME=$tmp" "$tree/bin/Helmo")
hidden="the source and build trees hidden"
if unshare --mount --propagation private true 2>/dev/null; then
  # Both trees under one empty folder each; the build tree may lie inside the source tree.
  script='mount -t tmpfs none "$1"; [ -d "$2" ] && mount -t tmpfs none "$2" 2>/dev/null; shift 2; exec "$@"'
  unshare --mount --propagation private sh -c "$script" hide "$source_dir" "$build_dir" "${run[@]}" \
    >"$tmp/out" 2>&1 &
else
  hidden="the trees reachable (no mount namespace here)"
  "${run[@]}" >"$tmp/out" 2>&1 &
fi
pid=$!
log=$data/Helmo-0000.log
port=''
for _ in $(seq 300); do
  port=$(grep -o 'Listening on 127.0.0.1:[0-9]*' "$log" 2>/dev/null | head -1 | cut -d: -f2 || true)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended: $(cat "$tmp/out")"
  sleep 0.1
done
[ -n "$port" ] || fail "the web front never listened: $(cat "$tmp/out")"
ask() {
  curl -s --max-time 20 -H "Referer: http://127.0.0.1:$port/" "http://127.0.0.1:$port/dvcmd/$1"
}
labels=$(ask 'labels?lang=de')
echo "labels?lang=de: $labels"
case $labels in *'"account":"Konto"'*) ;; *) fail "no German labels" ;; esac
devconfig=$(ask devconfig)
case $devconfig in *'"log_level"'*) ;; *) fail "devconfig answered: $devconfig" ;; esac
# The store's sample catalogue was found in the installed tree.
! grep -q "No usable store catalogue" "$log" || fail "$(grep "No usable store catalogue" "$log")"
[ -f "$data/www/i18n/de.res" ] || fail "the document root was not made from the shipped one"
kill -TERM "$pid"
wait "$pid" || true
pid=''
echo "The installed tree served with $hidden."
