#!/usr/bin/env bash
# Prints every #include that runs against the order of the areas and exits 1
# when there is one.
#
#   bash scripts/check-layers.sh [<source root>]
#
# The order is the table of areas in the README's Development section (between
# the "areas" markers): one row per top-level folder, lowest first, each naming
# the areas it may include; an area may include what those areas may include.
# A row may also name single files of a higher area (`area/file.h`). The check
# resolves each include as the compiler does: beside the including file first,
# then in the include folders of the targets (the source root; tests/ for the
# test programs), so a file name shared by two areas is never taken for the
# other one. Includes outside the sources (the standard library, Qt, GDAL)
# are not checked.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
root="$(cd "$root" && pwd)"
readme="$root/README.md"
if [[ ! -f "$readme" ]]; then
  echo "check-layers: no README.md in $root" >&2
  exit 2
fi
cd "$root"
sources="$(mktemp)"
trap 'rm -f "$sources"' EXIT
# Every source file of the tree; hidden folders and build folders (any
# top-level folder holding a CMakeCache.txt, whatever its name) left out.
prune=(-name '.?*' -o -path './build' -o -path './build-*')
for folder in */; do
  if [[ -f "$folder/CMakeCache.txt" ]]; then prune+=(-o -path "./${folder%/}"); fi
done
find . \( "${prune[@]}" \) -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' -o -name '*.hh' \
     -o -name '*.hpp' -o -name '*.inc' -o -name '*.ipp' \) -print | sed 's|^\./||' | LC_ALL=C sort > "$sources"

LC_ALL=C awk -v readme="$readme" -v sources="$sources" '
function fail(msg) { print msg; bad++ }
# "a/./b/../c" -> "a/c"; a path that climbs out of the root gives "".
function normalise(path,    n, parts, out, k, i) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k == 0) return ""; k--; continue }
        out[++k] = parts[i]
    }
    path = ""
    for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
}
function dirname(path) { return sub(/\/[^\/]*$/, "", path) ? path : "" }
function area_of(path) { sub(/\/.*$/, "", path); return path }
# May `from` include `file` of area `to`? Through the areas `from` names and
# theirs in turn.
function allowed(from, to, file,    n, list, i, key) {
    if (from == to) return 1
    key = from SUBSEP to SUBSEP file
    if (key in memo) return memo[key]
    if ((from SUBSEP file) in single) return memo[key] = 1
    memo[key] = 0
    n = split(uses[from], list, " ")
    for (i = 1; i <= n; i++)
        if (list[i] != "" && allowed(list[i], to, file)) return memo[key] = 1
    return 0
}
BEGIN {
    # The table: | `area/` | what it holds | `other/`, `area/file.h` ... |
    inside = 0
    while ((getline line < readme) > 0) {
        if (line ~ /<!-- *areas *-->/) { inside = 1; continue }
        if (line ~ /<!-- *\/areas *-->/) { inside = 0; continue }
        if (!inside || line !~ /^\|/) continue
        ncell = split(line, cell, "|")
        if (ncell < 4 || cell[2] !~ /`[^`]+\/`/) continue
        name = cell[2]
        sub(/^[^`]*`/, "", name); sub(/\/`.*$/, "", name)
        if (name in rank) { fail("README.md: area " name "/ has two rows"); continue }
        rank[name] = ++areas
        uses[name] = ""
        rest = cell[ncell - 1]
        while (match(rest, /`[^`]+`/)) {
            token = substr(rest, RSTART + 1, RLENGTH - 2)
            rest = substr(rest, RSTART + RLENGTH)
            if (token ~ /\/$/) {
                other = substr(token, 1, length(token) - 1)
                if (!(other in rank))
                    fail("README.md: area " name "/ may include " other "/, which is not a row above it")
                uses[name] = uses[name] " " other
            } else {
                single[name SUBSEP token] = 1
                singles[name] = singles[name] " " token
            }
        }
    }
    close(readme)
    if (areas == 0) {
        print "check-layers: README.md has no table of areas between <!-- areas --> and <!-- /areas -->"
        exit 2
    }
    nfiles = 0
    while ((getline path < sources) > 0) { known[path] = 1; files[++nfiles] = path }
    close(sources)
    for (name in singles) {
        n = split(singles[name], list, " ")
        for (i = 1; i <= n; i++)
            if (list[i] != "" && !(list[i] in known))
                fail("README.md: area " name "/ names " list[i] ", which is not a source file")
    }
    checked = 0
    for (f = 1; f <= nfiles; f++) {
        path = files[f]
        if (path !~ /\//) continue
        from = area_of(path)
        if (!(from in rank)) {
            if (!(from in unlisted)) fail(from "/: a folder of sources with no row in the README table of areas")
            unlisted[from] = 1
            continue
        }
        here = dirname(path)
        number = 0
        while ((getline line < path) > 0) {
            number++
            if (line !~ /^[ \t]*#[ \t]*include[ \t]*["<]/) continue
            spec = line
            sub(/^[ \t]*#[ \t]*include[ \t]*/, "", spec)
            quoted = substr(spec, 1, 1) == "\""
            spec = substr(spec, 2)
            if (quoted) sub(/".*$/, "", spec); else sub(/>.*$/, "", spec)
            # The compiler order: the including folder (quoted only), then
            # tests/ for the test programs, then the source root.
            target = ""
            if (quoted) { candidate = normalise((here == "" ? "" : here "/") spec); if (candidate in known) target = candidate }
            if (target == "" && from == "tests") { candidate = normalise("tests/" spec); if (candidate in known) target = candidate }
            if (target == "") { candidate = normalise(spec); if (candidate in known) target = candidate }
            if (target == "" || target !~ /\//) continue
            checked++
            to = area_of(target)
            if (!allowed(from, to, target))
                fail(path ":" number ": includes " target " (" to "/), which " from "/ may not include")
        }
        close(path)
    }
    if (bad) {
        print bad " fault(s) against the table of areas in README.md"
        exit 1
    }
    print "check-layers: " checked " includes of " nfiles " files follow the order of the " areas " areas"
}
'
