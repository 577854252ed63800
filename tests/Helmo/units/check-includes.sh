#!/usr/bin/env bash
# Usage: check-includes.sh SOURCE_ROOT
# Refuses the includes that would pass the one-way order of Helmo's units without the
# compiler noticing (a unit's include folder in the build tree holds only its own headers,
# but a quoted include is looked up beside the including file first):
#  - any include with a ".." step, anywhere in the tree;
#  - in Helmo/, a quoted include by bare name of a header that is not in the including
#    file's own folder (its own unit): another unit's headers are named "<folder>/<name>".
set -uo pipefail
root=${1:?source root}
cd "$root" || exit 2
status=0

while IFS= read -r hit; do
  echo "include with a '..' step: $hit"
  status=1
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?\.\.(/|[">])' \
           Helmo KordoPlugin kordox64 outside platform tests bench fuzz 2>/dev/null)

# One grep for the whole folder: a process per file took a minute on a busy machine.
while IFS= read -r hit; do
  file=${hit%%:*}
  name=${hit#*\"}
  name=${name%%\"*}
  if [ ! -e "${file%/*}/$name" ]; then
    echo "bare include of a header outside its own unit: $file includes \"$name\""
    status=1
  fi
done < <(grep -rE --include='*.h' --include='*.cpp' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+"' Helmo 2>/dev/null | sort)

[ "$status" -eq 0 ] && echo "includes keep the units' order"
exit "$status"
