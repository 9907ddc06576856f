#!/usr/bin/env python3
"""Measures the running program against baselines taken in the same run and
prints one table. Usage: bench.py PROGRAM [--payments N] [--soak N]

- added latency, POS request's last byte -> TRN_REQ's first byte at the
  terminal, and TRN_RES's last byte -> the answer's first byte at the POS,
  p50/p99 over N payments, next to a plain loopback round trip;
- relay time per frame, terminal -> gateway through the program (plain TCP
  and TLS), next to a direct relay through a loopback forwarder;
- RSS of an idle program with TLS configured; wake-ups per second when idle;
- RSS and open descriptors before and after a soak of payments.
"""
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import zsim  # noqa: E402
import e2e  # noqa: E402


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def rss_kb(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wakeups_per_second(pid, seconds=5.0):
    def switches():
        s = proc_status(pid)
        return int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"])
    a = switches()
    time.sleep(seconds)
    return (switches() - a) / seconds


def loopback_round_trip(n):
    """A plain request/answer over loopback TCP: the floor of any latency."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    port = ls.getsockname()[1]

    def echo():
        c, _ = ls.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)
    threading.Thread(target=echo, daemon=True).start()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out = []
    for _ in range(n):
        t = time.perf_counter()
        s.sendall(b"x" * 300)
        got = 0
        while got < 300:
            got += len(s.recv(65536))
        out.append((time.perf_counter() - t) * 1e6)
    s.close()
    return out


class Program:
    def __init__(self, program, settings):
        e2e.PROGRAM = program
        self.z = e2e.Zanther(settings)
        self.pid = self.z.proc.pid

    def stop(self):
        self.z.stop()
        self.z.cleanup()


def payments(program, n):
    pos_port, eft_port = e2e.free_port(), e2e.free_port()
    dev = zsim.DeviceChannel(0)
    dev.start()
    p = Program(program, {"eft_port": "LAN", "eft_ip_port": eft_port, "pos_main_port": pos_port,
                          "pos_device_port": dev.port, "opi_res_close": 0, "timeout_opi_t4": 60,
                          "log": 16})
    e2e.wait_port(pos_port)
    term = zsim.lan_terminal("127.0.0.1", eft_port)
    time.sleep(0.3)
    pos = zsim.Pos("127.0.0.1", pos_port)
    pos.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    term.link.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    to_terminal, to_pos = [], []
    rss0 = fds0 = None
    for i in range(n):
        if i == 10:
            rss0, fds0 = rss_kb(p.pid), fd_count(p.pid)
        t0 = time.perf_counter()
        pos.send(zsim.card_request("CardPayment", "12.50", request_id=str(i % 9999 + 1)))
        # The first byte of the TRN_REQ at the terminal.
        select.select([term.link.sock], [], [], 10)
        to_terminal.append((time.perf_counter() - t0) * 1e6)
        got = term.link.recv(10)
        while got is not None and got[0] != zsim.TRN_REQ:
            got = term.link.recv(10)
        req = zsim.fields(got[1].decode("latin-1"))
        term.link.send(zsim.ACK)
        t1 = time.perf_counter()
        term.link.send(zsim.TRN_RES, term.result_text(req))
        select.select([pos.sock], [], [], 10)
        to_pos.append((time.perf_counter() - t1) * 1e6)
        ans = pos.answer(10)
        if ans is None or zsim.attr(ans, "OverallResult") != "Success":
            raise SystemExit("payment %d failed: %r" % (i, ans))
        term.link.recv(1)  # the program's ACK of the result
    rss1, fds1 = rss_kb(p.pid), fd_count(p.pid)
    pos.close()
    term.link.close()
    p.stop()
    dev.close()
    return to_terminal, to_pos, (rss0, rss1, fds0, fds1)


def relay_rounds(link, n, ack):
    """n SRV_REQ rounds from the terminal's side: the time of each in
    microseconds per frame relayed (two frames a round). ack: the terminal
    acknowledges each SRV_RES."""
    times = []
    for i in range(n):
        t = time.perf_counter()
        link.send(zsim.SRV_REQ, b"\x1bH" + b"%06d" % i)
        while True:
            f = link.recv(10)
            if f is None:
                raise SystemExit("relay: no answer to frame %d" % i)
            if f[0] == zsim.SRV_RES:
                break
        times.append((time.perf_counter() - t) * 1e6 / 2)
        if ack:
            link.send(zsim.ACK)
    return times


def relay(program, n, tls):
    gw = zsim.Gateway(0)
    cert_dir = None
    if tls:
        cert_dir = tempfile.mkdtemp()
        key, crt = os.path.join(cert_dir, "k.pem"), os.path.join(cert_dir, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        crt, "-days", "2", "-subj", "/CN=gw"], check=True, capture_output=True)
        gw = zsim.Gateway(0, crt, key)
    gw.start()
    pair = e2e.SerialPair()
    pos_port = e2e.free_port()
    settings = {"eft_port": os.path.realpath(pair.a), "pos_main_port": pos_port, "pmg_addr_0": "127.0.0.1",
                "pmg_port_0": gw.port, "log": 16, "keep_alive": 0}
    if tls:
        settings["pmg_tls"] = 12
    e2e.PROGRAM = program
    files = {"ca.crt": os.path.join(cert_dir, "c.pem")} if tls else None
    z = e2e.Zanther(settings, files=files)
    e2e.wait_port(pos_port)
    term = zsim.serial_terminal(pair.b)
    link = term.link
    link.send(zsim.CONNECT)
    link.recv(10)
    times = relay_rounds(link, n, ack=True)
    rss = rss_kb(z.proc.pid)
    link.send(zsim.DISCONNECT)
    z.stop()
    z.cleanup()
    pair.close()
    gw.close()
    return times, rss


def direct_relay(n):
    """The same round trip through a plain loopback forwarder and socat."""
    pair = e2e.SerialPair()
    gw = zsim.Gateway(0)
    gw.start()
    s = socket.create_connection(("127.0.0.1", gw.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    fd_a = os.open(pair.a, os.O_RDWR | os.O_NOCTTY)
    import tty
    tty.setraw(fd_a)
    stop = [False]

    def pump():
        try:
            pump_frames()
        except OSError:
            return  # the pair closed under us at the end

    def pump_frames():
        while not stop[0]:
            r, _, _ = select.select([fd_a, s], [], [], 0.2)
            if fd_a in r:
                s.sendall(os.read(fd_a, 65536))
            if s in r:
                d = s.recv(65536)
                if not d:
                    return
                os.write(fd_a, d)
    threading.Thread(target=pump, daemon=True).start()
    term = zsim.serial_terminal(pair.b)
    link = term.link
    times = relay_rounds(link, n, ack=False)
    stop[0] = True
    s.close()
    gw.close()
    pair.close()
    return times


def idle(program, tls):
    pos_port = e2e.free_port()
    settings = {"eft_port": "LAN", "eft_ip_port": e2e.free_port(), "pos_main_port": pos_port, "log": 0}
    if tls:
        settings.update({"pmg_addr_0": "127.0.0.1", "pmg_port_0": 9, "pmg_tls": 12})
    p = Program(program, settings)
    e2e.wait_port(pos_port)
    time.sleep(1)
    rss = rss_kb(p.pid)
    wake = wakeups_per_second(p.pid)
    p.stop()
    return rss, wake


def main():
    program = os.path.abspath(sys.argv[1])
    n = int(sys.argv[sys.argv.index("--payments") + 1]) if "--payments" in sys.argv else 1000
    soak = int(sys.argv[sys.argv.index("--soak") + 1]) if "--soak" in sys.argv else 10000
    base = loopback_round_trip(n)
    to_t, to_p, _ = payments(program, n)
    relay_plain, _ = relay(program, 200, False)
    relay_tls, _ = relay(program, 200, True)
    direct = direct_relay(200)
    rss_idle, wake = idle(program, True)
    _, _, (rss0, rss1, fd0, fd1) = payments(program, soak)
    rows = [
        ("POS request -> TRN_REQ, p50 / p99 (us)", "%.0f / %.0f" % (pct(to_t, 50), pct(to_t, 99)),
         "loopback round trip %.0f / %.0f" % (pct(base, 50), pct(base, 99)), "p99 < 1000 added"),
        ("TRN_RES -> POS answer, p50 / p99 (us)", "%.0f / %.0f" % (pct(to_p, 50), pct(to_p, 99)),
         "loopback round trip %.0f / %.0f" % (pct(base, 50), pct(base, 99)), "p99 < 1000 added"),
        ("relay per frame, plain, median (us)", "%.0f" % statistics.median(relay_plain),
         "direct relay %.0f" % statistics.median(direct), "< 100 added"),
        ("relay per frame, TLS, median (us)", "%.0f" % statistics.median(relay_tls),
         "direct relay %.0f" % statistics.median(direct), "< 100 added"),
        ("idle RSS with TLS configured (MB)", "%.1f" % (rss_idle / 1024), "-", "< 12"),
        ("idle wake-ups per second", "%.1f" % wake, "-", "<= 2"),
        ("RSS before / after %d payments (MB)" % soak, "%.1f / %.1f" % (rss0 / 1024, rss1 / 1024), "-", "flat"),
        ("open descriptors before / after", "%d / %d" % (fd0, fd1), "-", "flat"),
    ]
    w = max(len(r[0]) for r in rows)
    print("%-*s  %-16s  %-36s  %s" % (w, "measure", "zanther", "baseline (same run)", "target"))
    for r in rows:
        print("%-*s  %-16s  %-36s  %s" % (w, r[0], r[1], r[2], r[3]))


if __name__ == "__main__":
    main()
