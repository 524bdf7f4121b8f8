#!/usr/bin/env python3
# Writes the configs of two fresh Syncthing homes (made by `syncthing generate`, each holding the
# files id, gui and listen) for a bench pair: A shares SRC send-only, B takes it into DST
# receive-only; no discovery, relays, NAT traversal or usage reports; the GUI without TLS on
# the address in gui, its API key "bench-" and the home's folder name.
#   syncthing_pair.py A B SRC DST [RECONNECT_SECONDS]
import os, sys, xml.etree.ElementTree as ET
a, b, src, dst = sys.argv[1:5]
reconnect = sys.argv[5] if len(sys.argv) > 5 else None
def read(h, n): return open(os.path.join(h, n)).read().strip()
for home, peer, path, kind in ((a, b, src, "sendonly"), (b, a, dst, "receiveonly")):
    cfg = os.path.join(home, "config.xml")
    tree = ET.parse(cfg)
    root = tree.getroot()
    opts = root.find("options")
    def setopt(tag, value):
        for e in opts.findall(tag): opts.remove(e)
        ET.SubElement(opts, tag).text = value
    setopt("listenAddress", read(home, "listen"))
    for tag, value in (("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                       ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                       ("startBrowser", "false"), ("autoUpgradeIntervalH", "0"),
                       ("crashReportingEnabled", "false"), ("announceLANAddresses", "false"),
                       ("setLowPriority", "false")):
        setopt(tag, value)
    if reconnect:
        setopt("reconnectionIntervalS", reconnect)
    gui = root.find("gui")
    gui.set("tls", "false")
    gui.find("address").text = read(home, "gui")
    gui.find("apikey").text = "bench-" + os.path.basename(home)
    dev = ET.SubElement(root, "device", id=read(peer, "id"), name="peer", compression="metadata",
                        introducer="false")
    ET.SubElement(dev, "address").text = read(peer, "listen")
    folder = ET.SubElement(root, "folder", id="bench", label="bench", path=path, type=kind,
                           rescanIntervalS="36000", fsWatcherEnabled="false", ignorePerms="false",
                           autoNormalize="true")
    ET.SubElement(folder, "paused").text = "true" if kind == "sendonly" else "false"
    for h in (a, b): ET.SubElement(folder, "device", id=read(h, "id"))
    ET.SubElement(folder, "minDiskFree", unit="%").text = "0"
    ET.SubElement(folder, "versioning")
    tree.write(cfg)
