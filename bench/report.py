"""Turns the benchmark's hyperfine results and peak-memory readings into one table and the
list of targets, each marked met or missed.

    /usr/bin/python3 bench/report.py RESULTS_DIR
"""
import json
import os
import sys


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        return [(r["command"], r["median"]) for r in json.load(f)["results"]]


def rss_kib(results, name, index):
    try:
        with open(os.path.join(results, f"{name}.{index}.rss")) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def show_time(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main(results):
    workloads = []
    with open(os.path.join(results, "workloads.tsv")) as f:
        for line in f:
            name, samples, kind = line.rstrip("\n").split("\t")
            workloads.append((name, int(samples), kind))

    print("| workload | command | median | × floor | peak RSS | bytes/sample |")
    print("|---|---|---:|---:|---:|---:|")
    medians = {}
    memory = {}
    # The constant part of the converter's memory: its peak on a 128 x 128 chip, whose samples
    # take 80 KiB of it. Larger images are measured per sample above it.
    constant = rss_kib(results, workloads[0][0], [c for c, _ in load(results, workloads[0][0])]
                       .index("kavro2tiff"))
    for name, samples, kind in workloads:
        rows = load(results, name)
        floor = dict(rows)["floor"]
        for index, (command, median) in enumerate(rows):
            medians[name, command] = median
            kib = rss_kib(results, name, index)
            per_sample = ""
            if kib is not None and command.startswith("kavro2tiff") and samples > 16384:
                above = (kib - constant) * 1024 / samples
                memory[name, command] = above
                per_sample = f"{above:.2f}"
            rss = f"{kib / 1024:.1f} MiB" if kib is not None else "—"
            print(f"| {name} | {command} | {show_time(median)} | {median / floor:.2f} | {rss} "
                  f"| {per_sample} |")
    batch = os.path.join(results, "batch.json")
    if os.path.exists(batch):
        rows = load(results, "batch")
        floor = dict(rows)["floor"]
        for command, median in rows:
            medians["batch", command] = median
            label = "convert-folder.sh, " + command if command != "numpy + PIL" else \
                "numpy + PIL, one process per core"
            print(f"| 1000 chips | {label} | {show_time(median)} | {median / floor:.2f} | — | |")
    print(f"\nbytes/sample: peak RSS above the converter's peak on the 128 x 128 chip "
          f"({constant / 1024:.1f} MiB), per sample.")

    checks = []

    def check(text, ok):
        checks.append(ok)
        print(f"- {'met   ' if ok else 'MISSED'} {text}")

    def ratio(name, command, reference="floor"):
        return medians[name, command] / medians[name, reference]

    print("\nTargets:")
    chip = "chip 128x128"
    check(f"128 x 128 chip at most 1.5 x floor: {ratio(chip, 'kavro2tiff'):.2f}",
          ratio(chip, "kavro2tiff") <= 1.5)
    check(f"128 x 128 chip at least 7 x ahead of ImageMagick: "
          f"{ratio(chip, 'ImageMagick', 'kavro2tiff'):.1f}",
          ratio(chip, "ImageMagick", "kavro2tiff") >= 7)
    for name in ("scene 8192x8192", "chip 8192x8192"):
        for command in ("kavro2tiff", "kavro2tiff -e"):
            check(f"{name}, {command}, at most 1.3 x floor: {ratio(name, command):.2f}",
                  ratio(name, command) <= 1.3)
            peers = {c: m for (n, c), m in medians.items()
                     if n == name and c in ("ImageMagick", "GDAL", "numpy + PIL")}
            best = min(peers, key=peers.get)
            check(f"{name}, {command}, ahead of every peer (fastest: {best}, "
                  f"{peers[best] / medians[name, command]:.2f} x slower)",
                  medians[name, command] < peers[best])
    if ("batch", "kavro2tiff") in medians:
        check(f"1000 chips at most 1.5 x floor with the same launcher: "
              f"{ratio('batch', 'kavro2tiff'):.2f}", ratio("batch", "kavro2tiff") <= 1.5)
        check(f"1000 chips at least 1.6 x faster than numpy in nproc processes: "
              f"{ratio('batch', 'numpy + PIL', 'kavro2tiff'):.2f}",
              ratio("batch", "numpy + PIL", "kavro2tiff") >= 1.6)
    else:
        check("1000 chips: not measured (scripts/convert-folder.sh missing)", False)
    for name, limit in (("chip 8192x8192", 5), ("scene 8192x8192", 3), ("scene 1784x1476", 3)):
        worst = max(memory[name, c] for c in ("kavro2tiff", "kavro2tiff -e"))
        check(f"{name}: peak memory at most {limit} bytes/sample + {constant / 1024:.1f} MiB: "
              f"{worst:.2f}", worst <= limit)
    print(f"\n{sum(checks)} of {len(checks)} targets met.")


if __name__ == "__main__":
    main(sys.argv[1])
