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

if len(sys.argv) > 2:
    print(sys.argv[2])
print(f"{'link':<6} {'data':<6} {'tool':<10} {'MB':>8} {'files':>6} {'wall s':>8} {'MB/s':>8} {'files/s':>8} "
      f"{'send CPU':>9} {'send RSS':>9} {'recv CPU':>9} {'recv RSS':>9}  state")
print(f"{'':<6} {'':<6} {'':<10} {'':>8} {'':>6} {'':>8} {'':>8} {'':>8} {'s/GiB':>9} {'MiB':>9} {'s/GiB':>9} {'MiB':>9}")
for r in rows:
    gib = max(r["bytes"], 1) / GIB
    r["rate"] = r["bytes"] / r["wall"] if r["wall"] > 0 else 0.0
    r["fps"] = r["files"] / r["wall"] if r["wall"] > 0 else 0.0
    print(f"{r['link']:<6} {r['kind']:<6} {r['tool']:<10} {r['bytes'] / 1e6:>8.1f} {r['files']:>6} {r['wall']:>8.2f} "
          f"{r['rate'] / 1e6:>8.1f} {r['fps']:>8.0f} {r['scpu'] / gib:>9.2f} {r['srss'] / 1024:>9.1f} "
          f"{r['rcpu'] / gib:>9.2f} {r['rrss'] / 1024:>9.1f}  {r['state']}")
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


def ours_goals(me):
    def ratio(link, kind, other, key="rate"):
        v, o = get(link, kind, me), get(link, kind, other)
        if not v or not o or o[key] <= 0:
            return None
        return v[key] / o[key]

    print(f"goals of {me} (ratios of this run):")
    for other, want in (("syncthing", 4), ("scp", 5)):
        x = ratio("lo", "large", other)
        if x is not None:
            print(f"  loopback large file: {x:.2f}x {other} (goal >= {want}x) -> {verdict(x >= want)}")
    v = get("lo", "large", me)
    if v:
        print(f"  loopback large file: {v['rate'] / 1e9:.2f} GB/s (goal >= 2 GB/s) -> {verdict(v['rate'] >= 2e9)}")
    x = ratio("lo", "small", "rsync", "fps")
    if x is not None:
        print(f"  loopback small files: {x:.2f}x rsync's files/s (goal >= 2.4x) -> {verdict(x >= 2.4)}")
    for kind in ("large", "small"):
        key = "rate" if kind == "large" else "fps"
        x = ratio("loss", kind, "scp", key)
        if x is not None:
            print(f"  delay+loss {kind}: {x:.2f}x scp (goal >= 5x) -> {verdict(x >= 5)}")
        others = [r for r in rows if r["link"] == "loss" and r["kind"] == kind and not r["tool"].startswith("vorna")
                  and r["tool"] != "scp"]
        v = get("loss", kind, me)
        if v and others:
            best = max(others, key=lambda r: r[key])
            if best[key] > 0:
                x = v[key] / best[key]
                print(f"  delay+loss {kind}: {x:.2f}x the best other ({best['tool']}) (goal >= 2x) -> {verdict(x >= 2)}")
    v = get("lo", "large", me)
    if v:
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
