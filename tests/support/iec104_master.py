#!/usr/bin/python3
"""A scripted IEC 104 master for the tests, on a plain socket.

    iec104_master.py HOST PORT STEPS [LOCAL_PORT]

STEPS is a JSON list run in order; frames are built with scapy's
scapy.contrib.scada.iec104 and replies decoded with tests/support/iec104_decode.py.
Every frame received and every event is printed as one JSON line.

Steps:
  {"u": "startdt_act"}             a U-frame (startdt_act, stopdt_act, testfr_act, testfr_con, ...)
  {"s": null}                       an S-frame acknowledging what was received (or {"s": n})
  {"i": {"type": 100, "cot": 6, "ca": 1, "io": "C_IC_NA_1", "fields": {...}, "num_io": 1, "tail": "hex"}}
                                    an I-frame with the next N(S) (io: the scapy IO class without IEC104_IO_/_IOA;
                                    "neg": 1 and "test": 1 set the P/N and T bits of the cause)
  {"asdu": "hex"}                  an I-frame carrying these data-unit bytes as they are
  {"raw": "hex"}                   bytes as they are
  {"expect": n, "timeout": s}      receive n frames (prints {"kind": "timeout"} when they do not come)
  {"quiet": s}                     receive for s seconds; prints what came
  {"sleep": s}
  {"mark": name}                   prints {"kind": "mark", "name": name} (a time to measure from)
  {"wait_close": s}                wait until the server closes; prints {"kind": "closed", "after": t}
  {"reset": true}                  close with SO_LINGER 0 and end
  {"close": true}                  close and end
Options (first element may be {"options": {...}}): "autotest": answer TESTFR act.
"""
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iec104_decode import decode  # noqa: E402

import scapy.contrib.scada.iec104 as iec  # noqa: E402


T0 = time.monotonic()


def finite(v):
    """NaN and infinity as text: JSON has no literal for them."""
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return str(v)
    if isinstance(v, dict):
        return {k: finite(x) for k, x in v.items()}
    if isinstance(v, list):
        return [finite(x) for x in v]
    return v


def out(obj):
    obj["t"] = round(time.monotonic() - T0, 3)
    print(json.dumps(finite(obj)), flush=True)


class Master:
    def __init__(self, host, port, local_port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if local_port:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", local_port))
        self.sock.settimeout(10)
        self.sock.connect((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.ns = 0
        self.nr = 0
        self.autotest = False
        self.closed = False

    def send(self, b):
        self.sock.sendall(bytes(b))

    def frame(self, timeout):
        """One frame, or None at the timeout; 'closed' when the server closed."""
        end = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 2 and len(self.buf) >= self.buf[1] + 2:
                n = self.buf[1] + 2
                f, self.buf = self.buf[:n], self.buf[n:]
                return f
            if self.closed:
                return "closed"
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            try:
                d = self.sock.recv(65536)
            except (ConnectionResetError, OSError):
                d = b""
            if not d:
                self.closed = True
                continue
            self.buf += d

    def show(self, f):
        if f[2] & 1 == 0:
            ns = (f[2] >> 1) | (f[3] << 7)
            nr = (f[4] >> 1) | (f[5] << 7)
            self.nr = (ns + 1) % 32768
            asdu = f[6:].hex()
            d = decode(asdu) if asdu else {}
            rec = {"kind": "I", "ns": ns, "nr": nr, "len": f[1], "asdu": asdu}
            if f[6:]:
                rec["type"] = f[6]
                rec["cot"] = f[8] & 0x3F
                rec["neg"] = bool(f[8] & 0x40)
                rec["test"] = bool(f[8] & 0x80)
                rec["ca"] = f[10] | (f[11] << 8)
                rec["num"] = f[7] & 0x7F
                rec["decoded"] = d
            out(rec)
        elif f[2] & 3 == 1:
            out({"kind": "S", "nr": (f[4] >> 1) | (f[5] << 7), "hex": f.hex()})
        else:
            fn = f[2] & 0xFC
            out({"kind": "U", "fn": fn, "hex": f.hex()})
            if fn == 0x40 and self.autotest:
                self.send(iec.IEC104_U_Message(testfr_con=1))

    def receive(self, n, timeout):
        got = 0
        end = time.monotonic() + timeout
        while got < n:
            f = self.frame(max(0, end - time.monotonic()))
            if f is None:
                out({"kind": "timeout", "got": got})
                return
            if f == "closed":
                out({"kind": "closed"})
                return
            self.show(f)
            got += 1

    def quiet(self, secs):
        end = time.monotonic() + secs
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            f = self.frame(left)
            if f is None:
                return
            if f == "closed":
                out({"kind": "closed"})
                return
            self.show(f)

    def i_frame(self, want):
        cls = getattr(iec, "IEC104_IO_" + want["io"] + "_IOA")
        io = cls(**want.get("fields", {}))
        kw = dict(tx_seq_num=self.ns, rx_seq_num=self.nr, type_id=want["type"], cot=want["cot"],
                  common_asdu_address=want.get("ca", 1), io=io)
        if "num_io" in want:
            kw["num_io"] = want["num_io"]
        if want.get("neg"):
            kw["ack"] = 1
        if want.get("test"):
            kw["test"] = 1
        p = bytes(iec.IEC104_I_Message_SingleIOA(**kw))
        tail = bytes.fromhex(want.get("tail", ""))
        if tail:
            p = p[:1] + bytes([p[1] + len(tail)]) + p[2:] + tail
        self.ns = (self.ns + 1) % 32768
        return p

    def asdu_frame(self, hexunit):
        unit = bytes.fromhex(hexunit)
        hdr = bytes([0x68, len(unit) + 4, (self.ns << 1) & 0xFF, self.ns >> 7, (self.nr << 1) & 0xFF, self.nr >> 7])
        self.ns = (self.ns + 1) % 32768
        return hdr + unit


def main():
    host, port, steps = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    m = Master(host, port, int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    out({"kind": "connected", "local": m.sock.getsockname()[1]})
    start = time.monotonic()
    for st in steps:
        if "options" in st:
            m.autotest = st["options"].get("autotest", False)
        elif "u" in st:
            m.send(iec.IEC104_U_Message(**{st["u"]: 1}))
        elif "s" in st:
            m.send(iec.IEC104_S_Message(rx_seq_num=m.nr if st["s"] is None else st["s"]))
        elif "i" in st:
            m.send(m.i_frame(st["i"]))
        elif "asdu" in st:
            m.send(m.asdu_frame(st["asdu"]))
        elif "raw" in st:
            m.send(bytes.fromhex(st["raw"]))
        elif "expect" in st:
            m.receive(st["expect"], st.get("timeout", 5))
        elif "quiet" in st:
            m.quiet(st["quiet"])
        elif "sleep" in st:
            time.sleep(st["sleep"])
        elif "mark" in st:
            out({"kind": "mark", "name": st["mark"]})
        elif "wait_close" in st:
            t0 = time.monotonic()
            while True:
                f = m.frame(max(0, t0 + st["wait_close"] - time.monotonic()))
                if f is None:
                    out({"kind": "timeout"})
                    break
                if f == "closed":
                    out({"kind": "closed", "after": time.monotonic() - start})
                    break
                m.show(f)
        elif "reset" in st:
            m.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            m.sock.close()
            return
        elif "close" in st:
            m.sock.close()
            return
    m.sock.close()


if __name__ == "__main__":
    main()
