#!/usr/bin/env python3
"""Writes the seed datagrams of fuzz/corpus: the console's answers, our requests, bundles
and every argument type, plus a few broken ones that the decoder must refuse."""
import os
import struct
import sys


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def s(text):
    return pad(text.encode() + b"\0")


def msg(address, tags="", *args):
    out = s(address) + s("," + tags)
    for tag, value in zip(tags, args):
        if tag == "i":
            out += struct.pack(">i", value)
        elif tag == "f":
            out += struct.pack(">f", value)
        elif tag == "s":
            out += s(value)
        elif tag == "b":
            out += struct.pack(">i", len(value)) + pad(value)
        elif tag == "h":
            out += struct.pack(">q", value)
        elif tag == "d":
            out += struct.pack(">d", value)
        elif tag == "t":
            out += struct.pack(">Q", value)
    return out


def bundle(timetag, *elements):
    out = s("#bundle") + struct.pack(">Q", timetag)
    for e in elements:
        out += struct.pack(">i", len(e)) + e
    return out


STATE = "/cards/wlive/1/$stat/state"
SDFREE = "/cards/wlive/2/$stat/sdfree"
seeds = {
    "state_reply": msg(STATE, "s", "REC"),
    "sdfree_reply_sif": msg(SDFREE, "sif", "1:59:59", 7199, 7199000.0),
    "sdfree_reply_ssf": msg(SDFREE, "ssf", "0:04:59", "299", 299000.0),
    "sdfree_reply_iif": msg(SDFREE, "iif", 1, 2, float("nan")),
    "etime_reply": msg("/cards/wlive/1/$stat/etime", "si", "0:10:00", 600),
    "request": msg("/2224" + STATE),
    "address_only": s("/cards/wlive/1/$stat/tracks"),
    "every_tag": msg("/x", "ifsbhdtTFN", -7, 1e6, "text", b"\x01\x02\x03", -(2**40), 2.5e-5, 1),
    "unknown_tag": msg("/x", "c") + struct.pack(">i", 65),
    "truncated": msg(STATE, "s", "STOP")[:-6],
    "bundle_nested": bundle(1, msg(STATE, "s", "PLAY"),
                            bundle(0, msg(SDFREE, "f", 1.0), bundle(1))),
    "bundle_future": bundle((1893456000 + 2208988800) << 32, msg(STATE, "s", "PAUSE")),
    "bundle_bad_size": s("#bundle") + struct.pack(">Qi", 1, 1000) + msg(STATE, "s", "REC"),
    # A string whose zero is there but whose padding the end of the datagram cuts short.
    "padding_cut_short": msg(STATE, "s", "STOP")[:-3],
    "escapes_in_address": msg("/x\nSending alert: forged\x1b[2J\x9b", "s", "\r\t\x7f"),
    "long_unknown": msg("/" + "u" * 700, "s", "v" * 300),
}

out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out_dir, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)
