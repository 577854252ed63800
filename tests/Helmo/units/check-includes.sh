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

while IFS= read -r file; do
  folder=$(dirname "$file")
  while IFS= read -r name; do
    if [ ! -e "$folder/$name" ]; then
      echo "bare include of a header outside its own unit: $file includes \"$name\""
      status=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)".*/\1/p' "$file")
done < <(find Helmo -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ "$status" -eq 0 ] && echo "includes keep the units' order"
exit "$status"
