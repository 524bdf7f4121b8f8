#!/usr/bin/env python3
"""An independent client of the speed-test server's TLS-over-TCP plane (Python's ssl on OpenSSL).

    tls_client.py HOST PORT PIN OP SECS [--alpn LIST] [--tls12] [--upload BYTES]

Prints one JSON line: {"handshake": "ok"|error, "alpn", "pin_ok", "status", "bytes", "acks", "eof"}.
"""
import hashlib
import json
import socket
import ssl
import struct
import sys
import time


def main():
    host, port, pin, op, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    args = sys.argv[6:]
    alpn = ["vorna-st/1"]
    upload = 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    i = 0
    while i < len(args):
        if args[i] == "--alpn":
            alpn = [a for a in args[i + 1].split(",") if a]
            i += 1
        elif args[i] == "--tls12":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif args[i] == "--upload":
            upload = int(args[i + 1])
            i += 1
        i += 1
    if alpn:
        ctx.set_alpn_protocols(alpn)
    out = {"handshake": "ok"}
    raw = socket.create_connection((host, port), timeout=30)
    try:
        s = ctx.wrap_socket(raw, server_hostname="vorna-cloud")
    except (ssl.SSLError, OSError) as e:
        out["handshake"] = type(e).__name__
        print(json.dumps(out))
        return
    out["alpn"] = s.selected_alpn_protocol()
    out["pin_ok"] = hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest() == pin
    body = json.dumps({"op": op, "secs": secs}, separators=(",", ":")).encode()
    try:
        s.sendall(struct.pack(">I", len(body)) + body)
        status = s.recv(1)
    except (ssl.SSLError, OSError) as e:
        out["status"] = None
        out["error"] = type(e).__name__
        print(json.dumps(out))
        return
    out["status"] = status[0] if status else None
    total, acks, start = 0, [], time.monotonic()
    if op == "down":
        while True:
            try:
                b = s.recv(262144)
            except (ssl.SSLError, OSError):
                break
            if not b:
                break
            total += len(b)
        out["eof"] = round(time.monotonic() - start, 1)
    elif op == "up":
        s.sendall(bytes(upload))
        buf = b""
        while not acks or acks[-1] < upload:
            b = s.recv(8 - len(buf))
            if not b:
                break
            buf += b
            if len(buf) == 8:
                acks.append(struct.unpack(">Q", buf)[0])
                buf = b""
        total = upload
    out["bytes"] = total
    out["acks"] = acks
    print(json.dumps(out))


main()
