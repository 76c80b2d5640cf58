#!/usr/bin/env python3
"""Checks vector products as a GIS user would, through GDAL's ogrinfo.

    scripts/vector_check.py FILE...
        per layer: features, invalid (GEOS validity through SpatiaLite),
        degenerate (fewer than 2 points, lines of no length, polygons of no
        area), geometry types and the CRS GDAL reads

    scripts/vector_check.py --levels OURS REFERENCE
        contour lines: total length per "elevation" level in both files
        (for instance ours against gdal_contour's on the same DTM), the levels
        that differ by more than 1 % and the worst difference

    scripts/vector_check.py --squares DTM.tif OUT.gpkg
        the squares between pixel centres whose four corners hold values, as
        polygons (layer "squares", field v = 1): clip gdal_contour's lines to
        them (ogr2ogr -clipsrc OUT.gpkg -clipsrclayer squares -clipsrcwhere
        "v=1") to compare where both draw lines the same way

Needs ogrinfo with the SQLite dialect and SpatiaLite (Debian's GDAL has both),
and for --squares gdal_translate and gdal_polygonize.py.
"""
import os
import tempfile
import re
import subprocess
import sys


def ogrinfo(*args):
    return subprocess.run(["ogrinfo", "-ro", *args], capture_output=True, text=True).stdout


def layers(path):
    return re.findall(r"^\d+: (\S+)", ogrinfo("-so", path), re.M)


def geometry_column(path, layer):
    found = re.search(r"Geometry Column = (\S+)", ogrinfo("-so", path, layer))
    return found.group(1) if found else "geometry"


def crs_name(path, layer):
    summary = ogrinfo("-so", path, layer)
    found = re.search(r"Layer SRS WKT:\n(\w+)\[\"([^\"]*)\"", summary)
    if not found:
        return "none"
    wkt = summary.split("Layer SRS WKT:")[1].split("Data axis")[0].strip()
    code = re.findall(r'ID\["EPSG",(\d+)\]\]$', wkt)
    return found.group(2) + (f" (EPSG:{code[-1]})" if code else "")


def values(path, sql):
    out = ogrinfo("-q", "-dialect", "sqlite", "-sql", sql, path)
    return re.findall(r"\) = (.*)$", out, re.M)


def check(path):
    for layer in layers(path):
        g = geometry_column(path, layer)
        q = f'"{layer}"'
        n, invalid, degenerate = values(
            path,
            f"select count(*) n, sum(case when ST_IsValid({g}) then 0 else 1 end) bad, "
            f"sum(case when ST_NPoints({g}) < 2 or (ST_Dimension({g}) = 1 and ST_Length({g}) = 0) "
            f"or (ST_Dimension({g}) = 2 and ST_Area({g}) = 0) then 1 else 0 end) degen from {q}")[:3]
        types = values(path, f"select group_concat(t) types from (select distinct GeometryType({g}) t from {q})")
        print(f"{path} [{layer}]: features={n} invalid={invalid} degenerate={degenerate} "
              f"types={','.join(types)} crs={crs_name(path, layer)}")
        if invalid not in ("0", "(null)"):
            reasons = values(path, f"select ST_IsValidReason({g}) r from {q} where not ST_IsValid({g}) limit 2")
            print("   e.g.", "; ".join(reasons))


def level_lengths(path):
    layer = layers(path)[0]
    g = geometry_column(path, layer)
    out = ogrinfo("-q", "-dialect", "sqlite", "-sql",
                  f'select round(elevation, 4) e, sum(ST_Length({g})) l, count(*) c from "{layer}" '
                  f"group by round(elevation, 4)", path)
    rows = re.findall(r"e \(Real\) = (\S+)\s+l \(Real\) = (\S+)\s+c \(Integer\) = (\S+)", out)
    return {float(e): (float(l), int(c)) for e, l, c in rows}


def compare_levels(ours_path, reference_path):
    ours, reference = level_lengths(ours_path), level_lengths(reference_path)
    worst, within = 0.0, 0
    for level in sorted(set(ours) | set(reference)):
        mine, lines = ours.get(level, (0.0, 0))
        theirs, their_lines = reference.get(level, (0.0, 0))
        difference = abs(mine - theirs) / theirs if theirs > 0 else float("inf")
        worst = max(worst, difference)
        if difference <= 0.01:
            within += 1
        else:
            print(f"  level {level}: {mine:.2f} ({lines} lines) against {theirs:.2f} ({their_lines} lines): "
                  f"{100 * difference:.2f} %")
    total = sum(v[0] for v in ours.values())
    reference_total = sum(v[0] for v in reference.values())
    print(f"{ours_path}: {within} of {len(reference)} levels within 1 %, worst {100 * worst:.2f} %; "
          f"total length {total:.1f} against {reference_total:.1f}")


def write_squares(dtm, output):
    with tempfile.TemporaryDirectory() as folder:
        grid = os.path.join(folder, "dtm.asc")
        subprocess.run(["gdal_translate", "-q", "-of", "AAIGrid", dtm, grid], check=True)
        words = open(grid).read().split()
        header = {}
        while words and words[0].lower() in ("ncols", "nrows", "xllcorner", "yllcorner", "cellsize",
                                              "nodata_value", "dx", "dy"):
            header[words[0].lower()] = float(words[1])
            words = words[2:]
        cols, rows = int(header["ncols"]), int(header["nrows"])
        cell = header.get("cellsize", header.get("dx"))
        nodata = header.get("nodata_value")
        valid = [nodata is None or float(w) != nodata for w in words[:cols * rows]]
        squares = os.path.join(folder, "squares.asc")
        with open(squares, "w") as out:
            out.write(f"ncols {cols - 1}\nnrows {rows - 1}\nxllcorner {header['xllcorner'] + cell / 2}\n"
                      f"yllcorner {header['yllcorner'] + cell / 2}\ncellsize {cell}\nNODATA_value 0\n")
            for r in range(rows - 1):  # north first, as the grid
                out.write(" ".join("1" if valid[r * cols + c] and valid[r * cols + c + 1] and
                                   valid[(r + 1) * cols + c] and valid[(r + 1) * cols + c + 1] else "0"
                                   for c in range(cols - 1)) + "\n")
        subprocess.run(["gdal_polygonize.py", "-q", squares, "-f", "GPKG", output, "squares", "v"], check=True)


def main(args):
    if len(args) == 3 and args[0] == "--levels":
        compare_levels(args[1], args[2])
    elif len(args) == 3 and args[0] == "--squares":
        write_squares(args[1], args[2])
    elif args and not args[0].startswith("-"):
        for path in args:
            check(path)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
