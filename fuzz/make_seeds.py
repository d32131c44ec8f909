#!/usr/bin/env python3
"""Writes the seeds of the MQTT packet, broker URL and option parser fuzz targets into
fuzz/corpus-mqtt_packet, fuzz/corpus-mqtt_url and fuzz/corpus-flags (the OSC seeds come
from make_corpus.py)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def length(n):
    out = b""
    while True:
        digit = n % 128
        n //= 128
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out


def packet(first, body):
    return bytes([first]) + length(len(body)) + body


# Each packet seed: a read size, a bound selector (below 128: the real 64 KiB bound; else
# the bound is the value minus 128), then the bytes from the broker.
CONNACK = packet(0x20, b"\x00\x00")
PINGRESP = packet(0xD0, b"")
PUBLISH = packet(0x30, b"\x00\x05topic" + b"payload")
packet_seeds = {
    "connack": b"\x00\x00" + CONNACK,
    "connack_refused": b"\x00\x00" + packet(0x20, b"\x00\x05"),
    "connack_then_more": b"\x03\x00" + CONNACK + PINGRESP + PUBLISH + PINGRESP,
    "suback_unasked": b"\x01\x00" + CONNACK + packet(0x90, b"\x00\x01\x00"),
    "announced_too_large": b"\x02\x00" + CONNACK + b"\x30" + length(200 << 20) + b"xxxx",
    "at_small_bound": b"\x05\x8a" + packet(0x30, b"\x00\x01t" + b"x" * 7) + CONNACK,
    "above_small_bound": b"\x05\x8a" + packet(0x30, b"\x00\x01t" + b"x" * 8),
    "length_five_bytes": b"\x00\x00\xd0\xff\xff\xff\xff\x01",
    "reserved_type": b"\x00\x00\xf0\x00",
    "cut_short": b"\x07\x00" + PUBLISH[:-3],
}

url_seeds = {
    "tcp": "tcp://127.0.0.1:1883\n\n\n\n",
    "user_info": "mqtt://us%40er:p@ss@broker.example:1883\n\n\n\n",
    "ipv6": "tls://[::1]:8883\nsocks5h://u:p@[::1]:1080\n\n\n",
    "socks_excluded": "tcp://Broker.Example.:1883\nsocks5://proxy:1080\n.example, 10.0.0.1:1883 ,[::1]\n\n",
    "ws_http_proxy": "ws://h/mqtt?x=1\n\nh:81\nproxy:3128\nhttps://p\n",
    "wss_unusable": "wss://h\n\n*\nftp://x\nsocks5://p\n",
    "bad_port": "tcp://h:65536\n\n\n\n",
    "no_host": "unix:///run/mosquitto.sock\n\n\n\n",
}

flag_seeds = {
    "defaults": b"",
    "all": b"\0".join([b"-wing", b"10.0.0.5", b"--recv=2224", b"-recvIP", b"0.0.0.0",
                       b"-mqttbroker=tls://b:8883", b"-mqtttopic", b"/kel/alert",
                       b"-mqttusername", b"u", b"-mqttpassword=p", b"-mqttclientid", b""]),
    "help": b"-h",
    "ints": b"\0".join([b"-recv", b"0x8AE", b"-recv=-0b1", b"-recv", b"99999999999999999999"]),
    "unknown": b"-recvip=::1",
    "bad_syntax": b"---recv=1",
    "missing_value": b"-recv",
    "terminator": b"\0".join([b"--", b"-wing", b"x"]),
    "utf8": "-wing=\u00e9\u2028\x1b[31m\xff".encode("utf-8", "surrogateescape") + b"\xc3",
}


def write(folder, seeds):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


write("corpus-mqtt_packet", packet_seeds)
write("corpus-mqtt_url", url_seeds)
write("corpus-flags", flag_seeds)
