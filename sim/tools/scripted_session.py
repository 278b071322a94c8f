#!/usr/bin/env python3
"""A fixed conversation with one qzbps-sim on a pty, for comparing frame logs.

    sim/tools/scripted_session.py QZBPS_SIM FRAME_LOG [--server-version V]

Starts QZBPS_SIM --pty --frame-log FRAME_LOG, sends the same requests every
time (one at a time, each answered before the next) and stops the simulator.
Two simulator builds that put the same bytes on the wire give frame logs that
differ only in their time stamps:

    diff <(sed 's/"t":[0-9.]*,//' before.jsonl) <(sed 's/"t":[0-9.]*,//' after.jsonl)
"""
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import tty

MAC = bytes.fromhex("02515a000001")


def frame(cmd_id, payload=b"", isset=True, seq=1):
    head = struct.pack("<BBHBBH", 0x55, 0, len(payload) + 10, seq, 0, 0)
    head += struct.pack("<HH", 0xFFFF, cmd_id * 4 + (1 if isset else 0))
    body = head + payload
    c = sum(body) & 0xFF
    return body + bytes([c, 255 - c])


def ovis(data):
    return b"\xee\x4e\xae\x0a" + MAC + struct.pack("<H", len(data)) + data


def u32(*v):
    return struct.pack("<" + "I" * len(v), *v)


def text(s):
    return s.encode() + b"\0"  # a string on the wire: the text and a zero byte


def requests(old):
    login = u32(0) + (b"" if old else u32(30)) + text("admin")
    fw = bytes(range(200))
    js = b'{"inject1":{"interval":5}}'
    piece = u32(len(js), 0, len(js)) + js
    out = []
    if old:
        out.append(b"+++AT")
    out += [
        frame(92, isset=False, seq=10),                      # SYSINFO before login
        frame(8, b"X" * 5, seq=11),                          # SN SET without login: NO_AUTH
        frame(10, login, seq=12),                            # AUTH login
        frame(11, isset=False, seq=13),                      # LIST_CMD
        frame(8, b"QZSCRIPT01".ljust(64, b"\0"), seq=14),    # SN SET
        frame(8, isset=False, seq=15),                       # SN GET
        frame(31, text("eth0"), isset=False, seq=16),        # NETCONF GET
        frame(32, text('{"enable":1}'), seq=17),             # IOTCONF SET
        frame(20, u32(0, 1) + text("/data/a.bin"), seq=18),  # FILEOPS open for write
        frame(20, u32(2, 4) + b"abcd", seq=19),              # FILEOPS write
        frame(20, u32(1), seq=20),                           # FILEOPS close
        frame(20, u32(5) + text("/data"), seq=21),           # FILEOPS list
        frame(4, u32(200, 0) + struct.pack("<HH", 1, 100) + fw[:100], seq=22),    # FIRMWARE
        frame(4, u32(200, 100) + struct.pack("<HH", 1, 100) + fw[100:], seq=23),  # FIRMWARE, last
        frame(6, u32(4, 0, 4) + b"keys", seq=24),            # FIRMWARE_KEY
        frame(2048, piece, seq=25),                          # ORV_FLOW_NODE SET, one piece
        frame(2048, text("inject1"), isset=False, seq=26),   # ORV_FLOW_NODE GET
        frame(3, b"test-bytes", seq=27),                     # TEST SET
        frame(95, u32(100), isset=False, seq=28),            # CPULOAD
        frame(2061, text("main;ghost"), seq=29),             # LOAD_ORV_FLOW_GRAPH
        frame(92, isset=False, seq=30)[:-1] + b"\0",         # a broken trailer
        frame(9999, isset=False, seq=31),                    # a command nobody serves
    ]
    if old:
        out.append(frame(1, seq=32))                         # EXIT to plain mode
    return out


def main():
    sim, log = sys.argv[1], sys.argv[2]
    version = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--server-version" else "1.1.0"
    old = version != "1.1.0" and tuple(int(x) for x in version.split(".")) < (1, 1, 0)
    root = tempfile.mkdtemp(prefix="qzbps-session-")
    p = subprocess.Popen([sim, "--pty", "--server-version", version, "--root", root, "--frame-log", log,
                          "--event-delay-ms", "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        path = p.stdout.readline().decode().strip()
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        for req in requests(old):
            os.write(fd, ovis(req))
            end = time.time() + 0.4
            while time.time() < end:  # everything the request caused, events included
                r, _, _ = select.select([fd], [], [], 0.05)
                if r:
                    os.read(fd, 65536)
        os.close(fd)
    finally:
        p.terminate()
        p.wait()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
