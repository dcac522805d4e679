"""Turns the benchmark's hyperfine results and peak-memory readings into two tables, one for
the single files and one for the batches, and the list of targets, each marked met, missed or
skipped (a command that is not built yet, or a switch the converter does not take yet).

    /usr/bin/python3 bench/report.py RESULTS_DIR
"""
import json
import os
import sys

PEERS = ("ImageMagick", "GDAL", "numpy + PIL")
CONVERTER = ("kavro2tiff", "kavro2tiff -e")
ANALYST = (("--range 0:1000", 1.3), ("--db", 1.3), ("--clip 2:98", 1.6), ("--bits 16", 1.3))
BATCH = "kavro2tiff-batch"
FOLDER_SCRIPT = "kavro2tiff, convert-folder.sh"
NUMPY_BATCH = "numpy + PIL, one process per core"


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        return [(r["command"], r["median"]) for r in json.load(f)["results"]]


def rss_kib(results, name, index):
    try:
        with open(os.path.join(results, f"{name}.{index}.rss")) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def table(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def show_time(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def show_mib(kib):
    return f"{kib / 1024:.1f} MiB"


class Report:
    def __init__(self, results):
        self.results = results
        self.medians = {}
        self.memory = {}  # (workload, command): (peak RSS KiB, peak RSS less the input KiB)
        self.counts = {"met": 0, "MISSED": 0, "skipped": 0}

    def has(self, name, command):
        return (name, command) in self.medians

    def ratio(self, name, command, reference):
        return self.medians[name, command] / self.medians[name, reference]

    def check(self, text, ok):
        mark = "met" if ok else "MISSED"
        self.counts[mark] += 1
        print(f"- {mark:<7} {text}")

    def skip(self, text, reason):
        self.counts["skipped"] += 1
        print(f"- {'skipped':<7} {text}: {reason}")


def single_files(report, results):
    workloads = table(results, "workloads.tsv")
    print("| workload | command | median | × mapped floor | × floor | × floor -H | peak RSS "
          "| RSS − input |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name, _samples, _kind, input_bytes in workloads:
        rows = load(results, name)
        medians = dict(rows)
        for index, (command, median) in enumerate(rows):
            report.medians[name, command] = median
            ratios = []
            for reference in ("mapped floor", "floor", "floor -H"):
                ratios.append(f"{median / medians[reference]:.2f}" if reference in medians
                              else "—")
            kib = rss_kib(results, name, index)
            rss = less = "—"
            if kib is not None:
                above = kib - int(input_bytes) / 1024
                report.memory[name, command] = (kib, above)
                rss, less = show_mib(kib), show_mib(above)
            print(f"| {name} | {command} | {show_time(median)} | {' | '.join(ratios)} | {rss} "
                  f"| {less} |")
    print("\nRSS − input: peak resident memory less the input file's size (a mapped or read "
          "input counts in full).")
    return [name for name, *_ in workloads]


def batches(report, results):
    rows_of = table(results, "batches.tsv")
    if not rows_of:
        return {}
    for extra in ("fresh.tsv", "tree.tsv"):
        for (name,) in table(results, extra):
            for command, median in load(results, name):
                report.medians[name, command] = median
    floors = {}
    print("\n| batch | command | median | × per-file floor |")
    print("|---|---|---:|---:|")
    for name, _count, _pixels in rows_of:
        rows = load(results, name)
        floor_rows = {c: m for c, m in rows if c.startswith("per-file ")}
        fastest = min(floor_rows, key=floor_rows.get)
        floors[name] = fastest
        for command, median in rows:
            report.medians[name, command] = median
            print(f"| {name} | {command} | {show_time(median)} | "
                  f"{median / floor_rows[fastest]:.2f} |")
    for extra in ("fresh.tsv", "tree.tsv"):
        for (name,) in table(results, extra):
            rows = load(results, name)
            floor_rows = {c: m for c, m in rows if c.startswith("per-file ")}
            reference = (min(floor_rows.values()) if floor_rows
                         else dict(rows).get(f"{BATCH} -j 1"))
            for command, median in rows:
                print(f"| {name} | {command} | {show_time(median)} | "
                      + (f"{median / reference:.2f} |" if floor_rows else "— |"))
            if not floor_rows:
                print(f"| {name} | (default -j against -j 1) | | "
                      f"{dict(rows)[BATCH] / reference:.2f} |")
    print("\nper-file floor: the fastest of the per-file floor rows of the batch, " +
          "; ".join(f"{name}: {fastest}" for name, fastest in floors.items()) + ".")
    return floors


def targets(report, names, floors, results):
    print("\nTargets:")
    big = ("scene 8192x8192", "chip 8192x8192", "scene 16384x16384")
    for name in big:
        for command, limit in (("kavro2tiff", 1.25), ("kavro2tiff -e", 1.6)):
            r = report.ratio(name, command, "mapped floor")
            report.check(f"{name}, {command}: at most {limit} x mapped floor: {r:.2f}",
                         r <= limit)
    r = report.ratio("scene 1784x1476", "kavro2tiff", "mapped floor")
    report.check(f"scene 1784x1476, kavro2tiff: at most 1.3 x mapped floor: {r:.2f}", r <= 1.3)
    r = report.ratio("chip 128x128", "kavro2tiff", "floor")
    report.check(f"chip 128x128, kavro2tiff: at most 1.1 x floor: {r:.2f}", r <= 1.1)
    for name in ("chip 8192x8192", "scene 16384x16384"):
        _kib, above = report.memory[name, "kavro2tiff -e"]
        report.check(f"{name}, kavro2tiff -e: peak RSS less the input at most 16 MiB: "
                     f"{show_mib(above)}", above <= 16 * 1024)
    for name in names:
        peers = {c: report.medians[name, c] for c in PEERS if report.has(name, c)}
        best = min(peers, key=peers.get)
        for command in CONVERTER:
            margin = peers[best] / report.medians[name, command]
            report.check(f"{name}, {command}: ahead of every other tool (fastest: {best}, "
                         f"{margin:.2f} x its time)", margin > 1)

    chips, scenes = "1000 chips 128x128", "100 scenes 1784x1476"
    for name in (chips, scenes):
        if name not in floors:
            report.skip(f"{name}: every batch target", "the batch was not measured")
    if chips in floors:
        floor = floors[chips]
        if report.has(chips, BATCH):
            r = report.ratio(chips, BATCH, floor)
            report.check(f"{chips}, {BATCH}, over their old outputs: at most 0.5 x per-file "
                         f"floor: {r:.2f}", r <= 0.5)
            if report.has(chips, FOLDER_SCRIPT):
                r = report.ratio(chips, FOLDER_SCRIPT, BATCH)
                report.check(f"{chips}, {BATCH}: at least 5 x faster than convert-folder.sh: "
                             f"{r:.2f}", r >= 5)
            else:
                report.skip(f"{chips}, {BATCH}: at least 5 x faster than convert-folder.sh",
                            "the old script was not measured")
            r = report.ratio(chips, NUMPY_BATCH, BATCH)
            report.check(f"{chips}, {BATCH}: at least 6 x faster than numpy + PIL, one process "
                         f"per core: {r:.2f}", r >= 6)
        else:
            for text in ("at most 0.5 x per-file floor", "at least 5 x faster than "
                         "convert-folder.sh", "at least 6 x faster than numpy + PIL"):
                report.skip(f"{chips}, {BATCH}: {text}", f"{BATCH} is not built yet")
    if scenes in floors:
        if report.has(scenes, BATCH):
            r = report.ratio(scenes, BATCH, floors[scenes])
            report.check(f"{scenes}, {BATCH}: at most 1.2 x per-file floor: {r:.2f}", r <= 1.2)
        else:
            report.skip(f"{scenes}, {BATCH}: at most 1.2 x per-file floor",
                        f"{BATCH} is not built yet")
    for name in (chips, scenes):
        if name not in floors:
            continue
        # Until the batch converter exists, the old folder script is the project's batch.
        ours = BATCH if report.has(name, BATCH) else FOLDER_SCRIPT
        if report.has(name, ours):
            margin = report.ratio(name, NUMPY_BATCH, ours)
            report.check(f"{name}, {ours}: ahead of numpy + PIL, one process per core "
                         f"({margin:.2f} x its time)", margin > 1)

    fresh = table(report.results, "fresh.tsv")
    if fresh and report.has(fresh[0][0], BATCH):
        name = fresh[0][0]
        floor = min((c for (n, c) in report.medians if n == name and c.startswith("per-file ")),
                    key=lambda c: report.medians[name, c])
        r = report.ratio(name, BATCH, floor)
        report.check(f"{name}, {BATCH}: at most 0.25 x per-file floor ({floor}): {r:.2f}",
                     r <= 0.25)
    else:
        report.skip(f"1000 chips into an empty folder, {BATCH}: at most 0.25 x per-file floor",
                    "the batch was not measured")
    tree = table(report.results, "tree.tsv")
    if tree and report.has(tree[0][0], BATCH):
        name = tree[0][0]
        r = report.ratio(name, BATCH, f"{BATCH} -j 1")
        report.check(f"{name}, {BATCH}: the default -j at most 0.2 x the time of -j 1: {r:.2f}",
                     r <= 0.2)
    else:
        report.skip(f"tree of 10000 chips in 100 folders, {BATCH}: the default -j at most 0.2 x "
                    "the time of -j 1", "the batch was not measured")
    large = table(report.results, "large-tree.tsv")
    if large:
        files, kib = int(large[0][0]), int(large[0][1])
        per_file = kib * 1024 / files
        report.check(f"tree of {files} chips, {BATCH}: at most 600 bytes of memory per file "
                     f"(peak RSS {show_mib(kib)}): {per_file:.0f} bytes", per_file <= 600)
    else:
        report.skip(f"tree of 100000 chips, {BATCH}: at most 600 bytes of memory per file",
                    "the batch was not measured")

    chip = "chip 8192x8192"
    for switch, limit in ANALYST:
        text = f"{chip}, kavro2tiff {switch}: at most {limit} x the default conversion"
        if report.has(chip, f"kavro2tiff {switch}"):
            r = report.ratio(chip, f"kavro2tiff {switch}", "kavro2tiff")
            report.check(f"{text}: {r:.2f}", r <= limit)
        else:
            report.skip(text, "kavro2tiff does not take the switch yet")
    text = f"{chips}, {BATCH} --clip 2:98: at most 2 x the plain batch"
    if report.has(chips, f"{BATCH} --clip 2:98"):
        r = report.ratio(chips, f"{BATCH} --clip 2:98", BATCH)
        report.check(f"{text}: {r:.2f}", r <= 2)
    else:
        report.skip(text, f"{BATCH} is not built or does not take --clip yet")

    layouts(report, results)

    c = report.counts
    print(f"\n{c['met']} of {c['met'] + c['MISSED']} targets met, {c['skipped']} skipped.")


def sizes(results, name):
    """The outputs' sizes in bytes, by the file name's last words (deflate.tif, gdal-deflate.tif)."""
    found = {}
    for row in table(results, f"{name}.sizes"):
        found[row[0].rsplit(".", 2)[-2]] = int(row[1])
    return found


def layouts(report, results):
    scene, big = "scene 8192x8192", "scene 16384x16384"
    deflate, zstd = "kavro2tiff --compress deflate", "kavro2tiff --compress zstd"
    tiles = "kavro2tiff --tiles --compress deflate"
    if not report.has(scene, deflate):
        report.skip(f"{scene}: the compressed layouts", "kavro2tiff does not take --compress yet")
        return
    for command, limit in ((deflate, 2), (zstd, 1.5)):
        r = report.ratio(scene, command, "kavro2tiff")
        report.check(f"{scene}, {command}: at most {limit} x the uncompressed conversion: "
                     f"{r:.2f}", r <= limit)
    # Beside GDAL like for like: gdal_translate storing kavro2tiff's own levels (a raw VRT of
    # its uncompressed output) in kavro2tiff's layout, codec, level and predictor, with as many
    # threads. The rows of GDAL's whole conversion in its own layout are shown, not compared.
    same = "GDAL deflate, same levels and layout"
    if report.has(scene, same):
        r = report.ratio(scene, same, deflate)
        report.check(f"{scene}, {deflate}: at least 10 x faster than {same}: {r:.2f}", r >= 10)
        one = report.ratio(scene, same + ", one core", deflate + ", one core")
        print(f"  (on one core each: {one:.2f} x)")
        made = sizes(results, scene)
        if "deflate" in made and "gdal-same-deflate" in made:
            report.check(f"{scene}, {deflate}: within 0.1 % of GDAL's file: "
                         f"{made['deflate'] / 1e6:.2f} MB against "
                         f"{made['gdal-same-deflate'] / 1e6:.2f} MB",
                         made["deflate"] <= 1.001 * made["gdal-same-deflate"])
    else:
        report.skip(f"{scene}, {deflate}: beside GDAL", "no like-for-like GDAL row")
    for name in (scene, big):
        same = "GDAL COG deflate, same levels and layout"
        if not report.has(name, tiles) or not report.has(name, same):
            continue
        r = report.ratio(name, same, tiles)
        report.check(f"{name}, {tiles}: at least 10 x faster than {same}: {r:.2f}", r >= 10)
    if report.has(big, tiles):
        r = report.ratio(big, tiles, "kavro2tiff")
        report.check(f"{big}, {tiles}: at most 3 x the plain conversion: {r:.2f}", r <= 3)
        _kib, above = report.memory[big, tiles]
        report.check(f"{big}, {tiles}: peak RSS less the input at most 64 MiB: "
                     f"{show_mib(above)}", above <= 64 * 1024)
        made = sizes(results, big)
        if "cog" in made and "gdal-same-cog" in made:
            print(f"  ({big}: kavro2tiff's COG {made['cog'] / 1e6:.1f} MB, GDAL's "
                  f"{made['gdal-same-cog'] / 1e6:.1f} MB)")


def main(results):
    report = Report(results)
    names = single_files(report, results)
    floors = batches(report, results)
    targets(report, names, floors, results)


if __name__ == "__main__":
    main(sys.argv[1])
