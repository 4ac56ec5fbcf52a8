#!/usr/bin/python3
"""Decodes IEC 104 data units with scapy (an independent codec) for the tests.

Each argument is one ASDU in hex (cause 2 bytes, common address 2 bytes,
object address 3 bytes). It is wrapped in an I-frame header, decoded with
scapy.contrib.scada.iec104.iec104_decode, and printed as one JSON line:
the identifier fields, the objects' fields, the class of each object, how
many bytes the objects took, any bytes scapy could not place ("rest") and the
names of fields the bytes ran out before ("missing").
"""
import json
import sys

from scapy.contrib.scada.iec104 import iec104_decode
from scapy.packet import Raw, Padding


def plain(v):
    if isinstance(v, (bytes, bytearray)):
        return v.hex()
    if isinstance(v, (int, float, str)) or v is None:
        return v
    return str(v)


def decode(hexunit):
    unit = bytes.fromhex(hexunit)
    frame = bytes([0x68, len(unit) + 4, 0, 0, 0, 0]) + unit
    p = iec104_decode(frame)
    out = {"class": type(p).__name__}
    if not hasattr(p, "type_id"):
        return out
    for k in ("type_id", "sq", "num_io", "test", "ack", "cot", "origin_address", "common_asdu_address",
              "information_object_address"):
        if k in p.fields:
            out[k] = plain(p.fields[k])
    ios, classes, rest, used, missing = [], [], "", 0, []
    for io in p.io or []:
        if isinstance(io, (Raw, Padding)):
            rest += bytes(io).hex()
            continue
        fields = {k: plain(v) for k, v in io.fields.items()}
        ios.append(fields)
        classes.append(type(io).__name__)
        missing += [f.name for f in io.fields_desc if f.name not in io.fields]
        tail = io.payload
        body = len(bytes(io)) - (len(bytes(tail)) if tail else 0)
        used += body
        while tail:
            if isinstance(tail, (Raw, Padding)):
                rest += bytes(tail).hex()
            tail = tail.payload
    out["io"] = ios
    out["io_class"] = classes
    out["used"] = used
    out["rest"] = rest
    out["missing"] = missing
    return out


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        print(json.dumps(decode(arg)))
