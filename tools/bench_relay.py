#!/usr/bin/env python3
"""Gateway relay benchmark driver.

Measures how long a frame takes from the terminal's serial line to the
payment gateway and back, once through the program and once through a direct
relay (socat) over the same kind of path: a pseudo-terminal on one side and
a loopback TCP connection, plain or TLS, on the other. The driver plays the
terminal (the master side of a pseudo-terminal) and the gateway (a listener
on 127.0.0.1), so both ends of every measurement are read with the same
clock. The difference of the medians is what the program adds per frame.

Usage: bench_relay.py --program build/zanther [--frames 2000] [--size 200]
                      [--tls] [--work DIR]
Prints one line per path and direction and, last, the added time.
"""
import argparse
import os
import select
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import time

STX, ETX = 0x02, 0x03
CONNECT, SRV_REQ, SRV_RES = 0x43, 0x45, 0x47


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def frame(kind, data=b""):
    body = bytes([kind, len(data) & 0xFF, len(data) >> 8]) + data
    return bytes([STX]) + body + bytes([crc8(body), ETX])


class Reader:
    """Whole frames from a descriptor or socket, with a deadline."""

    def __init__(self, recv, fileno, pending=lambda: 0):
        self.recv, self.fileno, self.pending, self.buf = recv, fileno, pending, b""

    def frame(self, timeout=5.0):
        end = time.monotonic() + timeout
        while True:
            start = self.buf.find(bytes([STX]))
            if start > 0:
                self.buf = self.buf[start:]
            if len(self.buf) >= 4:
                total = (self.buf[2] | self.buf[3] << 8) + 6
                if len(self.buf) >= total:
                    f, self.buf = self.buf[:total], self.buf[total:]
                    return f
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame")
            if not self.pending():
                select.select([self.fileno], [], [], left)
            try:
                chunk = self.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError):
                continue
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def frame_of(self, kind, data, timeout=5.0):
        """Skips acknowledgements and other frames until the awaited one."""
        want = frame(kind, data)
        while True:
            if self.frame(timeout) == want:
                return


def gateway_reader(gw):
    # Bytes a TLS socket has already decrypted do not show in select.
    return Reader(gw.recv, gw.fileno(), getattr(gw, "pending", lambda: 0))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(work):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
        "-keyout", f"{work}/ca.key", "-out", f"{work}/ca.crt", "-subj", "/CN=Bench CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{work}/gw.key",
        "-out", f"{work}/gw.csr", "-subj", "/CN=gateway.test")
    run("x509", "-req", "-sha256", "-days", "2", "-in", f"{work}/gw.csr", "-CA", f"{work}/ca.crt",
        "-CAkey", f"{work}/ca.key", "-CAcreateserial", "-out", f"{work}/gw.crt")


def gateway_listener(work, tls, legacy=False):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.set_ciphers("AES256-SHA:AES128-SHA:@SECLEVEL=0")
        # The legacy program speaks TLS 1.0 only.
        ctx.minimum_version = ssl.TLSVersion.TLSv1 if legacy else ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1 if legacy else ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(f"{work}/gw.crt", f"{work}/gw.key")
    return lsock, ctx


def accept_gateway(lsock, ctx, timeout):
    lsock.settimeout(timeout)
    conn, _ = lsock.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if ctx is not None:
        conn = ctx.wrap_socket(conn, server_side=True)
    conn.setblocking(False)
    return conn


def measure(term_fd, gw, frames, size):
    """Round trips: terminal -> gateway, then gateway -> terminal."""
    term = Reader(lambda n: os.read(term_fd, n), term_fd)
    gate = gateway_reader(gw)
    up, down = [], []
    for i in range(frames):
        data = i.to_bytes(4, "little") + bytes((i + k) & 0xFF for k in range(size - 4))
        out = frame(SRV_REQ, data)
        t0 = time.perf_counter_ns()
        os.write(term_fd, out)
        gate.frame_of(SRV_REQ, data)
        t1 = time.perf_counter_ns()
        back = frame(SRV_RES, data)
        t2 = time.perf_counter_ns()
        gw.sendall(back)
        term.frame_of(SRV_RES, data)
        t3 = time.perf_counter_ns()
        up.append((t1 - t0) / 1000)
        down.append((t3 - t2) / 1000)
    return up, down


def stats(label, values):
    values = sorted(values)
    p90 = values[int(len(values) * 0.9)]
    med = statistics.median(values)
    print(f"{label:<28} median {med:9.1f} us   p90 {p90:9.1f} us   max {values[-1]:9.1f} us")
    return med


def raw_pty():
    master, slave = os.openpty()
    import tty

    tty.setraw(slave)
    return master, slave


def run_direct(work, tls, frames, size):
    lsock, ctx = gateway_listener(work, tls)
    port = lsock.getsockname()[1]
    master, slave = raw_pty()
    far = f"OPENSSL:127.0.0.1:{port},cafile={work}/ca.crt,commonname=gateway.test,nodelay" if tls \
        else f"TCP:127.0.0.1:{port},nodelay"
    relay = subprocess.Popen(["socat", "-b", "65536", f"OPEN:{os.ttyname(slave)},rawer", far],
                             stderr=subprocess.DEVNULL)
    try:
        gw = accept_gateway(lsock, ctx, 5)
        return measure(master, gw, frames, size)
    finally:
        relay.terminate()
        relay.wait()
        os.close(master)
        os.close(slave)
        lsock.close()


def write_config(work, pty_path, gw_port, tls, legacy):
    lines = {
        "eft_port": pty_path,
        "pos_main_port": free_port(),
        "pos_device_port": free_port(),
        "log": 0,
    }
    if legacy:
        lines.update({"remoteIP_0": "127.0.0.1", "remotePort_0": gw_port, "pmg_ssl": 1 if tls else 0})
    else:
        lines.update({"pmg_addr_0": "127.0.0.1", "pmg_port_0": gw_port, "pmg_tls": 12 if tls else 0})
    with open(f"{work}/zanther.cfg", "w") as f:
        for k, v in lines.items():
            f.write(f"{k} = {v}\n")


def run_program(program, work, tls, frames, size):
    legacy = "legacy" in os.path.basename(program)
    lsock, ctx = gateway_listener(work, tls, legacy)
    master, slave = raw_pty()
    pty_path = os.ttyname(slave)
    exe = f"{work}/{os.path.basename(program)}"
    shutil.copy(program, exe)
    write_config(work, pty_path, lsock.getsockname()[1], tls, legacy)
    proc = subprocess.Popen([exe], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The program opens its serial port at start; its CONNECT opens the
        # gateway. Repeat the CONNECT until the gateway sees the connection.
        gw = None
        for _ in range(20):
            os.write(master, frame(CONNECT))
            try:
                gw = accept_gateway(lsock, ctx, 0.5)
                break
            except (socket.timeout, TimeoutError):
                continue
        if gw is None:
            raise RuntimeError("the program did not open the gateway (is its main loop running?)")
        gateway_reader(gw).frame_of(CONNECT, b"")
        return measure(master, gw, frames, size)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)
        lsock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--size", type=int, default=200)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--work", default=None)
    ap.add_argument("--direct-only", action="store_true", help="measure the direct relay alone")
    a = ap.parse_args()
    work = a.work or os.path.abspath("bench-relay-work")
    os.makedirs(work, exist_ok=True)
    if a.tls:
        make_certs(work)
    kind = "TLS" if a.tls else "plain"
    d_up, d_down = run_direct(work, a.tls, a.frames, a.size)
    print(f"# {a.frames} frames of {a.size} data bytes, {kind} gateway connection")
    du, dd = stats(f"direct {kind} term->gw", d_up), stats(f"direct {kind} gw->term", d_down)
    if a.direct_only:
        return 0
    try:
        p_up, p_down = run_program(os.path.abspath(a.program), work, a.tls, a.frames, a.size)
    except (RuntimeError, TimeoutError, ConnectionError) as e:
        print(f"program {kind}: {e}", file=sys.stderr)
        return 2
    pu, pd = stats(f"program {kind} term->gw", p_up), stats(f"program {kind} gw->term", p_down)
    print(f"added per frame ({kind}): term->gw {pu - du:.1f} us, gw->term {pd - dd:.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
