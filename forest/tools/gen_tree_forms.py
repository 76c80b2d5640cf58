#!/usr/bin/env python3
"""Writes the built-in tree-form sets as constant C++ data.

Usage: gen_tree_forms.py <sets-0-1-2.md> <sets-3-4.md> <output.cpp> [<default-set.csv>]

The two markdown files describe the tree-form sets: the first the sets
"default", "east" and "west", the second the sets "on" and "bc". Rows that the descriptions give in full are
copied; the rows they only describe by rules, ranges and equalities are made
here from a fixed seed, so every run writes the same file. The optional CSV is
a plain transcription of the "default" set's three tables, which the tests
compare the compiled records against.
"""

import random
import re
import sys
from decimal import Decimal, ROUND_HALF_UP
from pathlib import Path

SEED = 20240517

FIELDS = ["code", "variantKey", "variantSubKey", "formClass", "branchCount", "whorlCount",
          "auxFloat1", "auxInt", "profileRadius1", "profileHeight1", "profileRadius2",
          "profileHeight2", "branchAngleBase", "branchAngleTop", "stemColor", "branchColor",
          "foliageColor", "fourthColor", "auxFloat2", "auxFloat3", "auxFloat4", "auxFloat5"]
FLOATS = {"auxFloat1", "profileRadius1", "profileHeight1", "profileRadius2", "profileHeight2",
          "branchAngleBase", "branchAngleTop", "auxFloat2", "auxFloat3", "auxFloat4", "auxFloat5"}
# Names the second description uses for the same columns.
ALIASES = {"classCode": "variantKey", "subclassCode": "variantSubKey", "formKind": "formClass",
           "shapeFactor": "auxFloat1", "shapeNumber": "auxInt", "extraColor": "fourthColor"}
COLOURS = ["stemColor", "branchColor", "foliageColor", "fourthColor"]
OBJECTS = ["CAR", "CRANEBOOM", "CRANETOWER", "CUBE", "MARKER", "RANGEPOLE", "ROCK",
           "TETRAHEDRON", "TRUCK"]
SNAGS = ["SNAG2", "SNAG3", "SNAG4", "SNAG5"]


def D(x):
    return Decimal(str(x))


def value(field, text):
    text = text.strip().strip('"')
    if field == "code":
        return text
    return D(text) if field in FLOATS else int(text)


def part(text, title):
    m = re.search(r"^# Part [0-9.]+: %s\n.*?(?=^# )" % re.escape(title), text, re.S | re.M)
    if not m:
        sys.exit("missing section %s" % title)
    return m.group(0)


def tables(section):
    out, cur = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            cur.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif cur:
            header = [c.strip("`") for c in cur[0]]
            out.append((header, [r for r in cur[2:]]))
            cur = []
    return out


def table_starting(section, *head):
    for header, rows in tables(section):
        if tuple(header[:len(head)]) == head:
            return header, rows
    sys.exit("missing table %r" % (head,))


def record_from(header, row, base=None):
    rec = dict(base or {})
    for name, cell in zip(header, row):
        name = ALIASES.get(name, name)
        if name in FIELDS:
            rec[name] = value(name, cell)
    return rec


def names_in(text):
    return [c.strip().strip('"') for c in text.split(",") if c.strip()]


def code_list(section):
    line = next(l for l in section.splitlines() if l.startswith("Codes in table order"))
    body = line.split(": ", 1)[1].rstrip(".")
    out = []
    for item in body.split(", "):
        m = re.match(r'"?([^"(]+?)"? \((\d+) rows?\)$', item.strip())
        if m:
            out.append((m.group(1), int(m.group(2))))
        else:
            out.append((item.strip().strip('"'), 6))
    return out


def equal_sets(section):
    m = re.search(r"in every field but `code`: (.*?); and the two-row forms SNAG3, SNAG4", section, re.S)
    sets = [names_in(s) for s in m.group(1).split(";")]
    sets.append(["SNAG3", "SNAG4"])
    return sets


def classes_of(codes, sets):
    cls = {c: c for c in codes}
    for s in sets:
        for c in s:
            cls[c] = s[0]
    return cls


def row(base, **changes):
    r = dict(base)
    r.update(changes)
    return r


def colours(r, a, b, c, d):
    return row(r, stemColor=a, branchColor=b, foliageColor=c, fourthColor=d)


def half_up(x):
    return int(Decimal(x).quantize(Decimal(1), rounding=ROUND_HALF_UP))


def cents(rng, lo, hi, step="0.01"):
    s = D(step)
    n = int((D(lo) - D(0)) / s), int((D(hi) - D(0)) / s)
    return (rng.randint(min(n), max(n)) * s).normalize() + 0


def pick_subset(rng, items, target):
    """Keys of items (key, weight) whose weights sum to target."""
    order = list(items)
    rng.shuffle(order)
    reach = {0: []}
    for key, w in order:
        for s, chosen in list(reach.items()):
            if s + w <= target and s + w not in reach:
                reach[s + w] = chosen + [key]
    if target not in reach:
        sys.exit("no subset of weight %d" % target)
    return reach[target]


def group_key(rows):
    return tuple(tuple(r[f] for f in FIELDS[1:]) for r in rows)


# --------------------------------------------------------------------- default

def default_set(first_md):
    sec = part(first_md, "Default tree-form set")
    recs = {}
    for header, rows in tables(sec):
        if header[0] != "#":
            continue
        for r in rows:
            idx = int(r[0])
            recs[idx] = record_from(header[1:], r[1:], recs.get(idx))
    out = [recs[i] for i in range(len(recs))]
    assert len(out) == 77 and all(len(r) == 22 for r in out)
    return out


# ------------------------------------------------------------------------ east

def named_pairs(header, rows, repeats=None):
    out = {}
    for r in rows:
        rec = record_from(header, r)
        rec.update(variantKey=99, variantSubKey=99)
        if rec["code"] == "@flame.eob":
            out[rec["code"]] = [rec]
        else:
            pair = [row(rec, variantKey=95, fourthColor=1), rec]
            out[rec["code"]] = pair * (repeats or {}).get(rec["code"], 1)
    return out


def east_rows(r99):
    fc0 = r99["formClass"] == 0
    out = []
    r94 = row(r99, variantKey=94, branchCount=0)
    r94 = colours(r94, *[r99["stemColor"]] * 4)
    if fc0:
        r94.update(formClass=1, whorlCount=20, auxInt=81)
    out.append(r94)
    out.append(row(r99, variantKey=95, fourthColor=1))
    out.append(colours(row(r94, variantKey=96), 16, 16, 16, 16))
    if fc0:
        out.append(colours(row(r99, variantKey=97, branchCount=r99["branchCount"] * 4 // 10), 16, 9, 16, 16))
    else:
        out.append(colours(row(r99, variantKey=97, branchCount=0,
                               whorlCount=half_up(D(r99["whorlCount"]) * D("0.8"))), 16, 16, 16, 16))
    out.append(row(r99, variantKey=98, branchCount=r99["branchCount"] // 2, foliageColor=1, fourthColor=0))
    out.append(r99)
    return out


def east_values(rng, fc, code):
    r = {"variantKey": 99, "variantSubKey": 99, "formClass": fc}
    if rng.random() < 0.6:
        r.update(auxFloat2=D(120), auxFloat4=D(rng.randint(11, 55)), auxFloat5=D(0))
    else:
        r.update(auxFloat2=D(20), auxFloat4=D(rng.randint(2, 6)), auxFloat5=D(1))
    if fc == 0:
        whorl = {"AW": 0, "NS": 0, "PI": 0, "RS": 0, "TA": 0, "WC": 0, "WP": 9}.get(code, 20)
        r.update(branchCount=rng.choice([120, 120, 100, 140, 160, 180, 200, 220, 240, 260]),
                 whorlCount=whorl, auxFloat1=D(0),
                 auxInt=rng.choice([47, 56, 47, 56, 16, 46, 49, 55]),
                 profileRadius1=D(1), profileHeight1=D(rng.choice(["0.15", "0.15", "0.01", "0.1", "0.3"])),
                 profileRadius2=cents(rng, "0.2", "0.74"), profileHeight2=cents(rng, "0.62", "0.96"),
                 branchAngleBase=cents(rng, "-6.15", "2.65", "0.05"),
                 branchAngleTop=cents(rng, "3.85", "5.85", "0.05"),
                 stemColor=rng.randint(2, 19), branchColor=rng.randint(2, 16),
                 foliageColor=rng.choice([6, 6, 6, 5, 7, 18, 12, 14]),
                 fourthColor=rng.choice([18, 18, 3, 5, 7, 11, 15]),
                 auxFloat3=cents(rng, "0.6", "1", "0.05"))
    else:
        r.update(branchCount=rng.choice([160, 160, 100, 120, 140, 180, 200, 220]),
                 whorlCount=rng.choice([13, 17, 6, 8, 10, 12, 15, 20]),
                 auxFloat1=cents(rng, "-0.2", "0.17"), auxInt=rng.choice([53] * 18 + [47, 70]),
                 profileRadius1=cents(rng, "0.2", "1"),
                 profileHeight1=D(rng.choice(["0.01"] * 20 + ["0.21"])),
                 profileRadius2=D(1) if rng.random() < 0.78 else cents(rng, "0.46", "0.99"),
                 profileHeight2=D(1) if rng.random() < 0.94 else cents(rng, "0.8", "0.99"),
                 branchAngleBase=cents(rng, "-23.95", "64.05", "0.05"),
                 branchAngleTop=cents(rng, "16.4", "75", "0.05"),
                 stemColor=rng.randint(1, 19), branchColor=rng.randint(2, 17),
                 foliageColor=rng.choice([7, 7, 7, 5, 6, 18]),
                 fourthColor=rng.choice([11, 11, 2, 4, 9, 15, 18]),
                 auxFloat3=cents(rng, "0.5", "0.9", "0.05"))
    return r


def east_set(first_md, rng):
    sec = part(first_md, "East tree-form set")
    codes = code_list(sec)
    named = named_pairs(*table_starting(sec, "code", "Positions"), repeats={"RANGEPOLE": 4})
    header, rows = table_starting(sec, "Position", "code", "variantKey")
    full = {}
    for r in rows:
        rec = record_from(header, r)
        rec["variantSubKey"] = 99
        full.setdefault(rec["code"], []).append(rec)
    fc0 = set(names_in(re.search(r"it is 0 in 33 groups \(([^)]*)\)", sec).group(1)))
    groups = [c for c, n in codes if n == 6 and c not in named]
    cls = classes_of(groups + list(named), equal_sets(sec))
    members = {}
    for c in groups:
        members.setdefault(cls[c], []).append(c)

    # The rules must give back the groups shown in full.
    for c in ("--", "JP"):
        assert group_key(east_rows(full[c][-1])) == group_key(full[c]), c
    fixed = {cls["--"]: full["--"][-1], cls["JP"]: full["JP"][-1], "RL": full["SE"][-1]}

    fc_of = {k: 0 for k in members if members[k][0] in fc0}
    for k, r in fixed.items():
        fc_of[k] = r["formClass"]
    free = [(k, len(members[k])) for k in members if k not in fc_of]
    need = {1: 30, 3: 29}
    for k, r in fixed.items():
        if r["formClass"] in need:
            need[r["formClass"]] -= len(members[k])
    for fc in (1, 3):
        for k in pick_subset(rng, free, need[fc]):
            fc_of[k] = fc
        free = [(k, w) for k, w in free if k not in fc_of]
    for k, _ in free:
        fc_of[k] = 2

    seen = set()
    values = {}
    for k in sorted(members, key=lambda k: groups.index(members[k][0])):
        if k in fixed:
            r99 = fixed[k]
        else:
            while True:
                r99 = east_values(rng, fc_of[k], members[k][0])
                if group_key([r99]) not in seen:
                    break
        seen.add(group_key([r99]))
        values[k] = r99

    out = []
    for c, n in codes:
        if c in named:
            rows_ = named[c]
        elif c == "SE":
            rows_ = full["SE"]
        else:
            rows_ = east_rows(values[cls[c]])
        out.extend(row(r, code=c) for r in rows_)
    assert len(out) == 1077, len(out)
    return out


# ------------------------------------------------------------------------ west

def west_rows(c, r99, own98, nine, colA, half98=None):
    """Rows of a tree group from its 99 row and its own values."""
    fc = r99["formClass"]
    out = []
    if nine:
        for vk, o in zip((90, 91, 92), nine):
            out.append(row(r99, variantKey=vk, formClass=0, **o))
    if colA:
        r98 = row(r99, variantKey=98, **own98)
        r94 = colours(row(r99, variantKey=94, branchCount=0), *[r99["stemColor"]] * 4)
        r97 = colours(row(r99, variantKey=97, branchCount=0,
                          whorlCount=half_up(D(r99["whorlCount"]) * D("0.8"))), 16, 16, 16, 16)
    else:
        r98 = row(r99, variantKey=98, **own98)
        r94 = colours(row(r99, variantKey=94, formClass=max(1, fc), branchCount=0, whorlCount=20,
                          auxInt=81), *[r98["stemColor"]] * 4)
        r97 = colours(row(r98, variantKey=97, branchCount=r98["branchCount"] * 8 // 10), 16, 9, 16, 16)
        assert r98["branchCount"] * 8 % 10 == 0
    r96 = colours(row(r94, variantKey=96), 16, 16, 16, 16)
    out += [r94, row(r99, variantKey=95, fourthColor=1), r96, r97, r98, r99]
    return out


def west_set(first_md, rng):
    sec = part(first_md, "West tree-form set")
    codes = code_list(sec)
    named = named_pairs(*table_starting(sec, "code", "Positions"))
    header, rows = table_starting(sec, "Position", "code", "variantKey", "variantSubKey")
    r6 = {}
    for r in rows:
        rec = record_from(header, r)
        r6.setdefault(rec["code"], []).append(rec)
    header, rows = table_starting(sec, "Position", "code", "variantKey", "formClass")
    full = {}
    for r in rows:
        rec = record_from(header, r)
        rec["variantSubKey"] = 99
        full.setdefault(rec["code"], []).append(rec)
    m = re.search(r"is 1 in 83 groups: (.*?)\. It is 2 in 9 groups: (.*?)\. It is 0", sec)
    fc1, fc2 = set(names_in(m.group(1))), set(names_in(m.group(2)))
    half = set(names_in(re.search(r"half of it in 15 \(([^)]*)\)", sec).group(1)))
    aux20 = set(names_in(re.search(r"27 groups: ([^)]*)\)", sec).group(1)))
    whorl0 = set(names_in(re.search(r"99 rows of 20 groups \(([^)]*)\)", sec).group(1)))
    nine_codes = {c for c, n in codes if n == 9}
    trees = [c for c, n in codes if c not in named and c not in r6]
    cls = classes_of(trees + list(named), equal_sets(sec))
    members = {}
    for c in trees:
        members.setdefault(cls[c], []).append(c)
    fc_of = lambda c: 1 if c in fc1 else 2 if c in fc2 else 0
    colA = lambda c: fc_of(c) in (1, 2) and c not in ("BF", "MB", "MC")

    # The rules must give back the groups shown in full.
    for c, rows_ in full.items():
        r99 = rows_[-1]
        by = {r["variantKey"]: r for r in rows_}
        own = {f: by[98][f] for f in ("branchCount", "whorlCount", "auxInt") + tuple(COLOURS)}
        nine = [{f: by[k][f] for f in FIELDS[4:] if by[k][f] != r99[f]} for k in (90, 91, 92)] \
            if c in nine_codes else None
        assert group_key(west_rows(c, r99, own, nine, colA(c))) == group_key(rows_), c

    seen = set(group_key(v) for v in full.values())
    made = {}

    def make(code):
        fc = fc_of(code)
        r = {"variantKey": 99, "variantSubKey": 99, "formClass": fc}
        if code in aux20:
            r.update(auxFloat2=D(20), auxFloat5=D(1))
        else:
            r.update(auxFloat2=D(120), auxFloat5=D(0))
        whorl_max = 50 if fc == 0 else 20
        if code in ("BF", "MB", "MC", "OT"):
            # One set of values serves both columns: it lies where the ranges meet.
            r.update(branchCount=rng.choice(range(70, 331, 10)), whorlCount=rng.randint(1, 20),
                     auxFloat1=D(0), auxInt=rng.randint(17, 70), profileRadius1=cents(rng, "0.45", "1"),
                     profileHeight1=cents(rng, "0.01", "0.25"), profileRadius2=cents(rng, "0.2", "1"),
                     profileHeight2=D("0.8"), branchAngleBase=D("3.85"),
                     branchAngleTop=cents(rng, "-6.8", "15", "0.05"), stemColor=rng.randint(2, 17),
                     branchColor=rng.randint(1, 19), foliageColor=rng.choice([4, 6, 7, 11, 18]),
                     fourthColor=rng.randint(3, 18), auxFloat3=cents(rng, "0.4", "0.85", "0.05"),
                     auxFloat4=D(rng.randint(12, 47)))
        elif fc == 0:
            r.update(branchCount=rng.choice([100, 100, 100] + list(range(30, 481, 10))),
                     whorlCount=rng.choice([14, 14] + list(range(1, whorl_max + 1))),
                     auxFloat1=D(0), auxInt=rng.choice([48, 48, 23] + list(range(11, 78))),
                     profileRadius1=D(1) if rng.random() < 0.5 else cents(rng, "0.45", "0.99"),
                     profileHeight1=D("0.01") if rng.random() < 0.5 else cents(rng, "0.01", "0.25"),
                     profileRadius2=cents(rng, "0.05", "1"), profileHeight2=cents(rng, "0.43", "0.92"),
                     branchAngleBase=D("0.05") if rng.random() < 0.3 else cents(rng, "-5.95", "3.85", "0.05"),
                     branchAngleTop=cents(rng, "-6.8", "15", "0.05"),
                     stemColor=rng.choice([13, 13] + list(range(2, 18))),
                     branchColor=rng.randint(1, 19), foliageColor=rng.randint(0, 18),
                     fourthColor=rng.randint(0, 18), auxFloat3=cents(rng, "0.4", "0.9", "0.05"),
                     auxFloat4=D(rng.randint(2, 47)))
            if code == "C":
                r["branchCount"] = 480
        else:
            r.update(branchCount=rng.choice([150, 150, 250] + list(range(70, 331, 10))),
                     whorlCount=rng.choice([8, 7] + list(range(1, whorl_max + 1))),
                     auxFloat1=cents(rng, "-0.1", "0.6"), auxInt=rng.choice([49, 50, 53] + list(range(17, 71))),
                     profileRadius1=cents(rng, "0.25", "1"), profileHeight1=cents(rng, "0.01", "0.44"),
                     profileRadius2=D(1) if rng.random() < 0.7 else cents(rng, "0.2", "0.99"),
                     profileHeight2=D(1), branchAngleBase=cents(rng, "3.85", "90", "0.05"),
                     branchAngleTop=cents(rng, "-15", "54.4", "0.05"),
                     stemColor=rng.randint(2, 19), branchColor=rng.randint(0, 19),
                     foliageColor=rng.choice([7, 7, 4, 6, 11, 18]), fourthColor=rng.randint(3, 18),
                     auxFloat3=cents(rng, "0.4", "0.85", "0.05"), auxFloat4=D(rng.randint(12, 47)))
        if code in whorl0:
            r["whorlCount"] = 0
        if code in aux20 and code not in ("BE", "SU", "WI"):
            r.update(profileRadius1=D("0.53"), profileHeight1=D("0.01"), profileRadius2=D("0.28"),
                     profileHeight2=D("0.75"), branchAngleBase=D("0.05"), branchAngleTop=D(15),
                     auxFloat3=D("0.75"), auxFloat4=D(14 if code in nine_codes else 10))
        if code == "AZ":
            r["auxInt"] = 48
        if code == "LM":
            r["profileRadius1"] = D("0.88")
        if code in ("CL", "GC"):
            r["branchCount"] = 330
        if code in ("CS", "YC"):
            r["branchCount"] = 100
        if code in half and r["branchCount"] % 20:
            r["branchCount"] += 10
        if r["profileHeight1"] >= r["profileHeight2"]:
            r["profileHeight1"] = D("0.01")

        if colA(code):
            bc = r["branchCount"]
            own = {"branchCount": bc // 2 if code in half else 240 if code in ("CL", "GC") else bc,
                   "foliageColor": rng.randint(1, 18), "fourthColor": rng.randint(1, 18)}
        else:
            bc98 = r["branchCount"] if rng.random() < 0.55 else \
                rng.choice(range(max(10, r["branchCount"] // 2 // 10 * 10), r["branchCount"] + 1, 10))
            own = {"branchCount": bc98,
                   "whorlCount": r["whorlCount"] if rng.random() < 0.7 else rng.randint(0, 50 if fc == 0 else 20),
                   "auxInt": r["auxInt"] if rng.random() < 0.7 else rng.randint(11, 77),
                   "stemColor": r["stemColor"] if rng.random() < 0.9 else rng.randint(2, 17),
                   "branchColor": rng.randint(1, 19), "foliageColor": rng.randint(0, 18),
                   "fourthColor": rng.randint(0, 18)}
            if code in ("CS", "YC"):
                own["branchCount"] = 190
            if code == "LM":
                own["stemColor"] = 16
        nine = None
        if code in nine_codes:
            bcs = sorted(rng.choice(range(10, r["branchCount"] + 1, 5)) for _ in range(3))[::-1]
            wcs = sorted(rng.randint(0, max(1, r["whorlCount"])) for _ in range(3))[::-1]
            same_aux = rng.random() < 0.86
            nine = [{"branchCount": b, "whorlCount": w,
                     "auxInt": r["auxInt"] if same_aux else rng.randint(11, 77),
                     "stemColor": rng.randint(1, 17), "branchColor": rng.randint(0, 19),
                     "foliageColor": rng.randint(0, 18), "fourthColor": rng.randint(0, 18)}
                    for b, w in zip(bcs, wcs)]
            if code == "LM":
                nine[0]["stemColor"] = 8
                for o in nine:
                    o["profileRadius1"] = D(1)
        rows_ = west_rows(code, r, own, nine, colA(code))
        by = {x["variantKey"]: x for x in rows_}
        if code == "AZ":
            by[94]["auxInt"] = by[96]["auxInt"] = 48
        if code == "RF":
            by[94]["whorlCount"] = by[96]["whorlCount"] = 10
        if code in ("CS", "YC"):
            by[94].update(stemColor=8, branchColor=8, foliageColor=7, fourthColor=7)
        if code == "LM":
            by[94].update(stemColor=8, branchColor=8, foliageColor=8, fourthColor=8)
        return rows_

    for k in members:
        code = members[k][0]
        if any(c in full for c in members[k]):
            src = next(c for c in members[k] if c in full)
            made[k] = full[src]
            continue
        if code in ("GP", "KP", "MP", "OT"):
            continue
        while True:
            rows_ = make(code)
            if group_key(rows_) not in seen:
                break
        seen.add(group_key(rows_))
        made[k] = rows_
    # Near repeats: the same group with other colours in its first three rows,
    # and the class 0 twin of BF, MB and MC.
    for code in ("GP", "KP", "MP"):
        while True:
            rows_ = [dict(r) for r in made[cls["CP"]]]
            for r in rows_[:3]:
                r.update(stemColor=rng.randint(1, 17), branchColor=rng.randint(0, 19),
                         foliageColor=rng.randint(0, 18), fourthColor=rng.randint(0, 18))
            if group_key(rows_) not in seen:
                break
        seen.add(group_key(rows_))
        made[code] = rows_
    made["OT"] = [row(r, formClass=0) if r["variantKey"] in (95, 97, 98, 99) else dict(r)
                  for r in made[cls["BF"]]]

    out = []
    for c, n in codes:
        if c in named:
            rows_ = named[c]
        elif c in r6:
            rows_ = r6[c]
        else:
            rows_ = made[cls[c]]
        assert len(rows_) == n, (c, n, len(rows_))
        out.extend(row(r, code=c) for r in rows_)
    assert len(out) == 1240, len(out)
    return out


# -------------------------------------------------------------------------- on

def on_set(second_md, default, east, rng):
    sec = part(second_md, "Tree-form set on")
    line = next(l for l in sec.splitlines() if l.startswith("*Codes in table order,*"))
    runs = [(c, int(p)) for c, p in re.findall(r'"([^"]+)" (\d+)', line)]
    famB = set(names_in(re.search(r"In 18 codes \((.*?); family B\)", sec).group(1)))
    same = re.search(r"same records: (.*?) have identical runs", sec).group(1)
    sets = [re.findall(r'"([^"]+)"', s) for s in same.split(";")]
    header, rows = table_starting(sec, "Field", "0")
    shown = {}
    for col in range(1, len(header)):
        rec = {}
        for r in rows:
            f = ALIASES.get(r[0].strip("`"), r[0].strip("`"))
            if f == "extraValues":
                for name, v in zip(("auxFloat2", "auxFloat3", "auxFloat4", "auxFloat5"), r[col].split(",")):
                    rec[name] = D(v.strip())
            else:
                rec[f] = value(f, r[col])
        shown[int(header[col])] = rec

    objects = objects_and_snags(default, east)
    species = [c for c, _ in runs if c not in objects and c not in ("--", "@flame.eob")]
    assert len(species) == 71
    cls = classes_of(species, [s for s in sets if "SNAG3" not in s])
    members = {}
    for c in species:
        members.setdefault(cls[c], []).append(c)

    # Form kinds of family A: DEFAULT and its twins 3, CW and OC 2, PL 3, AB 1.
    kind = {cls["DEFAULT"]: 3, "CW": 2, "OC": 2, "PL": 3, "AB": 1}
    free = [(k, len(m)) for k, m in members.items() if m[0] not in famB and k not in kind]
    need = {1: 10 - 1, 3: 14 - 3 - 1}
    for fk in (1, 3):
        for k in pick_subset(rng, free, need[fk]):
            kind[k] = fk
        free = [(k, w) for k, w in free if k not in kind]
    for k, _ in free:
        kind[k] = 2
    own93 = set(pick_subset(rng, [(k, len(m)) for k, m in members.items()], 37))

    def ref(code, fk):
        b = code in famB
        r = {"variantKey": 95, "variantSubKey": 99, "formClass": 0 if b else fk,
             "branchCount": rng.choice(range(40, 261, 10)), "whorlCount": rng.randint(1, 20),
             "auxFloat1": D(0) if b else rng.choice([D(0)] + [cents(rng, "-0.19", "0.24")] * 3),
             "auxInt": rng.choice([16, 46, 47, 49, 50, 56]) if b else (47 if code == "GB" else 53),
             "profileRadius1": D(1) if rng.random() < 0.5 else cents(rng, "0.2", "0.99"),
             "profileHeight1": D(rng.choice(["0.01"] * 6 + ["0.1", "0.15", "0.3"])),
             "profileRadius2": D(1) if rng.random() < 0.6 else cents(rng, "0.2", "0.99"),
             "profileHeight2": D(1) if rng.random() < 0.7 else cents(rng, "0.62", "0.99"),
             "branchAngleBase": cents(rng, "-6.9", "3", "0.05") if b else cents(rng, "10", "62.45", "0.05"),
             "branchAngleTop": cents(rng, "0", "6", "0.05") if b else rng.choice([D("54.4"), cents(rng, "15", "75", "0.05")]),
             "stemColor": rng.choice([2, 3, 8, 9, 10, 13, 14, 15, 16, 19]),
             "branchColor": rng.randint(2, 19), "foliageColor": rng.choice([4, 5, 6, 7, 11, 18]),
             "fourthColor": 1, "auxFloat2": D(rng.choice(range(20, 201, 10))),
             "auxFloat3": cents(rng, "0.4", "1", "0.05"), "auxFloat4": D(rng.randint(2, 34)),
             "auxFloat5": D(rng.randint(0, 2))}
        return r, rng.randint(2, 18)

    refs = {}
    d94 = shown[0]
    refs[cls["DEFAULT"]] = (row(d94, variantKey=95, branchCount=140, branchColor=10, foliageColor=18,
                                fourthColor=1, auxFloat2=D(38)), 11)
    refs["AB"] = (row(shown[13], variantKey=95, fourthColor=1), shown[13]["fourthColor"])
    refs[cls["PW"]] = (row(shown[529], variantKey=95, fourthColor=1), shown[529]["fourthColor"])
    for k, m in members.items():
        if k not in refs:
            refs[k] = ref(m[0], kind.get(k, 0))
    r = refs["BE"][0]
    r.update(branchCount=180, auxFloat1=D(0), profileHeight2=D(1), branchAngleBase=D("16.45"))
    r = refs["MH"][0]
    r.update(branchCount=180, auxInt=53, profileRadius2=D(1), branchAngleBase=D("42.05"),
             branchAngleTop=D("54.4"), branchColor=16)
    r = refs[cls["JP"]][0]
    r.update(foliageColor=6, auxFloat3=D("0.65"), auxFloat4=D(12), branchAngleBase=D("2.65"))
    refs["RN"][0]["branchColor"] = 10

    def seven(code, k):
        r95, x99 = refs[k]
        b = code in famB
        e0 = r95["auxFloat2"] * D("0.8")
        kindB = {"formClass": 1, "auxInt": 81} if b else {}
        w = 20 if b else r95["whorlCount"]
        own = (D(rng.randint(198, 480)) / 10) if k in own93 else e0
        out = [colours(row(r95, variantKey=93, branchCount=0, whorlCount=0, auxFloat2=own, **kindB),
                       *[r95["stemColor"]] * 4),
               colours(row(r95, variantKey=94, branchCount=0, whorlCount=w, auxFloat2=e0, **kindB),
                       *[r95["stemColor"]] * 4),
               r95,
               colours(row(r95, variantKey=96, branchCount=0, whorlCount=w, auxFloat2=e0, **kindB),
                       16, 16, 16, 16)]
        if b:
            out.append(colours(row(r95, variantKey=97, branchCount=r95["branchCount"] * 4 // 10,
                                   branchAngleBase=D(-5), branchAngleTop=D(-1)), 16, 9, 16, 16))
        else:
            out.append(colours(row(r95, variantKey=97, branchCount=0,
                                   whorlCount=half_up(D(r95["whorlCount"]) * D("0.8"))), 16, 16, 16, 16))
        out.append(row(r95, variantKey=98, branchCount=r95["branchCount"] // 2, foliageColor=1, fourthColor=0))
        out.append(row(r95, variantKey=99, fourthColor=x99))
        by = {r["variantKey"]: r for r in out}
        if code == "BE":
            by[99].update(branchCount=269, auxFloat1=D("0.24"), profileHeight2=D("0.85"),
                          branchAngleBase=D("14.85"))
        if code == "MH":
            by[99].update(branchCount=769, auxInt=46, profileRadius2=D("0.96"),
                          branchAngleBase=D("-6.92"), branchAngleTop=D(75), branchColor=10)
        if code in ("JP", "PJ"):
            by[99].update(foliageColor=18, auxFloat3=D("0.61"), auxFloat4=D(17))
            by[93]["branchAngleBase"] = D("1.25")
        if code == "RN":
            by[99]["branchColor"] = 2
        if code == "DF":
            by[93]["whorlCount"] = 1
        return out

    made = {k: seven(m[0], k) for k, m in members.items()}
    out = []
    for c, start in runs:
        assert len(out) == start, (c, start, len(out))
        if c == "--":
            rows_ = made[cls["DEFAULT"]][1:]
        elif c in objects:
            rows_ = objects[c]
        elif c == "@flame.eob":
            rows_ = [default[0]]
        else:
            rows_ = made[cls[c]]
        out.extend(row(r, code=c) for r in rows_)
    assert len(out) == 530
    for pos, rec in shown.items():
        assert all(out[pos][f] == rec[f] for f in rec), pos
    return out


def objects_and_snags(default, east):
    """95/99 pairs of the object and snag forms shared by "on" and "bc"."""
    out = {}
    for r in east:
        if r["code"] in OBJECTS and r["code"] not in out:
            out[r["code"]] = [r]
        elif r["code"] in OBJECTS and len(out[r["code"]]) == 1:
            out[r["code"]].append(r)
    for r in default:
        if r["code"] in SNAGS:
            out[r["code"]] = [row(r, variantKey=95, fourthColor=1), row(r, variantKey=99)]
    return out


# -------------------------------------------------------------------------- bc

def bc_set(second_md, default, east, rng):
    sec = part(second_md, "Tree-form set bc")
    line = next(l for l in sec.splitlines() if l.startswith('"--" 0 ('))
    runs = re.findall(r'"([^"]+)" (\d+) \(([^)]*)\)', line)
    header, rows = table_starting(sec, "Position", "code", "classCode")
    shown = {}
    for r in rows:
        rec = {"variantSubKey": 99}
        for name, cell in zip(header, r):
            parts = [p.strip() for p in cell.split(",")]
            if name == "Position":
                pos = int(cell)
            elif name.startswith("profileRadius1"):
                rec.update(zip(("profileRadius1", "profileHeight1", "profileRadius2", "profileHeight2"), map(D, parts)))
            elif name.startswith("branchAngleBase"):
                rec.update(zip(("branchAngleBase", "branchAngleTop"), map(D, parts)))
            elif name.startswith("stemColor"):
                rec.update(zip(COLOURS, map(int, parts)))
            elif name == "extraValues":
                rec.update(zip(("auxFloat2", "auxFloat3", "auxFloat4", "auxFloat5"), map(D, parts)))
            else:
                f = ALIASES.get(name, name)
                rec[f] = value(f, cell)
        shown[pos] = rec
    objects = objects_and_snags(default, east)
    kind1 = {"AC", "AT", "EP", "OH"}
    twins = {"OH": "EP", "OC": "FD"}
    by_code = {}
    for pos, rec in shown.items():
        by_code.setdefault(rec["code"], {})[rec["variantKey"]] = rec

    def ref99(code):
        if code in by_code and 99 in by_code[code]:
            return dict(by_code[code][99]), None
        k1 = code in kind1
        r = {"variantKey": 99, "variantSubKey": 99, "formClass": 1 if k1 else 0,
             "branchCount": rng.choice(range(60, 481, 10)), "whorlCount": rng.randint(1, 50 if not k1 else 20),
             "auxFloat1": D(rng.choice(["0.24", "0.3", "0.48"])) if k1 else D(0),
             "auxInt": rng.randint(17, 77), "profileRadius1": D(rng.choice(["0.96", "1"])),
             "profileHeight1": cents(rng, "0.01", "0.3"), "profileRadius2": cents(rng, "0.05", "0.83"),
             "profileHeight2": cents(rng, "0.55", "1"),
             "branchAngleBase": cents(rng, "20", "90", "0.05") if k1 else cents(rng, "-6", "3.85", "0.05"),
             "branchAngleTop": cents(rng, "-6", "15", "0.05"),
             "stemColor": rng.randint(1, 17), "branchColor": rng.randint(1, 19),
             "foliageColor": rng.choice([4, 5, 6, 7, 11, 18]), "fourthColor": rng.randint(2, 19),
             "auxFloat2": D(rng.choice(range(20, 201, 4))), "auxFloat3": cents(rng, "0.4", "1", "0.05"),
             "auxFloat4": D(rng.randint(5, 34)), "auxFloat5": D(rng.choice([0, 0, 2]))}
        if code == "BG":
            r97 = by_code["BG"][97]
            r.update({f: r97[f] for f in ("whorlCount", "auxInt", "profileRadius1", "profileHeight1",
                                          "profileRadius2", "profileHeight2", "auxFloat2", "auxFloat3",
                                          "auxFloat4", "auxFloat5")})
            r.update(branchCount=280, auxFloat1=D(0), stemColor=10, branchColor=3, foliageColor=6, fourthColor=18)
            return r, 280
        if code == "PY":
            r96 = by_code["PY"][96]
            r.update({f: r96[f] for f in ("profileRadius1", "profileHeight1", "profileRadius2",
                                          "profileHeight2", "auxFloat3", "auxFloat4", "auxFloat5")})
            r.update(auxFloat2=D(120))
        return r, None

    made = {}
    for code, start, keys in runs:
        if code in objects or code == "@flame.eob" or code in twins:
            continue
        r99, bc98 = ref99(code)
        k1 = code in kind1
        if bc98 is None:
            bc98 = 120 if code in ("--", "DEFAULT") else rng.choice(range(10, r99["branchCount"] + 1, 5)) \
                if not k1 else r99["branchCount"]
        e0 = r99["auxFloat2"] * D("0.8")
        species = by_code.get(code, {}).get(94, {}).get("stemColor", r99["stemColor"])
        r94 = colours(row(r99, variantKey=94, formClass=1, branchCount=0, auxFloat2=e0), *[species] * 4)
        if not k1:
            r94.update(whorlCount=20, auxInt=81)
        r96 = colours(row(r94, variantKey=96), 16, 16, 16, 16)
        if code == "PY":
            r96.update(branchAngleBase=D(-26), branchAngleTop=D("-40.38"))
        r98 = row(r99, variantKey=98, branchCount=bc98, foliageColor=1, fourthColor=0)
        if k1:
            r97 = colours(row(r99, variantKey=97, branchCount=0), 16, 16, 16, 16)
        else:
            r97 = colours(row(r98, variantKey=97, branchCount=bc98 * 8 // 10, branchAngleBase=D(-5),
                              branchAngleTop=D(-1)), 16, 9, 16, 16)
        rows_ = [r94, row(r99, variantKey=95, fourthColor=1), r96, r97, r98, r99]
        made[code] = [r for r in rows_ if str(r["variantKey"]) in keys or "to" in keys
                      and int(keys.split()[0]) <= r["variantKey"]]
    out = []
    for code, start, keys in runs:
        assert len(out) == int(start), (code, start, len(out))
        if code in objects:
            rows_ = objects[code]
        elif code == "@flame.eob":
            rows_ = [default[0]]
        else:
            rows_ = made[twins.get(code, code)]
        out.extend(row(r, code=code) for r in rows_)
    assert len(out) == 128
    for pos, rec in shown.items():
        assert all(out[pos][f] == rec[f] for f in rec), (pos, {f: (out[pos][f], rec[f]) for f in rec if out[pos][f] != rec[f]})
    return out


# ---------------------------------------------------------------------- output

def literal(field, v):
    if field == "code":
        return '"%s"' % v
    if field in FLOATS:
        s = format(D(v).normalize(), "f")
        if "." not in s:
            s += ".0"
        return s + "f"
    return str(v)


def emit(name, recs):
    lines = ["const TreeForm %s[%d] = {" % (name, len(recs))]
    for r in recs:
        lines.append("    {" + ", ".join(literal(f, r[f]) for f in FIELDS) + "},")
    lines.append("};")
    return "\n".join(lines)


def check(recs):
    for r in recs:
        assert 0 < r["profileHeight1"] < r["profileHeight2"] <= 1, r
        assert 0 < r["profileRadius1"] <= 1 and 0 < r["profileRadius2"] <= 1, r
        assert all(0 <= r[c] <= 19 for c in COLOURS), r
        assert r["branchCount"] >= 0 and r["whorlCount"] >= 0 and r["auxFloat5"] in (0, 1, 2), r


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    first_md = Path(sys.argv[1]).read_text(encoding="utf-8")
    second_md = Path(sys.argv[2]).read_text(encoding="utf-8")
    rng = random.Random(SEED)
    default = default_set(first_md)
    east = east_set(first_md, rng)
    west = west_set(first_md, rng)
    on = on_set(second_md, default, east, rng)
    bc = bc_set(second_md, default, east, rng)
    sets = [("kTreeFormsDefaultData", default), ("kTreeFormsEastData", east),
            ("kTreeFormsWestData", west), ("kTreeFormsOnData", on), ("kTreeFormsBcData", bc)]
    for _, recs in sets:
        check(recs)
    body = "\n\n".join(emit(n, r) for n, r in sets)
    Path(sys.argv[3]).write_text(
        "// Generated by forest/tools/gen_tree_forms.py; do not edit by hand.\n"
        "// Each set is its records in drawing order; a record's position is its identity.\n\n"
        '#include "forest/detail/tree_form_data.h"\n\n'
        "namespace tarvik::detail {\n\n" + body + "\n\n} // namespace tarvik::detail\n",
        encoding="utf-8")
    if len(sys.argv) == 5:
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            f.write(",".join(FIELDS) + "\n")
            for r in default:
                f.write(",".join(str(r[x]) for x in FIELDS) + "\n")


if __name__ == "__main__":
    main()
