#!/usr/bin/env python3
"""Small helpers of compare.sh, each a sub-command:

  measure OUT RESULT CMD...     runs CMD (output to OUT); writes "cpu_s maxrss_kib start end exit"
                                to RESULT: CPU of CMD and of every descendant it reaped, the
                                largest RSS among them, wall-clock start and end (epoch seconds)
  forward LISTEN_HOST PORT_FILE TO_HOST TO_PORT   a TCP forwarder; writes its port to PORT_FILE
  killat JOURNAL PID BYTES CHUNK    SIGKILLs PID once the resume journal holds BYTES of chunks;
                                prints the bytes it held then
  firstdata OUT BYTES           once loopback has sent BYTES more than at start, writes the epoch
                                time to OUT (reads this namespace's /proc/net/dev; runs until then)
  tree DIR                      "bytes files" under DIR (apparent sizes, regular files)
  stwait BASE KEY WHAT N SECONDS   polls a Syncthing REST API until WHAT holds: "ping" (it
                                answers), "connected" (to a device), "synced" (folder bench idle,
                                needing nothing, at sequence N or later); exit 1 after SECONDS
  pstat PID                     "cpu_s vmhwm_kib" of a running process and its descendants
"""
import asyncio
import base64
import json
import os
import signal
import subprocess
import sys
import time


def measure(out, result, cmd):
    with open(out, "w") as f:
        t0 = time.time()
        p = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT)
        signal.signal(signal.SIGTERM, lambda *_: p.terminate())
        _, status, ru = os.wait4(p.pid, 0)
        t1 = time.time()
    code = os.waitstatus_to_exitcode(status)
    with open(result + ".tmp", "w") as r:
        r.write(f"{ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {t0:.6f} {t1:.6f} {code}\n")
    os.rename(result + ".tmp", result)


def forward(listen_host, port_file, to_host, to_port):
    async def pipe(r, w):
        try:
            while data := await r.read(1 << 16):
                w.write(data)
                await w.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            w.close()

    async def handle(r1, w1):
        try:
            r2, w2 = await asyncio.open_connection(to_host, int(to_port))
        except OSError:
            w1.close()
            return
        await asyncio.gather(pipe(r1, w2), pipe(r2, w1))

    async def main():
        server = await asyncio.start_server(handle, listen_host, 0)
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.sockets[0].getsockname()[1]))
        os.rename(port_file + ".tmp", port_file)
        await server.serve_forever()

    asyncio.run(main())


def journal_bytes(journal, chunk):
    try:
        b = base64.b64decode(json.load(open(journal))["haveBitmap"])
    except (OSError, ValueError, KeyError):
        return -1
    return sum(bin(x).count("1") for x in b) * chunk


def killat(journal, pid, want, chunk):
    pid, want, chunk = int(pid), int(want), int(chunk)
    while True:
        have = journal_bytes(journal, chunk)
        if have >= want:
            os.kill(pid, signal.SIGKILL)
            print(have)
            return
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            print(-1)
            return
        time.sleep(0.005)


def lo_tx():
    for line in open("/proc/net/dev"):
        name, _, rest = line.partition(":")
        if name.strip() == "lo":
            return int(rest.split()[8])
    return 0


def firstdata(out, want):
    base, want = lo_tx(), int(want)
    while lo_tx() - base < want:
        time.sleep(0.002)
    with open(out, "w") as f:
        f.write(f"{time.time():.6f}\n")


def tree(d):
    total = files = 0
    for root, _, fs in os.walk(d):
        for f in fs:
            p = os.path.join(root, f)
            if os.path.isfile(p) and not os.path.islink(p):
                total += os.path.getsize(p)
                files += 1
    print(total, files)


def pstat(pid):
    """CPU of the process, its reaped children and its live descendants; the largest VmHWM."""
    ticks = os.sysconf("SC_CLK_TCK")
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                parent[int(d)] = int(open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, grew = {int(pid)}, True
    while grew:
        more = {p for p, pp in parent.items() if pp in tree} - tree
        grew = bool(more)
        tree |= more
    cpu, hwm = 0.0, 0
    for p in tree:
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            cpu += sum(int(x) for x in fields[11:15]) / ticks
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
        except OSError:
            pass
    print(f"{cpu:.3f} {hwm}")


def stwait(base, key, what, n, seconds):
    import urllib.request

    def get(path):
        req = urllib.request.Request(base + path, headers={"X-API-Key": key})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.load(r)

    def holds():
        if what == "ping":
            return get("/rest/system/ping").get("ping") == "pong"
        if what == "connected":
            return any(c["connected"] for c in get("/rest/system/connections")["connections"].values())
        s = get("/rest/db/status?folder=bench")
        return s["state"] == "idle" and s["needTotalItems"] == 0 and s["sequence"] >= int(n)

    deadline = time.time() + float(seconds)
    while time.time() < deadline:
        try:
            if holds():
                return
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.02)
    sys.exit(1)


def smalltree(root, count, kib):
    """COUNT files of KIB random KiB each under ROOT, a thousand to a folder."""
    count, kib = int(count), int(kib)
    for i in range(count):
        d = os.path.join(root, f"d{i // 1000:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(kib * 1024))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "measure":
        measure(args[0], args[1], args[2:])
    elif cmd == "forward":
        forward(*args)
    elif cmd == "killat":
        killat(*args)
    elif cmd == "firstdata":
        firstdata(*args)
    elif cmd == "tree":
        tree(*args)
    elif cmd == "stwait":
        stwait(*args)
    elif cmd == "pstat":
        pstat(*args)
    elif cmd == "smalltree":
        smalltree(*args)
    else:
        sys.exit(f"unknown helper {cmd}")
