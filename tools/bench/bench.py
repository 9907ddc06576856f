#!/usr/bin/env python3
"""Measures the running program against baselines taken in the same run and
prints one table. Usage: bench.py PROGRAM DRIVER [--payments N] [--soak N]
[--rounds N] [--relay-runs N]

The traffic comes from DRIVER (tools/bench/bench_driver.cpp), which plays the
POS and a LAN terminal, or a serial terminal and the gateway, in one process:
- added latency, POS request's last byte -> TRN_REQ's first byte at the
  terminal, and TRN_RES's last byte -> the answer's first byte at the POS,
  p50/p99 over N payments, next to a plain loopback round trip;
- system calls per payment (strace -c over N payments, next to the
  protocol's 9: three waits, three reads, three writes), per relay round of
  three frames, and per idle second; CPU time per payment;
- relay time per frame, terminal -> gateway and back through the program
  (plain TCP and TLS), next to socat between the same two ends: the median
  of several runs of each, taken in turns;
- RSS of an idle program with TLS configured; wake-ups per second when idle;
- RSS and open descriptors before and after a soak of payments.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import zsim  # noqa: E402
import e2e  # noqa: E402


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


class Driver:
    """The traffic driver, talked to by lines."""

    def __init__(self, driver, *args):
        self.proc = subprocess.Popen([driver] + [str(a) for a in args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.first = self.proc.stdout.readline().split()
        if not self.first:
            raise SystemExit("driver: no start (%s)" % " ".join(map(str, args)))

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if not answer:
            raise SystemExit("driver: no answer to %r" % line)
        return answer

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        self.proc.wait(10)


class Syscalls:
    """strace -c attached to a running process until stop()."""

    def __init__(self, pid):
        self.out = tempfile.mktemp(prefix="bench-strace-")
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", self.out],
                                     stderr=subprocess.PIPE, text=True)
        # strace says when it is attached.
        line = self.proc.stderr.readline()
        if "attached" not in line:
            raise SystemExit("strace: %s" % line.strip())

    def stop(self):
        """Total calls and the calls by name."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)
        by_name = {}
        with open(self.out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    by_name[parts[-1]] = int(parts[3])
        os.unlink(self.out)
        return sum(by_name.values()), by_name


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def breakdown(by_name, per):
    return " ".join("%s %.1f" % (k, v / per) for k, v in sorted(by_name.items(), key=lambda kv: -kv[1])[:5])


def loopback_round_trip(driver, n):
    d = Driver(driver, "rtt", n)
    _, _, p50, p99 = d.first
    d.proc.wait(10)
    return float(p50), float(p99)


class Program:
    def __init__(self, program, settings, files=None):
        e2e.PROGRAM = program
        self.z = e2e.Zanther(settings, files=files)
        self.pid = self.z.proc.pid

    def stop(self):
        self.z.stop()
        self.z.cleanup()


def payments(program, driver, n, soak=0):
    """Latency, CPU and system calls over n payments each; with soak, RSS and
    descriptors before and after that many more."""
    pos_port, eft_port = e2e.free_port(), e2e.free_port()
    dev = zsim.DeviceChannel(0)
    dev.start()
    p = Program(program, {"eft_port": "LAN", "eft_ip_port": eft_port, "pos_main_port": pos_port,
                          "pos_device_port": dev.port, "opi_res_close": 0, "timeout_opi_t4": 60,
                          "log": 16})
    e2e.wait_port(pos_port)
    d = Driver(driver, "payments", pos_port, eft_port)
    out = {}
    d.ask("pay 50")  # the first payments open what stays open
    cpu0 = cpu_ns(p.pid)
    _, _, t50, t99, p50, p99 = d.ask("pay %d" % n)
    out["cpu_us"] = (cpu_ns(p.pid) - cpu0) / 1000.0 / n
    out["to_terminal"] = (float(t50), float(t99))
    out["to_pos"] = (float(p50), float(p99))
    # Counted with the terminal's ACK and its result apart, as a real
    # terminal sends them (strace slows the program enough to join them).
    trace = Syscalls(p.pid)
    d.ask("pay %d 2000" % n)
    total, by_name = trace.stop()
    out["calls"] = total / n
    out["calls_by_name"] = breakdown(by_name, n)
    if soak:
        out["rss0"], out["fds0"] = rss_kb(p.pid), fd_count(p.pid)
        d.ask("pay %d" % soak)
        out["rss1"], out["fds1"] = rss_kb(p.pid), fd_count(p.pid)
    d.close()
    p.stop()
    dev.close()
    return out


def make_cert():
    cert_dir = tempfile.mkdtemp()
    key, crt = os.path.join(cert_dir, "k.pem"), os.path.join(cert_dir, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    crt, "-days", "2", "-subj", "/CN=gw"], check=True, capture_output=True)
    return cert_dir, crt, key


def relay(program, driver, n, cert, count_calls=False):
    """Per frame p50 through the program (over TLS when cert is a (crt, key)
    pair); with count_calls, the system calls of a relay round."""
    crt, key = cert or (None, None)
    d = Driver(driver, "relay", *((crt, key) if cert else ()))
    _, slave, gw_port = d.first
    settings = {"eft_port": slave, "pos_main_port": e2e.free_port(), "pmg_addr_0": "127.0.0.1",
                "pmg_port_0": gw_port, "log": 16, "keep_alive": 0}
    if cert:
        settings["pmg_tls"] = 12
    p = Program(program, settings, files={"ca.crt": crt} if cert else None)
    e2e.wait_port(settings["pos_main_port"])
    d.ask("connect")
    d.ask("rounds 50")
    _, _, p50, _ = d.ask("rounds %d" % n)
    calls = None
    if count_calls:
        trace = Syscalls(p.pid)
        d.ask("rounds %d" % n)
        total, by_name = trace.stop()
        calls = (total / n, breakdown(by_name, n))
    d.close()
    p.stop()
    return float(p50), calls


def socat_relay(driver, n, cert):
    """The same rounds through socat between the same two ends."""
    crt, key = cert or (None, None)
    d = Driver(driver, "relay", *((crt, key) if cert else ()))
    _, slave, gw_port = d.first
    far = ("OPENSSL:127.0.0.1:%s,verify=0,cipher=AES256-SHA,openssl-max-proto-version=TLS1.2,nodelay" % gw_port
           if cert else "TCP:127.0.0.1:%s,nodelay" % gw_port)
    s = subprocess.Popen(["socat", "-b", "65536", "FILE:%s,raw,echo=0" % slave, far],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d.ask("connect")
    d.ask("rounds 50")
    _, _, p50, _ = d.ask("rounds %d" % n)
    d.close()
    s.terminate()
    s.wait(10)
    return float(p50)


def relay_against_socat(program, driver, n, runs, tls):
    """Medians of runs alternating between the program and socat, each going
    first in every other pair, so that a change in the machine's state during
    the bench falls on both alike (a single run's p50 moves by a third from
    one run to the next here)."""
    cert_dir, crt, key = make_cert() if tls else (None, None, None)
    cert = (crt, key) if tls else None
    ours, theirs = [], []
    for k in range(runs):
        if k % 2 == 1:
            theirs.append(socat_relay(driver, n, cert))
        ours.append(relay(program, driver, n, cert)[0])
        if k % 2 == 0:
            theirs.append(socat_relay(driver, n, cert))
    if cert_dir:
        shutil.rmtree(cert_dir, ignore_errors=True)
    return statistics.median(ours), statistics.median(theirs), ours, theirs


def spread(values):
    return "%.0f-%.0f" % (min(values), max(values))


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
    trace = Syscalls(p.pid)
    time.sleep(5)
    total, by_name = trace.stop()
    p.stop()
    return rss, wake, total / 5.0, breakdown(by_name, 5.0)


def option(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def main():
    program = os.path.abspath(sys.argv[1])
    driver = os.path.abspath(sys.argv[2])
    n = option("--payments", 1000)
    soak = option("--soak", 10000)
    rounds = option("--rounds", 1000)
    runs = option("--relay-runs", 11)
    base50, base99 = loopback_round_trip(driver, n)
    pay = payments(program, driver, n, soak)
    _, relay_calls = relay(program, driver, rounds, None, count_calls=True)
    relay_plain, socat_plain, plain_runs, socat_plain_runs = relay_against_socat(program, driver, rounds, runs, False)
    relay_tls, socat_tls, tls_runs, socat_tls_runs = relay_against_socat(program, driver, rounds, runs, True)
    rss_idle, wake, idle_calls, idle_names = idle(program, True)
    t50, t99 = pay["to_terminal"]
    p50, p99 = pay["to_pos"]
    base = "loopback round trip %.0f / %.0f" % (base50, base99)
    rows = [
        ("POS request -> TRN_REQ, p50 / p99 (us)", "%.0f / %.0f" % (t50, t99), base,
         "p50 <= 1.7 round trips (%.1f)" % (t50 / base50)),
        ("TRN_RES -> POS answer, p50 / p99 (us)", "%.0f / %.0f" % (p50, p99), base,
         "p50 <= 1.7 round trips (%.1f)" % (p50 / base50)),
        ("system calls per payment", "%.1f" % pay["calls"], "protocol 9", "<= 13"),
        ("  of which", pay["calls_by_name"], "-", "-"),
        ("CPU per payment (us)", "%.0f" % pay["cpu_us"], "-", "<= 100"),
        ("relay per frame, plain, median (us)", "%.0f (runs %s)" % (relay_plain, spread(plain_runs)),
         "socat %.0f (runs %s)" % (socat_plain, spread(socat_plain_runs)),
         "<= 1.3x (%.2fx)" % (relay_plain / socat_plain)),
        ("relay per frame, TLS, median (us)", "%.0f (runs %s)" % (relay_tls, spread(tls_runs)),
         "socat TLS %.0f (runs %s)" % (socat_tls, spread(socat_tls_runs)),
         "<= 1.5x (%.2fx)" % (relay_tls / socat_tls)),
        ("system calls per relay round (3 frames)", "%.1f" % relay_calls[0], "protocol 9", "<= 20"),
        ("  of which", relay_calls[1], "-", "-"),
        ("system calls per idle second", "%.1f" % idle_calls, "-", "<= 1 (%s)" % idle_names),
        ("idle RSS with TLS configured (MB)", "%.1f" % (rss_idle / 1024), "-", "< 12"),
        ("idle wake-ups per second", "%.1f" % wake, "-", "<= 2"),
        ("RSS before / after %d payments (MB)" % soak, "%.1f / %.1f" % (pay["rss0"] / 1024, pay["rss1"] / 1024),
         "-", "flat"),
        ("open descriptors before / after", "%d / %d" % (pay["fds0"], pay["fds1"]), "-", "flat"),
    ]
    w = max(len(r[0]) for r in rows)
    v = max(len(r[1]) for r in rows)
    print("%-*s  %-*s  %-36s  %s" % (w, "measure", v, "zanther", "baseline (same run)", "target"))
    for r in rows:
        print("%-*s  %-*s  %-36s  %s" % (w, r[0], v, r[1], r[2], r[3]))


if __name__ == "__main__":
    main()
