#!/usr/bin/env python3
"""Independent reading of settings files for the C++ tests, on Python's json module.

Reads one hex-encoded input per line from the file named on the command line and prints one
line per input: "err" when the input is not a valid settings file, "skip" when it is valid but
holds what this oracle cannot write back faithfully (a repeated key inside an unknown or hw_bench
value), otherwise the hex of the UTF-8 file layout of the record (json.dumps with indent 2).
"""
import json
import math
import sys

KEYS = [
    ("settings_rev", "u32"), ("language", "str"), ("signal", "str"), ("transport", "str"),
    ("cipher", "str"), ("pq", "str"), ("relay", "bool"), ("no_fallback", "bool"),
    ("allow_fanout", "bool"), ("web_seed_s3", "str"), ("force_turn", "bool"),
    ("vizezaradare", "bool"), ("selected_ifaces", "strs"), ("bandwidth_mbps", "f64"),
    ("compress_codec", "str"), ("compress_level", "str"), ("dark_mode", "bool"),
    ("theme", "str"), ("speed_units", "str"), ("storage_units", "str"),
    ("resume_on_start", "bool"), ("show_start_page", "bool"), ("auto_update", "bool"),
    ("tag_enabled", "bool"), ("gen_words", "bool"), ("skip_junk", "bool"),
    ("share_usage", "bool"), ("share_diagnostics", "bool"), ("diagnostics_enabled", "bool"),
    ("security_profile", "str"), ("enforce_verification", "bool"), ("out_dir", "str"),
    ("cloud_dest_dir", "str"), ("cloud_quic", "bool"), ("cloud_http_mode", "str"),
    ("s3_dest_dir", "str"), ("s3_parallelism", "u64"), ("s3_multipath", "bool"),
    ("s3_ifaces", "strs"), ("speedtest_server", "str"), ("speedtest_transport", "str"),
    ("speedtest_streams", "u64"), ("speedtest_secs", "u64"), ("speedtest_vizezaradare", "bool"),
    ("hw_bench", "any"),
]
KIND = dict(KEYS)


class Invalid(Exception):
    pass


class Skip(Exception):
    pass


class Obj(list):
    """An object's members in order, repeated keys kept."""


class IntLit(int):
    """An integer with the literal it was read from ("-0" is a negative zero as a float)."""

    def __new__(cls, literal):
        v = super().__new__(cls, int(literal))
        v.literal = literal
        return v


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def no_constants(name):
    raise Invalid("constant " + name)


def check_text(s):
    s.encode("utf-8")  # lone surrogates from \u escapes are not text


def walk(v):
    if isinstance(v, Obj):
        for k, x in v:
            check_text(k)
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
    elif isinstance(v, str):
        check_text(v)


def as_float(v):
    try:
        return float(v)
    except OverflowError:
        return math.inf if v > 0 else -math.inf


repeated_inside = False


def plain(v):
    """A value json.dumps can write: objects as dicts, numbers normalised as the reader does."""
    global repeated_inside
    if isinstance(v, Obj):
        keys = [k for k, _ in v]
        if len(set(keys)) != len(keys):
            repeated_inside = True
        return {k: plain(x) for k, x in v}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if is_int(v):
        return int(v)
    return v


def convert(kind, v):
    if v is None:
        return None
    if kind in ("u32", "u64"):
        top = 2**32 - 1 if kind == "u32" else 2**64 - 1
        if not is_int(v) or v < 0 or v > top:
            raise Invalid(kind)
        return int(v)
    if kind == "f64":
        if not is_int(v) and type(v) is not float:
            raise Invalid(kind)
        f = -0.0 if is_int(v) and v.literal == "-0" else as_float(v)
        return f if math.isfinite(f) else None
    if kind == "bool":
        if type(v) is not bool:
            raise Invalid(kind)
        return v
    if kind == "str":
        if type(v) is not str:
            raise Invalid(kind)
        return v
    if kind == "strs":
        if type(v) is not list or any(type(x) is not str for x in v):
            raise Invalid(kind)
        return v
    return plain(v)


def record(data):
    global repeated_inside
    repeated_inside = False
    text = data.decode("utf-8")
    doc = json.loads(text, object_pairs_hook=Obj, parse_constant=no_constants, parse_int=IntLit)
    walk(doc)
    rec = {}
    written = {}  # keys whose value is set, or a non-finite number (written as null)
    if isinstance(doc, Obj):
        names = [k for k, _ in doc]
        if len(set(names)) != len(names):
            raise Invalid("duplicate key")
        pairs = list(doc)
    elif type(doc) is list:
        if len(doc) > len(KEYS):
            raise Invalid("too many values")
        pairs = list(zip([k for k, _ in KEYS], doc))
    else:
        raise Invalid("not an object")
    for k, v in pairs:
        if k in KIND:
            raw = v
            value = convert(KIND[k], v)
            if raw is not None:
                written[k] = value
        else:
            plain(v)  # unknown values must be readable, nothing more
    for k, _ in KEYS:
        if k in written:
            rec[k] = written[k]
    if repeated_inside:
        raise Skip()
    return rec


def main():
    out = []
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            line = line.strip()
            try:
                rec = record(bytes.fromhex(line))
                text = json.dumps(rec, indent=2, ensure_ascii=False)
                out.append(text.encode("utf-8").hex())
            except Skip:
                out.append("skip")
            except (Invalid, ValueError, UnicodeError, RecursionError):
                out.append("err")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
