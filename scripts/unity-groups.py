#!/usr/bin/env python3
"""Writes cmake/unity-groups.cmake: which source files of each target are
compiled together as one translation unit.

Compiling a handful of files of one target as one unit parses the headers and
instantiates the templates they share once instead of once per file, which
roughly halves the build. Files can only share a unit when none of them
defines a name another one defines too (helpers in unnamed namespaces, file
constants, local types; an alias both declare alike is no clash) and none
leaks a macro or a using-directive into the next. This script finds those names from a finished ordinary build (the
local symbols of every object file) and from the sources (file-scope
definitions a compiler may have inlined away), and groups the files of each
target greedily so that no two files of a unit share a name.

A file that is not listed is compiled on its own, so a new file never breaks
the build; run the script again to group it:

    python3 scripts/unity-groups.py build   # a build made with -DTARVIK_UNITY_BUILD=OFF

Files whose unit still failed to compile can be kept on their own by naming
them in cmake/unity-alone.txt (one path per line, relative to the source
root).

A unity build can add the files it still compiles on their own to the groups
without an ordinary build: their objects are their own, and a unit's object
holds the names of all its files.

    python3 scripts/unity-groups.py --add build   # a finished unity build

It keeps every listed group as it is, puts each file compiled alone into a
group of its target whose files share no name with it (or into a new group)
and writes the list again.

A unity build can also pack the grouped files of each target again into as
few units as their names allow, up to the size of a unit (the list was once
made with units of half that size):

    python3 scripts/unity-groups.py --merge build   # a finished unity build
"""
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

# Files per unit. Larger units parse the shared headers and emit the inline
# functions and templates their files share once for more files; the units
# of the largest targets still take about a minute each, far less than a
# two-core build's share, so they do not lengthen its critical path.
GROUP_SIZE = 32
# Static libraries of which each program takes only the objects it needs:
# one unit would pull in the links of all its files.
SKIP_TARGETS = {"tarvik_test_support", "tarvik_gui_test_support",
                # The robust geometry: a test reads its files' compile flags
                # from the compile database, which names only files compiled
                # on their own.
                "tarvik_geometry"}
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ANON = re.compile(r"\(anonymous namespace\)::([A-Za-z_]\w*)")
# File-scope definitions, written at the start of a line as the code does.
FUNC = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?!return\b|else\b|case\b|using\b|typedef\b|namespace\b|template\b|#)"
                  r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\(")
CONST = re.compile(r"^(?:static\s+|inline\s+)*(?:constexpr|const)\s+[\w:<>,\s\*&]+?\s([A-Za-z_]\w*)\s*(?:=|\{|\[)")
TYPE = re.compile(r"^(?:struct|class|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\b(?!\s*;)")
ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
STATIC_VAR = re.compile(r"^static\s+[\w:<>,\s\*&]+?\s([A-Za-z_]\w*)\s*(?:=|\{|;|\[)")
# System headers that define plain words as macros (Xlib's None, Status, Unsorted …).
MACRO_HEADERS = re.compile(r"^\s*#\s*include\s*<(X11/|GL/glx|xcb/)")
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)")
UNDEF = re.compile(r"^\s*#\s*undef\s+([A-Za-z_]\w*)")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "operator", "main", "TEST", "TEST_F",
            "TEST_P", "INSTANTIATE_TEST_SUITE_P", "Q_OBJECT", "emit", "catch", "decltype",
            "static_assert", "alignof"}


STRING_OR_COMMENT = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|//.*$')
ANON_NAMESPACE = re.compile(r"^namespace\s*\{")
NAMED_NAMESPACE = re.compile(r"^(?:inline\s+)?namespace\s+[\w:]+\s*\{")


def source_names(path):
    """Names a file defines at file scope, the ones of them only this file can
    see (an unnamed namespace, `static`), and whether it must stay alone.
    File scope is column 0: the code does not indent namespace bodies, so an
    indented line is a member or a local."""
    names = set()
    local = set()
    alone = False
    defined = set()
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return names, local, True
    blocks = []  # "anon", "ns" or "other" per open brace
    for line in text.splitlines():
        at_file_scope = all(b != "other" for b in blocks)
        in_anon = "anon" in blocks
        for pattern in (FUNC, CONST, TYPE, ALIAS, STATIC_VAR):
            m = pattern.match(line)
            if m and m.group(1) not in KEYWORDS:
                names.add(m.group(1))
                if at_file_scope and (in_anon or line.startswith("static ")):
                    local.add(m.group(1))
        if MACRO_HEADERS.match(line):
            alone = True
        m = DEFINE.match(line)
        if m:
            defined.add(m.group(1))
        m = UNDEF.match(line)
        if m:
            defined.discard(m.group(1))
        code = STRING_OR_COMMENT.sub("", line)
        kind = "anon" if ANON_NAMESPACE.match(line) else "ns" if NAMED_NAMESPACE.match(line) else "other"
        for ch in code:
            if ch == "{":
                blocks.append(kind)
                kind = "other"
            elif ch == "}" and blocks:
                blocks.pop()
    # A macro still defined at the end of the file reaches the next one.
    defined = {d for d in defined if not d.endswith("_H") and not d.startswith("TARVIK_TEST")}
    if defined:
        alone = True
    return names, local, alone


NAMESPACE_NAME = re.compile(r"^(?:inline\s+)?namespace\s+([\w:]+)\s*\{")
ALIAS_DEFINITION = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=\s*([^;]+);")


def source_aliases(path):
    """The type aliases a file declares at file scope, each with what it names
    and the namespaces it stands in. Two files of a unit may
    declare the same alias alike (C++ lets a scope repeat an alias of the same
    type), so such a pair is no clash."""
    aliases = {}
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return aliases
    blocks = []
    for line in text.splitlines():
        if all(b != "other" for b in blocks):
            m = ALIAS_DEFINITION.match(line)
            if m:
                key = (tuple(blocks), " ".join(m.group(2).split()))
                # A name declared twice in one file with different meanings is no alias to share.
                aliases[m.group(1)] = key if aliases.get(m.group(1), key) == key else None
        code = STRING_OR_COMMENT.sub("", line)
        named = NAMESPACE_NAME.match(line)
        kind = "anon" if ANON_NAMESPACE.match(line) else f"ns {named.group(1)}" if named else "other"
        for ch in code:
            if ch == "{":
                blocks.append(kind)
                kind = "other"
            elif ch == "}" and blocks:
                blocks.pop()
    return {name: key for name, key in aliases.items() if key is not None}


def clashes(names, aliases, other_names, other_aliases):
    """The names two sets of files both define, less the aliases both declare alike."""
    return {n for n in names & other_names
            if n not in aliases or aliases[n] != other_aliases.get(n)}


def header_names():
    """Names the project's headers define at namespace scope, each with the
    headers (relative to the source root) that define it. A file whose own
    unnamed-namespace type or function has one of these names makes the name
    ambiguous for every later file of its unit that includes the header."""
    names = defaultdict(set)
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for f in files:
            if f.endswith(".h"):
                path = os.path.join(folder, f)
                n, _, _ = source_names(path)
                for name in n:
                    names[name].add(os.path.relpath(path, ROOT))
    return names


def object_headers(build, objects, home):
    """The project headers each object was compiled from (Ninja's record of
    the compiler's dependency output), relative to the source root."""
    result = {o: set() for o in objects}
    if not objects:
        return result
    rel = {os.path.relpath(o, build): o for o in objects}
    current = None
    names = list(rel)
    for start in range(0, len(names), 200):
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"] + names[start:start + 200],
                             capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            if not line.strip():
                current = None
            elif not line.startswith(" "):
                current = rel.get(line.split(":")[0])
            elif current is not None:
                path = os.path.realpath(os.path.join(build, line.strip()))
                if path.startswith(home + os.sep) and path.endswith(".h"):
                    result[current].add(os.path.relpath(path, home))
    return result


def object_names(obj):
    names = set()
    try:
        out = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True,
                             check=False).stdout
    except OSError:
        return names
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        kind, symbol = parts[1], parts[2]
        names.update(ANON.findall(symbol))
        base = symbol.split("(")[0].strip()
        # Compiler-made labels (.LC0, _GLOBAL__sub_I_…, __static_…) are no names of the code, and a
        # symbol of an unnamed namespace ("(anonymous namespace)::…") left no base name: its own name
        # came from ANON above. A return type spelled with decltype leaves that keyword.
        if (base and base not in KEYWORDS and kind in "tdbr" and "::" not in base
                and not base.startswith((".", "_")) and " " not in base):
            names.add(base)
    return names


def build_setup(build):
    """The build's compile commands, the files listed to stay alone, and the
    source folder the build was configured from (the build may come from
    another checkout of the same sources)."""
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    alone_list = set()
    alone_file = os.path.join(ROOT, "cmake", "unity-alone.txt")
    if os.path.exists(alone_file):
        alone_list = {l.strip() for l in open(alone_file) if l.strip() and not l.startswith("#")}
    home = ROOT
    for line in open(os.path.join(build, "CMakeCache.txt"), errors="replace"):
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            home = os.path.realpath(line.split("=", 1)[1].strip())
    return entries, alone_list, home


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    entries, alone_list, home = build_setup(build)
    targets = defaultdict(list)  # target -> [(source relative path, object path)]
    for e in entries:
        src = os.path.realpath(e["file"])
        if not src.endswith(".cpp") or not src.startswith(home + os.sep):
            continue
        m = re.search(r"-o (\S+)", e["command"])
        if not m:
            continue
        obj = os.path.join(e.get("directory", build), m.group(1))
        t = re.search(r"CMakeFiles/([^/]+)\.dir/", m.group(1))
        if not t:
            continue
        targets[t.group(1)].append((os.path.relpath(src, home), obj))

    lines = ["# Generated by scripts/unity-groups.py: the source files of a target that",
             "# are compiled together as one unit. Files not listed compile on their own.",
             ""]
    shared_names = set(header_names())
    grouped = 0
    total = 0
    for target in sorted(targets):
        files = sorted(set(targets[target]))
        total += len(files)
        if len(files) < 2 or target in SKIP_TARGETS:
            continue
        info = []
        for rel, obj in files:
            names, local, alone = source_names(os.path.join(ROOT, rel))
            names |= object_names(obj)
            if local & shared_names:
                alone = True
            if rel in alone_list or rel.endswith("main.cpp"):
                alone = True
            info.append((rel, names, alone, source_aliases(os.path.join(ROOT, rel))))
        groups = []  # [files, names, aliases]
        for rel, names, alone, aliases in info:
            if alone:
                continue
            for g in groups:
                if len(g[0]) < GROUP_SIZE and not clashes(names, aliases, g[1], g[2]):
                    g[0].append(rel)
                    g[1] |= names
                    g[2].update(aliases)
                    break
            else:
                groups.append([[rel], set(names), dict(aliases)])
        n = 0
        for members, *_ in groups:
            if len(members) < 2:
                continue
            lines.append(f"tarvik_unity_group({target} {target}_{n}")
            for rel in members:
                lines.append(f"  {rel}")
            lines.append(")")
            n += 1
            grouped += len(members)
    out = os.path.join(ROOT, "cmake", "unity-groups.cmake")
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out + ".tmp", out)
    print(f"unity-groups: {grouped} of {total} files in groups; written {os.path.relpath(out, ROOT)}")


def read_groups(path):
    """The groups of the list in `path`, in order: [(target, group, [files])]."""
    groups = []
    current = None
    for line in open(path):
        line = line.strip()
        m = re.match(r"tarvik_unity_group\((\S+) (\S+)$", line)
        if m:
            current = (m.group(1), m.group(2), [])
            groups.append(current)
        elif line == ")":
            current = None
        elif current is not None and line and not line.startswith("#"):
            current[2].append(line)
    return groups


def unit_info(headers):
    """A function giving, for files compiled as one object, their names, the
    headers whose names their local ones would make ambiguous, the project
    headers they include and their file-scope aliases."""
    defining = header_names()
    shared = set(defining)

    def info(files, obj):
        names, risky, aliases = set(), set(), {}
        for rel in files:
            n, local, _ = source_names(os.path.join(ROOT, rel))
            names |= n
            for name in local & shared:
                risky |= defining[name]
            aliases.update(source_aliases(os.path.join(ROOT, rel)))
        if obj is not None:
            names |= object_names(obj)
        return names, risky, set(headers.get(obj, ())), aliases
    return info


def unit_objects_of(entries, build):
    """The object of every unit of a unity build, by group."""
    objects = {}
    for e in entries:
        m = re.search(r"-o (\S+)", e["command"])
        u = re.search(r"/Unity/unity_(.+)_cxx\.cxx$", e["file"])
        if m and u:
            objects[u.group(1)] = os.path.join(e.get("directory", build), m.group(1))
    return objects


def write_groups(out_path, order, by_target):
    """Writes the list; returns how many files it groups."""
    lines = ["# Generated by scripts/unity-groups.py: the source files of a target that",
             "# are compiled together as one unit. Files not listed compile on their own.",
             ""]
    grouped = 0
    for target in order:
        for group, files, *_ in by_target[target]:
            if len(files) < 2:
                continue
            lines.append(f"tarvik_unity_group({target} {group}")
            lines += [f"  {rel}" for rel in files]
            lines.append(")")
            grouped += len(files)
    with open(out_path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_path + ".tmp", out_path)
    return grouped


def merge(build):
    """Packs the grouped files of each target into fewer units of up to
    GROUP_SIZE files where their names allow: a unit whose files all fit
    into the target's other units is spread over them. A unity build has one
    object per unit, so a file defines the names its text visibly defines,
    and a name of the unit's object that no file of the unit visibly defines
    counts for every file of the unit that mentions it; a file includes every
    header its unit includes. So a file may stay apart that could join,
    never the other way round."""
    build = os.path.abspath(build)
    entries, _, home = build_setup(build)
    out_path = os.path.join(ROOT, "cmake", "unity-groups.cmake")
    groups = read_groups(out_path)
    objects = unit_objects_of(entries, build)
    headers = object_headers(build, list(objects.values()), home)
    info = unit_info(headers)
    order = []
    per_target = defaultdict(list)  # target -> [(group, files)]
    for target, group, files in groups:
        if target not in order:
            order.append(target)
        per_target[target].append((group, files))
    by_target = defaultdict(list)
    for target in order:
        if any(objects.get(group) is None or not os.path.exists(objects[group])
               for group, _ in per_target[target]):
            # Not every unit of the target was compiled in this build: left as it is.
            by_target[target] = [[group, list(files)] for group, files in per_target[target]]
            continue
        entries_of = []
        for group, files in per_target[target]:
            unit_includes = set(headers.get(objects[group], ()))
            own = {rel: info([rel], None) for rel in files}
            # The names of the unit's object that no file's text defines visibly
            # (a definition the patterns miss) count for every file that mentions them.
            unseen = object_names(objects[group]).difference(*(n for n, *_ in own.values()))
            for rel in files:
                names, risky, _, aliases = own[rel]
                text = open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace").read()
                names = names | (unseen & set(re.findall(r"[A-Za-z_]\w*", text)))
                entries_of.append((rel, names, risky, unit_includes, aliases))
        info_of = {e[0]: e for e in entries_of}

        def summary(files):
            g = [None, list(files), set(), set(), set(), {}]
            for rel in files:
                _, names, risky, includes, aliases = info_of[rel]
                g[2] |= names
                g[3] |= risky
                g[4] |= includes
                g[5].update(aliases)
            return g

        def fits(rel, g):
            _, names, risky, includes, aliases = info_of[rel]
            return (len(g[1]) < GROUP_SIZE and not clashes(names, aliases, g[2], g[5])
                    and not risky & g[4] and not g[3] & includes)

        units = []
        for group, files in per_target[target]:
            g = summary(files)
            g[0] = group
            units.append(g)
        # The smallest unit first: it goes when every one of its files fits
        # into another unit; the others are tried on copies, so a unit that
        # cannot go wholly stays as it was.
        changed = True
        while changed:
            changed = False
            for g in sorted(units, key=lambda u: len(u[1])):
                others = [[o[0], list(o[1]), set(o[2]), set(o[3]), set(o[4]), dict(o[5])]
                          for o in units if o is not g]
                for rel in g[1]:
                    home_unit = next((o for o in others if fits(rel, o)), None)
                    if home_unit is None:
                        break
                    _, names, risky, includes, aliases = info_of[rel]
                    home_unit[1].append(rel)
                    home_unit[2] |= names
                    home_unit[3] |= risky
                    home_unit[4] |= includes
                    home_unit[5].update(aliases)
                else:
                    units = others
                    changed = True
                    break
        by_target[target] = units
    write_groups(out_path, order, by_target)
    after = sum(len(v) for v in by_target.values())
    print(f"unity-groups: {len(groups)} units packed into {after}; written {os.path.relpath(out_path, ROOT)}")


def add(build):
    """Adds the files a unity build compiled on their own to the groups."""
    build = os.path.abspath(build)
    entries, alone_list, home = build_setup(build)
    out_path = os.path.join(ROOT, "cmake", "unity-groups.cmake")
    groups = read_groups(out_path)
    listed = {f for _, _, files in groups for f in files}
    grouped_before = sum(len(files) for _, _, files in groups if len(files) >= 2)

    singles = defaultdict(list)  # target -> [(file, object)]
    unit_objects = unit_objects_of(entries, build)  # group -> object
    for e in entries:
        m = re.search(r"-o (\S+)", e["command"])
        t = m and re.search(r"CMakeFiles/([^/]+)\.dir/", m.group(1))
        if not t or re.search(r"/Unity/unity_(.+)_cxx\.cxx$", e["file"]):
            continue
        obj = os.path.join(e.get("directory", build), m.group(1))
        src = os.path.realpath(e["file"])
        if not src.endswith(".cpp") or not src.startswith(home + os.sep):
            continue
        rel = os.path.relpath(src, home)
        if rel not in listed:
            singles[t.group(1)].append((rel, obj))

    headers = object_headers(build, [o for v in singles.values() for _, o in v] + list(unit_objects.values()),
                             home)
    info = unit_info(headers)

    by_target = defaultdict(list)  # target -> [[group, files, names, risky, includes, aliases]]
    for target, group, files in groups:
        obj = unit_objects.get(group)
        names, risky, includes, aliases = info(files, obj) if obj else (None, None, None, None)
        by_target[target].append([group, files, names, risky, includes, aliases])

    for target in sorted(singles):
        if target in SKIP_TARGETS:
            continue
        candidates = by_target[target]
        numbers = [int(g[0].rsplit("_", 1)[1]) for g in candidates if g[0].rsplit("_", 1)[1].isdigit()]
        next_number = max(numbers, default=-1) + 1
        for rel, obj in sorted(singles[target]):
            _, _, alone = source_names(os.path.join(ROOT, rel))
            if alone or rel in alone_list or rel.endswith("main.cpp"):
                continue
            names, risky, includes, aliases = info([rel], obj)
            # A local name the file's own headers define too stays with them.
            if risky & includes:
                continue
            for g in candidates:
                if g[2] is None or len(g[1]) >= GROUP_SIZE:
                    continue
                if clashes(names, aliases, g[2], g[5]) or risky & g[4] or g[3] & includes:
                    continue
                g[1].append(rel)
                g[2] |= names
                g[3] |= risky
                g[4] |= includes
                g[5].update(aliases)
                break
            else:
                candidates.append([f"{target}_{next_number}", [rel], set(names), set(risky), set(includes),
                                   dict(aliases)])
                next_number += 1
    order = []
    for target, _, _ in groups:
        if target not in order:
            order.append(target)
    order += sorted(t for t in by_target if t not in order)
    grouped = write_groups(out_path, order, by_target)
    added = grouped - grouped_before
    print(f"unity-groups: {added} more files in groups ({grouped} in all); written {os.path.relpath(out_path, ROOT)}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("--add", "--merge"):
        (add if sys.argv[1] == "--add" else merge)(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build"))
    else:
        main()
