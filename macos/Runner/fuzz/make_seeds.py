#!/usr/bin/env python3
"""Writes the seed inputs of the probe fuzz targets into seeds/dns and seeds/http."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def name(text):
    out = b""
    for label in text.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(id_, flags=0x8180, qd=1, an=0):
    return struct.pack(">HHHHHH", id_, flags, qd, an, 0, 0)


def question(text="a.test", qtype=1):
    return name(text) + struct.pack(">HH", qtype, 1)


def record(rtype, rdata, owner=b"\xc0\x0c"):
    return owner + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata


dns = {
    "a_record": header(7, an=1) + question() + record(1, bytes([192, 0, 2, 1])),
    "aaaa_record": header(7, an=1) + question(qtype=28) + record(28, bytes(15) + b"\1"),
    "cname_then_a": header(7, an=2) + question() + record(5, name("b.test")) + record(1, bytes([192, 0, 2, 4])),
    "cname_only": header(7, an=1) + question() + record(5, name("b.test")),
    "nxdomain": header(7, flags=0x8183) + question(),
    "rcode_2": header(7, flags=0x8182) + question(),
    "rcode_2_question_cut": (header(7, flags=0x8182) + question())[:-6],
    "not_a_response": header(7, flags=0x0100) + question(),
    "eleven_bytes": header(7)[:11],
    "wrong_lengths": header(7, an=2) + question() + record(1, bytes(16)) + record(28, bytes(4)),
    "rdata_past_end": (header(7, an=2) + question() + record(1, bytes([192, 0, 2, 1])) + record(1, bytes(4)))[:-1],
    "pointer_at_end": header(7) + b"\xc0",
    "self_pointer": header(7, an=1) + b"\xc0\x0c" + struct.pack(">HH", 1, 1) + record(1, bytes(4)),
    "names_point_at_each_other": header(7, an=1) + b"\xc0\x12" + struct.pack(">HH", 1, 1)
    + record(1, bytes(4), owner=b"\xc0\x0c"),
    "labels_127": header(7) + b"\x01x" * 127 + b"\0" + struct.pack(">HH", 1, 1),
    "labels_128": header(7) + b"\x01x" * 128 + b"\0" + struct.pack(">HH", 1, 1),
    "fixed_part_cut": (header(7, an=1) + question() + record(1, bytes(4)))[:-9],
    "ancount_65535_short": header(7, an=65535) + question(),
    "label_byte_64": header(7) + b"\x40" + bytes(8),
}


def http(reply, limit=4096, expect=b"Success", closed=False):
    return bytes([1 if closed else 0]) + struct.pack("<q", limit) + bytes([len(expect)]) + expect + reply


chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
http_seeds = {
    "ok_200": http(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSuccess"),
    "no_content_204": http(b"HTTP/1.1 204 No Content\r\n\r\n", expect=b""),
    "redirect_302": http(b"HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\n\r\n"),
    "lf_only": http(b"HTTP/1.0 200\n\nbody"),
    "length_waiting": http(b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123456789"),
    "chunked": http(chunked + b"4\r\nSucc\r\n3;x=1\r\ness\r\n0\r\n\r\n"),
    "chunk_unreadable": http(chunked + b"zz\r\nabc"),
    "chunk_cut": http(chunked + b"a\r\nabc"),
    "chunk_2_63_minus_1": http(chunked + b"7fffffffffffffff\r\nabc"),
    "chunk_2_63": http(chunked + b"8000000000000000\r\nabc"),
    "chunk_2_64": http(chunked + b"10000000000000000\r\nabc"),
    "chunk_negative_2_63": http(chunked + b"-8000000000000000\r\nabc"),
    "no_status_line": http(b"garbage\r\n\r\n"),
    "head_only_cut": http(b"HTTP/1.1 200 OK\r\n"),
    "limit_max": http(b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 2048, limit=2**63 - 1),
    "limit_min": http(b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 2048, limit=-(2**63)),
    "limit_zero_closed": http(b"HTTP/1.1 200 OK\r\n\r\n", limit=0, closed=True),
}

for folder, seeds in (("dns", dns), ("http", http_seeds)):
    path = os.path.join(here, "seeds", folder)
    os.makedirs(path, exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(path, key), "wb") as f:
            f.write(data)
