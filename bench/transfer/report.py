#!/usr/bin/env python3
"""The table and the goals of compare.sh from its result rows (report.py RESULTS [HEADING])."""
import sys

GIB = 2**30
rows, resume = [], None
for line in open(sys.argv[1]):
    f = line.split()
    if not f:
        continue
    if f[0] == "resume":
        resume = f[1:]
        continue
    link, kind, tool, size, files, wall, scpu, srss, rcpu, rrss, state = f[:11]
    rows.append(dict(link=link, kind=kind, tool=tool, bytes=int(size), files=int(files), wall=float(wall),
                     scpu=float(scpu), srss=int(srss), rcpu=float(rcpu), rrss=int(rrss), state=state,
                     note=" ".join(f[11:])))


def cpu_per_gib(r, side):
    return r[side] / (max(r["bytes"], 1) / GIB)


if len(sys.argv) > 2:
    print(sys.argv[2])
print(f"{'link':<6} {'data':<6} {'tool':<10} {'MB':>8} {'files':>6} {'wall s':>8} {'MB/s':>8} {'files/s':>8} "
      f"{'send CPU':>9} {'send RSS':>9} {'recv CPU':>9} {'recv RSS':>9}  state")
print(f"{'':<6} {'':<6} {'':<10} {'':>8} {'':>6} {'':>8} {'':>8} {'':>8} {'s/GiB':>9} {'MiB':>9} {'s/GiB':>9} {'MiB':>9}")
for r in rows:
    r["rate"] = r["bytes"] / r["wall"] if r["wall"] > 0 else 0.0
    r["fps"] = r["files"] / r["wall"] if r["wall"] > 0 else 0.0
    print(f"{r['link']:<6} {r['kind']:<6} {r['tool']:<10} {r['bytes'] / 1e6:>8.1f} {r['files']:>6} {r['wall']:>8.2f} "
          f"{r['rate'] / 1e6:>8.1f} {r['fps']:>8.0f} {cpu_per_gib(r, 'scpu'):>9.2f} {r['srss'] / 1024:>9.1f} "
          f"{cpu_per_gib(r, 'rcpu'):>9.2f} {r['rrss'] / 1024:>9.1f}  {r['state']}")
print()
for r in rows:
    if r["tool"] == "vorna" and r["note"]:
        print(f"vorna {r['link']} {r['kind']}: {r['note']}")
print()
# The wire's own losses in each run (not the loss rules'): a loaded machine's wire drops what it
# cannot carry, and a loss-based controller slows down for those too.
wire = [(r, w) for r in rows for w in r["note"].split() if w.startswith("wire_lost=")]
if wire:
    print("lost by the wire itself, sender to receiver / back:")
    for r, w in wire:
        print(f"  {r['link']:<6} {r['kind']:<6} {r['tool']:<10} {w.split('=', 1)[1]}")
    print()


def get(link, kind, tool):
    for r in rows:
        if (r["link"], r["kind"], r["tool"]) == (link, kind, tool):
            return r
    return None


def verdict(ok):
    return "met" if ok else "MISSED"


# The goals per tool: `vorna` (the script's TRANSPORT, the lanes unless set) and `vorna-quic`.
# Each goal: (what, link, kind, measure, other, least ratio); measure "rate" or "fps" compares
# with another tool of the run, "cpu" compares each side's CPU per GiB with the same tool on
# loopback (at most the ratio given).
GOALS = {
    "vorna": [("loopback large file", "lo", "large", "rate", "syncthing", 2.5),
              ("loopback large file", "lo", "large", "rate", "scp", 4),
              ("loopback small files", "lo", "small", "fps", "rsync", 1.5),
              ("delay+loss large file", "loss", "large", "rate", "best", 2)],
    "vorna-quic": [("loopback large file", "lo", "large", "rate", "syncthing", 1.5),
                   ("loopback small files", "lo", "small", "fps", "rsync", 1),
                   ("delay+loss large file", "loss", "large", "rate", "syncthing", 1.5),
                   ("40 ms large file", "delay", "large", "rate", "vorna", 0.9),
                   ("40 ms large file, CPU per GiB against loopback", "delay", "large", "cpu", None, 2)],
}
CPU_PER_GIB = {"vorna": 1.5}  # each side on the loopback large file, at most


def ours_goals(me):
    print(f"goals of {me} (ratios of this run):")
    for what, link, kind, key, other, want in GOALS.get(me, []):
        v = get(link, kind, me)
        if not v:
            continue
        if key == "cpu":
            base = get("lo", kind, me)
            if not base or base["scpu"] <= 0 or base["rcpu"] <= 0:
                continue
            s = cpu_per_gib(v, "scpu") / cpu_per_gib(base, "scpu")
            r = cpu_per_gib(v, "rcpu") / cpu_per_gib(base, "rcpu")
            print(f"  {what}: send {s:.2f}x, receive {r:.2f}x (goal <= {want}x) -> {verdict(s <= want and r <= want)}")
            continue
        if other == "best":
            others = [r for r in rows if r["link"] == link and r["kind"] == kind and not r["tool"].startswith("vorna")]
            o = max(others, key=lambda r: r[key]) if others else None
        else:
            o = get(link, kind, other)
        if not o or o[key] <= 0:
            continue
        x = v[key] / o[key]
        name = f"the best other ({o['tool']})" if other == "best" else o["tool"]
        print(f"  {what}: {x:.2f}x {name}{' files/s' if key == 'fps' else ''} (goal >= {want}x) -> {verdict(x >= want)}")
    v = get("lo", "large", me)
    if v:
        if me in CPU_PER_GIB:
            s, r, want = cpu_per_gib(v, "scpu"), cpu_per_gib(v, "rcpu"), CPU_PER_GIB[me]
            print(f"  loopback large file CPU: send {s:.2f}, receive {r:.2f} s/GiB (goal <= {want} each) -> "
                  f"{verdict(s <= want and r <= want)}")
        s, r = v["srss"] * 1024, v["rrss"] * 1024
        print(f"  peak RSS, large file of {v['bytes'] / 2**20:.0f} MiB: send {s / 1e6:.1f} MB, receive {r / 1e6:.1f} MB "
              f"(goal < 300 MB each) -> {verdict(s < 300e6 and r < 300e6)}")


for me in sorted({r["tool"] for r in rows if r["tool"].startswith("vorna")}):
    ours_goals(me)
if resume:
    size, killed, present, sent, first, state = int(resume[0]), int(resume[1]), int(resume[2]), int(resume[3]), \
        float(resume[4]), resume[5]
    if killed < 0:
        print(f"  resume: not measured ({state})")
    else:
        missing = size - present
        over = sent / missing - 1 if missing > 0 else 0.0
        print(f"  resume of {size / 2**20:.0f} MiB: killed with {killed / size * 100:.1f} % in the journal, "
              f"{present / size * 100:.1f} % present at the restart; sent {sent:,} for {missing:,} missing "
              f"({over * 100:+.2f} %, goal < +5 %) -> {verdict(over < 0.05 and state == 'whole')}; " +
              (f"data moving {first:.2f} s after the restart (goal < 2 s) -> {verdict(first < 2)}" if first >= 0
               else "no data moved after the restart") + f"; {state}")
