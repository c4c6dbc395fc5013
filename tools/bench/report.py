#!/usr/bin/env python3
"""Writes the benchmark document (Markdown, on stdout) from the figures
tools/bench/run.sh recorded: one row per run in results.tsv."""

import argparse
import csv
import datetime
import os
import platform
import statistics

MB = 1_000_000
MIB = 1 << 20
SCAN_TARGET_MBS = 2000

TOOLS = {
    # tool: (what it is, the command as run, what "files out" counts)
    "cat": ("cat", "cat IMAGE >/dev/null", "-"),
    "scan": ("Quorvik engine, scan alone", "scan_bench IMAGE", "files found"),
    "recover": ("Quorvik, end to end", "quorvik --recover IMAGE OUT", "files written"),
    "photorec": ("PhotoRec (batch mode)", "photorec /log /d OUT /cmd IMAGE partition_none,options,paranoid,{space},search", "files carved"),
    "fls": ("The Sleuth Kit, deleted names", "fls -rd IMAGE", "lines listed"),
    "tsk_recover": ("The Sleuth Kit, recovery", "tsk_recover IMAGE OUT", "files written"),
}

KIND_TEXT = {
    "fat32": ("FAT32", "mkfs.vfat -F 32, filled with mcopy, deleted with mdel (mtools)"),
    "exfat": ("exFAT", "mkfs.exfat, filled and deleted through mount.exfat-fuse on a loop device"),
    "ntfs": ("NTFS", "mkntfs -c 4096, filled and deleted through ntfs-3g on a loop device"),
}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--results", required=True)
    p.add_argument("--modes", required=True)
    p.add_argument("--manifest", required=True)
    p.add_argument("--cache", required=True)
    p.add_argument("--prefix", default="")
    p.add_argument("--rounds", type=int, required=True)
    p.add_argument("--quick", default="0")
    p.add_argument("--versions", default="")
    p.add_argument("--limit", type=int, default=600)
    p.add_argument("--images", nargs="+", required=True)
    p.add_argument("--slope", nargs="+", required=True)
    return p.parse_args()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = int(line.split()[1]) * 1024
    debian = ""
    if os.path.exists("/etc/debian_version"):
        debian = "Debian " + open("/etc/debian_version").read().strip() + ", "
    return model, os.cpu_count(), memory, debian + "Linux " + platform.release()


def fmt_seconds(s):
    return "%.2f" % s if s < 100 else "%.0f" % s


def fmt_mbs(v):
    return "%.0f" % v if v >= 100 else "%.1f" % v


class Runs:
    """The rounds of one tool on one image."""

    def __init__(self, rows):
        self.rows = rows
        ok = [r for r in rows if r["status"] == "ok"]
        self.ok = len(ok)
        self.total = len(rows)
        source = ok or rows
        self.seconds = statistics.median(float(r["seconds"]) for r in source)
        self.low = min(float(r["seconds"]) for r in source)
        self.high = max(float(r["seconds"]) for r in source)
        cpu = [float(r["cpu_seconds"]) for r in source if r.get("cpu_seconds")]
        self.cpu = statistics.median(cpu) if cpu else None
        self.peak = statistics.median(int(r["peak_kib"]) for r in source) * 1024
        self.files = int(statistics.median(int(r["files"]) for r in source))
        self.failures = sorted({r["status"] for r in rows if r["status"] != "ok"})


def load(path):
    runs = {}
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            runs.setdefault((row["image"], row["tool"]), []).append(row)
    return {key: Runs(rows) for key, rows in runs.items()}


def main():
    a = parse_args()
    runs = load(a.results)
    modes = {}
    with open(a.modes) as f:
        for line in f:
            name, _, mode = line.rstrip("\n").partition("\t")
            modes[name] = mode
    manifest = open(a.manifest).read().splitlines()[:2] if os.path.exists(a.manifest) else []
    images = [e.split() for e in a.images]
    slope = [e.split() for e in a.slope]
    size_of = {name: os.path.getsize(os.path.join(a.cache, a.prefix + name + ".img")) for name, *_ in images + slope}
    model, cores, memory, system = machine()
    photorec_version, tsk_version, commit = (a.versions.split(";") + ["", "", ""])[:3]

    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Written by `make bench` (`tools/bench/run.sh`); do not edit by hand.")
    if a.quick == "1":
        w("")
        w("**A quick run on small images (QV_BENCH_QUICK=1): for checking the suite, not for the figures.**")
    w("")
    w("## The machine and the run")
    w("")
    w("- CPU: %s, %d cores; memory %.1f GiB; %s" % (model, cores, memory / (1 << 30), system))
    finished = datetime.datetime.fromtimestamp(os.path.getmtime(a.results), datetime.timezone.utc)
    w("- Run finished %s; Quorvik at commit %s, Release build" % (finished.strftime("%Y-%m-%d %H:%M UTC"), commit or "unknown"))
    w("- Peers: %s; %s" % (photorec_version or "PhotoRec not installed", tsk_version or "The Sleuth Kit not installed"))
    w("- %d round%s per image: in each round every tool runs once, in the order of the tables, so a busy"
      " moment on the (shared) machine slows all of them alike. Just before every timed run an untimed"
      " `cat` of the image puts it in the page cache (on a shared machine the files written by the"
      " previous run push parts of it out), so the figures are page-cached reads, not disk reads;"
      " `fincore` tells how much of the image was cached at the start of each run. Figures are medians"
      " over the rounds; the wall-time range is the fastest and slowest round." % (a.rounds, "" if a.rounds == 1 else "s"))
    w("- Wall time, CPU time (user + system) and peak resident memory from GNU time"
      " (`/usr/bin/time -f '%%e %%M %%U %%S'`); MB/s is the"
      " image size divided by the wall time (MB = 10^6 bytes). A run taking over %d s is stopped and"
      " counted as a timeout." % a.limit)
    w("")
    w("## The images")
    w("")
    for name, kind, size, files, max_kib in images:
        gib = size_of[name] / (1 << 30)
        if kind == "raw":
            detail = "; ".join(manifest) if manifest else ""
            w("- **%s** (%.2f GiB): no file system; runs of zeros and of random bytes between %s real files at"
              " 512-byte-aligned offsets: JPEG and PNG made by ImageMagick's `convert` at several sizes, PDF"
              " (JPEG pages, and real documents from the shared test data), ZIP made by `zip`, DOCX (real ones"
              " from the shared test data and ones zipped by `zip`), MP4 made by `ffmpeg` (testsrc, H.264)."
              " %s." % (name, gib, files, detail))
        else:
            label, how = KIND_TEXT[kind]
            n = int(files)
            w("- **%s** (%.2f GiB): %s volume with %s files of 1 to %s KiB in %d folders nested two deep"
              " (100 to a folder); every 25th file is a 320x240 JPEG, the rest random bytes. After filling,"
              " every third file was deleted: %s deleted files, %s of them JPEGs (the only ones a carver"
              " can recognise). Made with %s." % (
                  name, gib, label, "{:,}".format(n), max_kib, -(-n // 100), "{:,}".format(-(-n // 3)),
                  "{:,}".format(-(-n // 75)), how))
    w("")
    w("Made by `tools/bench/make-image.sh`, kept in the cache folder (`QV_BENCH_CACHE`) and made again only"
      " when the image maker or the image's arguments change.")
    w("")

    for name, kind, size, files, max_kib in images:
        w("## %s" % name)
        w("")
        space = "wholespace" if kind == "raw" else "freespace"
        w("| Tool | Command | Wall s (median) | Range s | MB/s | CPU s | Peak memory MiB | Files out | Runs ok |")
        w("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for tool, (label, command, counted) in TOOLS.items():
            r = runs.get((name, tool))
            if r is None:
                continue
            mbs = size_of[name] / MB / r.seconds if r.seconds > 0 else float("inf")
            files_out = "-" if counted == "-" else "%d %s" % (r.files, counted)
            state = "%d/%d" % (r.ok, r.total) + (" (%s)" % ", ".join(r.failures) if r.failures else "")
            cpu = "-" if r.cpu is None else fmt_seconds(r.cpu)
            w("| %s | `%s` | %s | %s–%s | %s | %s | %.0f | %s | %s |" % (
                label, command.format(space=space), fmt_seconds(r.seconds), fmt_seconds(r.low), fmt_seconds(r.high),
                fmt_mbs(mbs), cpu, r.peak / MIB, files_out, state))
        cached = [int(row["cached_percent"]) for (image, _), r in runs.items() if image == name
                  for row in r.rows if row.get("cached_percent")]
        if cached:
            w("")
            w("Image in the page cache at the start of a run: %d%% to %d%%." % (min(cached), max(cached)))
        if name in modes:
            w("")
            w("PhotoRec searched: %s." % modes[name])
        w("")

    w("## Against the targets")
    w("")
    w("| Target | Figure | Met |")
    w("|---|---|---|")

    def met(ok):
        return "yes" if ok else "**no**"

    for name, *_ in images:
        r = runs.get((name, "scan"))
        if r:
            mbs = size_of[name] / MB / r.seconds
            w("| Engine scan of %s at 2 GB/s or more (page-cached) | %s MB/s (%s s) | %s |" % (
                name, fmt_mbs(mbs), fmt_seconds(r.seconds), met(mbs >= SCAN_TARGET_MBS)))
    for name, peer, bound, text in [("raw", "photorec", 0.1, "a tenth of PhotoRec's"), ("fat32", "tsk_recover", 1 / 3, "a third of tsk_recover's")]:
        ours, theirs = runs.get((name, "recover")), runs.get((name, peer))
        if ours and theirs:
            ratio = ours.seconds / theirs.seconds
            w("| `quorvik --recover` on %s in at most %s time | %s s against %s s: %.3f | %s |" % (
                name, text, fmt_seconds(ours.seconds), fmt_seconds(theirs.seconds), ratio, met(ratio <= bound)))
        elif ours:
            w("| `quorvik --recover` on %s in at most %s time | %s not installed | - |" % (name, text, peer))
    for name, *_ in images:
        peaks = [runs[(name, t)].peak for t in ("scan", "recover") if (name, t) in runs]
        if peaks:
            w("| Peak memory on %s below 256 MiB (scan; recover) | %s MiB | %s |" % (
                name, "; ".join("%.0f" % (p / MIB) for p in peaks), met(max(peaks) < 256 * MIB)))
    w("")

    w("## Memory against the number of file records")
    w("")
    w("The engine's scan alone on FAT32 images of the same size (%s) that differ only in their number of"
      " files (1 to %s KiB each, a third deleted, made the same way as above)." % (slope[0][2], slope[0][4]))
    w("")
    w("| Image | Files in the volume | Files found | Wall s | Peak memory MiB |")
    w("|---|---:|---:|---:|---:|")
    points = []
    for name, kind, size, files, max_kib in slope:
        r = runs.get((name, "scan"))
        if r is None:
            continue
        points.append((int(files), r.peak))
        w("| %s | %s | %d | %s | %.1f |" % (name, files, r.files, fmt_seconds(r.seconds), r.peak / MIB))
    w("")
    if len(points) >= 2:
        n = len(points)
        mx = sum(x for x, _ in points) / n
        my = sum(y for _, y in points) / n
        sxx = sum((x - mx) ** 2 for x, _ in points)
        slope_bytes = sum((x - mx) * (y - my) for x, y in points) / sxx
        intercept = my - slope_bytes * mx
        worst = max(abs(y - (intercept + slope_bytes * x)) for x, y in points)
        w("Least-squares fit: peak memory = %.1f MiB + %.0f bytes per file record (largest deviation from the"
          " line %.1f MiB). At that slope 256 MiB would be reached at about %s file records." % (
              intercept / MIB, slope_bytes, worst / MIB,
              "{:,}".format(int((256 * MIB - intercept) / slope_bytes)) if slope_bytes > 0 else "no number of"))
        w("")

    w("## Reproducing")
    w("")
    w("```")
    w("make bench                          # installs what is missing, builds build-release, runs the suite")
    w("QV_BENCH_ROUNDS=5 make bench        # more rounds")
    w("QV_BENCH_QUICK=1 make bench         # small images, one round; writes $QV_BENCH_CACHE/performance-quick.md")
    w("QV_BENCH_CACHE=/some/folder make bench   # where the images are kept (default /var/tmp/quorvik-bench)")
    w("```")
    w("")
    w("Making the images needs root (loop devices and FUSE mounts). One image by hand:"
      " `tools/bench/make-image.sh ntfs ntfs.img 2G 50000`; one scan:"
      " `build-release/engine/bench/scan_bench ntfs.img`.")
    w("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
