#!/usr/bin/env python3
"""End-to-end tests: the real program in a temporary directory, driven only
through sockets, serial pairs, files and signals, against the simulators of
tools/sim (which share no code with the program).

Usage: e2e.py PROGRAM [unittest arguments]
PROGRAM is the built zanther or zanther-legacy executable; it is copied into
a fresh directory with its configuration for every scenario.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "sim"))
import zsim  # noqa: E402

PROGRAM = None
LEGACY = False


def port_block():
    """The ports the program's listeners are given: below the kernel's
    ephemeral range, where no bind to port 0 (a simulator's device channel,
    a unit test, the other program's run beside this one) can take a port
    between its choice here and the program's own bind. The two programs
    draw from halves of their own. None when the range leaves no room."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    if low < 12000:
        return None
    middle = (10000 + low) // 2
    return (middle, low) if LEGACY else (10000, middle)


PORTS_GIVEN = set()
PORT_DRAW = random.Random(os.getpid())


def free_port():
    """A loopback port nobody holds now and that this run has not given
    before."""
    block = port_block()
    for _ in range(500):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", PORT_DRAW.randrange(*block) if block else 0))
            port = s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
        if port not in PORTS_GIVEN:
            PORTS_GIVEN.add(port)
            return port
    raise RuntimeError("no free loopback port")


def tcp_rows():
    """(local port, remote port, state, inode) of every loopback TCP socket
    in the kernel's table."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            yield (int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16), cols[3],
                   int(cols[9]))


def listening(port):
    """True when a socket listens on the loopback port, read from the
    kernel's table: a probe connection would be taken for a POS."""
    return any(lp == port and state == "0A" for lp, _, state, _ in tcp_rows())


def wait_accepted(port, peer_port, timeout=10.0):
    """True once the program has accepted the connection from peer_port on
    its listening port: the kernel gives the server side of a connection an
    inode only when it is taken out of the accept queue."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(lp == port and rp == peer_port and inode != 0 for lp, rp, _, inode in tcp_rows()):
            return True
        time.sleep(0.02)
    return False


def wait_closed(port, peer_port, timeout=10.0):
    """True once the program has closed its end of the connection from
    peer_port to its listening port (no longer open or half-closed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(lp == port and rp == peer_port and state in ("01", "08") for lp, rp, state, _ in tcp_rows()):
            return True
        time.sleep(0.02)
    return False


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return True
        time.sleep(0.05)
    return False


class SerialPair:
    """Two linked pseudo-terminals made with socat."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zpair-")
        self.a, self.b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        self.proc = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline:
                raise RuntimeError("socat made no pair")
            time.sleep(0.02)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class Zanther:
    """The program under test in its own directory."""

    def __init__(self, settings, files=None, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="zanther-e2e-")
        self.exe = os.path.join(self.dir, os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.exe)
        for name, source in (files or {}).items():
            shutil.copy(source, os.path.join(self.dir, name))
        if prepare:
            prepare(self.dir)
        lines = ["%s = %s" % (k, v) for k, v in settings.items()]
        with open(os.path.join(self.dir, "zanther.cfg"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def log(self):
        """The log file and, for the legacy program, what it wrote to stdout."""
        text = ""
        log_dir = os.path.join(self.dir, "Log")
        if os.path.isdir(log_dir):
            for name in sorted(os.listdir(log_dir)):
                with open(os.path.join(log_dir, name), "rb") as f:
                    text += f.read().decode("latin-1")
        return text + getattr(self, "stdout", "")

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not hasattr(self, "stdout"):
            self.stdout = self.proc.stdout.read().decode("latin-1") if self.proc.stdout else ""
        return self.proc.returncode

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Scenario(unittest.TestCase):
    """Base: one program, a POS device channel, and a terminal of one kind."""

    kind = "LAN"

    def settings(self):
        return {}

    def files(self):
        """Files put beside the program before it starts: name -> source."""
        return {}

    def prepare(self, directory):
        """Last changes to the program's directory before it starts."""

    def setUp(self):
        self.started = time.monotonic()
        self.pos_port, self.eft_port = free_port(), free_port()
        self.device = zsim.DeviceChannel(0)
        self.device.start()
        self.pair = None
        cfg = {
            "pos_main_port": self.pos_port,
            "pos_device_port": self.device.port,
            "pos_main_addr": "127.0.0.1",
            "eft_ip_port": self.eft_port,
            "opi_res_close": 1,
            "timeout_trn_req": 20,
            "keep_alive": 0,
            "log": 0,
            "timeout_opi_t4": 2,  # a POS connection left open closes soon
        }
        if LEGACY:
            cfg["TrnResClose"] = 1  # its name for closing after the answer
        if self.kind == "SERIAL":
            self.pair = SerialPair()
            # The program takes a serial port by its device path (or a COMn
            # name): the pty itself, not socat's link to it.
            cfg["eft_port"] = os.path.realpath(self.pair.a)
        elif self.kind == "CLIENT":
            cfg["eft_port"] = "CLIENT"
            cfg["eft_ip_addr"] = "127.0.0.1"
            self.client_listener = socket.socket()
            self.client_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.client_listener.bind(("127.0.0.1", self.eft_port))
            self.client_listener.listen(2)
        else:
            cfg["eft_port"] = "LAN"
        cfg.update(self.settings())
        self.z = Zanther(cfg, self.files(), self.prepare)
        self.assertTrue(wait_port(self.pos_port), "the POS port never opened:\n" + self.z.log())

    def tearDown(self):
        code = self.z.stop()
        code = getattr(self, "stop_code", code)
        sys.stderr.write("(%.1f s) " % (time.monotonic() - self.started))
        if self._outcome_failed():
            sys.stderr.write("\n--- log of %s ---\n%s\n" % (self.id(), self.z.log()[-6000:]))
        self.z.cleanup()
        self.device.close()
        if self.pair:
            self.pair.close()
        if self.kind == "CLIENT":
            self.client_listener.close()
        self.assertIn(code, (0, -signal.SIGTERM), "the program did not stop cleanly")

    def _outcome_failed(self):
        if os.environ.get("E2E_LOG"):
            return True
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(t is self for t, _ in list(result.errors) + list(result.failures))

    def final_log(self):
        """The whole log: the program is stopped first (the legacy program
        writes part of it to its standard output)."""
        self.stop_code = self.z.stop()
        return self.z.log()

    # -- the terminal --
    def terminal(self, **kw):
        if self.kind == "SERIAL":
            return zsim.serial_terminal(self.pair.b, **kw)
        if self.kind == "CLIENT":
            self.client_listener.settimeout(10)
            term = zsim.Terminal(zsim.Link(sock=None), **kw)
            self._client_kw = kw
            return term
        term = zsim.lan_terminal("127.0.0.1", self.eft_port, **kw)
        # The program accepts it in one of its next passes; a request sent
        # before that finds no terminal.
        self.assertTrue(wait_accepted(self.eft_port, term.link.sock.getsockname()[1]),
                        "the terminal's connection was never accepted:\n" + self.z.log())
        return term

    def serve(self, term, timeout=15.0):
        if self.kind == "CLIENT" and term.link.sock is None:
            conn, _ = self.client_listener.accept()
            term.link = zsim.Link(sock=conn)
        return term.serve_one(timeout)

    def pay(self, amount="12.50", request_type="CardPayment", **terminal_kw):
        term = self.terminal(**terminal_kw)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request(request_type, amount))
        req = self.serve(term)
        return req, self.answers(pos), term

    @staticmethod
    def answers(pos, first=25.0):
        """What the POS receives: the first answer within `first` seconds,
        then anything more until it is closed or 1.5 s pass quietly."""
        doc = pos.answer(timeout=first)
        answers = [] if doc is None else [doc] + pos.answers_until_closed(timeout=1.5)
        pos.close()
        return answers


def one_answer(test, answers):
    test.assertEqual(len(answers), 1, "expected exactly one answer, got %r" % answers)
    return answers[0]


class PaymentOnEachPort(Scenario):
    """Approved and declined payments on each terminal port kind."""

    def check(self, rc, expected):
        req, answers, _ = self.pay("12.50", rc=rc)
        self.assertIsNotNone(req, "no TRN_REQ reached the terminal")
        self.assertEqual(req.get("X"), "P")
        self.assertEqual(req.get("A"), "1250")
        ans = one_answer(self, answers)
        self.assertEqual(zsim.attr(ans, "OverallResult"), expected)
        self.assertIn("CardPayment " + expected, self.final_log())

    def test_approved(self):
        self.check(0, "Success")

    def test_declined(self):
        self.check(51, "Failure")


class PaymentOnSerial(PaymentOnEachPort):
    kind = "SERIAL"


class PaymentOnClient(PaymentOnEachPort):
    kind = "CLIENT"


class Dialogs(Scenario):
    """Display, menu and print events reach the POS device channel; the
    answers reach the terminal."""

    def test_display_menu_print(self):
        events = [("L", "Vlozte kartu"), ("M", "Potvrdit castku?", "3031"), ("T", "UCTENKA\nCastka 12,50")]
        req, answers, term = self.pay("12.50", events=events)
        ans = one_answer(self, answers)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success")
        docs = self.device.requests
        self.assertTrue(any("CashierDisplay" in d for d in docs), docs)
        self.assertTrue(any("Input" in d for d in docs), docs)
        self.assertTrue(any("Printer" in d for d in docs), docs)
        self.assertTrue(any(r.startswith("\x1beM") for r in term.event_results), term.event_results)
        self.assertIn("\x1beT\x1bu0", term.event_results)


class TerminalFaults(Scenario):
    """Whatever the terminal does, the POS gets exactly one answer and never a
    success it did not earn."""

    def settings(self):
        return {"timeout_trn_req": 2, "timeout_resp": 1000}

    # behaviour: the log lines that must say what happened
    LOG = {
        "silent": ["TIMEOUT TRN_REQ (2 sec)", "CardPayment Failure"],
        "nak": ["Nak", "CardPayment Failure"],
        "garbage": ["STX=0x7F", "TIMEOUT TRN_REQ (2 sec)", "CardPayment Failure"],
    }

    def check_failure(self, behaviour):
        _, answers, _ = self.pay("5.00", behaviour=behaviour)
        ans = one_answer(self, answers)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        log = self.final_log()
        for line in self.LOG[behaviour]:
            self.assertIn(line, log)

    def test_silent(self):
        self.check_failure("silent")

    def test_naks(self):
        self.check_failure("nak")

    def test_garbage(self):
        self.check_failure("garbage")

    def test_hangup_mid_frame(self):
        """A LAN terminal closes in the middle of its result: the POS gets
        the "terminal disconnected" answer at once."""
        _, answers, _ = self.pay("5.00", behaviour="hangup_mid")
        ans = one_answer(self, answers)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        if self.kind == "LAN":
            self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
            self.assertIn("TERMINAL IS DISCONNECTED", self.final_log())

    def test_reconnect_in_transaction(self):
        """A LAN terminal connects again while a transaction is open: the
        old connection is dropped and the POS gets the -100 answer."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "4.00"))
        self.assertIsNotNone(self.serve(term, timeout=5))
        term.link.send(zsim.ACK)
        second = zsim.lan_terminal("127.0.0.1", self.eft_port)
        ans = one_answer(self, self.answers(pos, first=5))
        second.link.close()
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        log = self.final_log()
        self.assertIn("RESTARTED IN AN OPEN TRANSACTION" if LEGACY else "RECONNECT IN AN OPEN TRANSACTION", log)
        self.assertIn("TERMINAL IS DISCONNECTED", log)


class PosDrops(Scenario):
    """The POS drops mid-transaction: the approved payment is reversed, the
    dropped POS gets nothing, and the reconnected POS gets only its own
    answer, never the old result."""

    def settings(self):
        # The reversal names the amount of the approved result.
        return {"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2}

    def next_request(self, link):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                return None
            if f[0] == zsim.TRN_REQ:
                return f
        return None

    def test_reversal_after_pos_drop(self):
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "7.00"))
        got = self.next_request(term.link)
        self.assertIsNotNone(got)
        term.link.send(zsim.ACK)
        pos_port = pos.sock.getsockname()[1]
        pos.close()
        # The result comes only after the program has seen the POS go.
        self.assertTrue(wait_closed(self.pos_port, pos_port), "the program kept the dropped POS")
        req = zsim.fields(got[1].decode("latin-1"))
        result = term.result_text(req)
        term.link.send(zsim.TRN_RES, result)
        reversal = self.next_request(term.link)
        self.assertIsNotNone(reversal, "no reversal was sent")
        rev = zsim.fields(reversal[1].decode("latin-1"))
        # The code field is ESC X followed by the code "XX": the field's
        # letter is X and its value the one letter X.
        self.assertEqual(rev.get("X"), "X")
        self.assertEqual(rev.get("A"), "700")
        self.assertEqual(rev.get("N"), zsim.fields(result)["N"])
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(rev))
        self.assertTrue(term._wait_ack(5))
        # A new POS: its own payment, its own answer, nothing of the old one.
        pos2 = zsim.Pos("127.0.0.1", self.pos_port)
        pos2.send(zsim.card_request("CardPayment", "3.00", request_id="2"))
        self.assertIsNotNone(term.serve_one(10))
        ans = one_answer(self, self.answers(pos2))
        self.assertEqual(zsim.attr(ans, "RequestID"), "2", ans)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)
        self.assertIn("3.00", ans)
        self.assertNotIn("7.00", ans)
        self.assertIn("ABORT, REVERSION OF THE LAST TRANSACTION", self.final_log())


class OneAnswer(Scenario):
    """Every request gets exactly one answer, carrying its own RequestID, and
    the terminal one TRN_REQ per request, whatever a faulty terminal or POS
    does: a repeated result, stray documents on the device channel, a broken
    document during a payment, a new connection after an answered payment."""

    def settings(self):
        # The POS connection stays open after an answer (until T4), so that
        # a second answer would reach the POS.
        return {"TrnResClose": 0} if LEGACY else {"opi_res_close": 0}

    def only_one_trn_req(self, term):
        self.assertEqual(len(term.requests), 1, term.requests)
        got = term.link.recv(1.0)
        while got is not None:
            self.assertNotEqual(got[0], zsim.TRN_REQ, "a second TRN_REQ: %r" % (got,))
            got = term.link.recv(0.5)

    def own_answer(self, answers, request_id, result):
        ans = one_answer(self, answers)
        self.assertEqual(zsim.attr(ans, "RequestID"), request_id, ans)
        self.assertEqual(zsim.attr(ans, "RequestType"), "CardPayment", ans)
        self.assertEqual(zsim.attr(ans, "OverallResult"), result, ans)
        return ans

    def parsing_error_of_its_own(self, doc, amount):
        self.assertIsNotNone(doc, "the broken document got no answer")
        self.assertEqual(zsim.attr(doc, "OverallResult"), "ParsingError", doc)
        self.assertIn(zsim.attr(doc, "RequestID"), (None, ""), doc)
        self.assertNotIn(amount, doc)

    def test_repeated_result(self):
        """The terminal sends its result three times (it missed the ACK)."""
        _, answers, term = self.pay("6.00", behaviour="repeat")
        self.own_answer(answers, "1", "Success")
        self.only_one_trn_req(term)
        self.assertEqual(self.final_log().count("RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT"), 2)

    def test_strays_on_the_device_channel(self):
        """Before the display's answer the device channel brings no XML, a
        CardServiceResponse, an unknown root and a CardServiceRequest."""
        self.device.script = "stray"
        _, answers, term = self.pay("6.00", events=[("L", "Vlozte kartu")])
        ans = self.own_answer(answers, "1", "Success")
        self.assertIn("6.00", ans)
        self.assertNotIn("99.00", ans)
        self.only_one_trn_req(term)
        self.assertEqual(self.final_log().count("NOT A DEVICE RESPONSE, IGNORED"), len(zsim.DeviceChannel.STRAYS))

    def test_broken_document_during_payment(self):
        """Bytes that are no XML on the main connection while the payment
        runs, then the terminal drops: the broken document gets its own
        ParsingError, the payment its one -100."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "4.00"))
        self.assertIsNotNone(self.serve(term, timeout=5))
        term.link.send(zsim.ACK)
        pos.send("this is not XML")
        self.parsing_error_of_its_own(pos.answer(timeout=5), "4.00")
        term.link.close()
        ans = self.own_answer(self.answers(pos, first=5), "1", "Failure")
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        self.assertEqual(len(term.requests), 1, term.requests)

    def test_new_connection_after_an_answered_payment(self):
        """After an approved payment the POS connects anew and sends a stray
        document; then the terminal drops. The stray is answered as itself,
        and nothing more comes: the payment had its answer."""
        _, answers, term = self.pay("8.00")
        self.own_answer(answers, "1", "Success")
        self.only_one_trn_req(term)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send("stray bytes, not XML")
        self.parsing_error_of_its_own(pos.answer(timeout=5), "8.00")
        term.link.close()
        self.assertEqual(pos.answers_until_closed(timeout=4), [])
        pos.close()


class PosReplaced(Scenario):
    """The same POS connects anew while its payment is open and the new
    connection takes the old one's place (the legacy program closes the old
    one first): the payment counts as lost with its connection. The new
    connection gets no answer to it, no -100 for it, and its own answer to
    a stray document."""

    def settings(self):
        if LEGACY:
            return {"trn_req_reopen": 1, "TrnResClose": 0}
        return {"opi_req_reopen": 1, "opi_res_close": 0}

    def replace_during_payment(self, amount):
        term = self.terminal(behaviour="silent")
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.card_request("CardPayment", amount))
        req = self.serve(term, timeout=5)
        self.assertIsNotNone(req)
        term.link.send(zsim.ACK)
        old_port = old.sock.getsockname()[1]
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        self.assertTrue(wait_closed(self.pos_port, old_port), "the old connection was not replaced")
        self.assertEqual(old.answers_until_closed(timeout=1), [])
        old.close()
        return term, req, pos

    def test_result_after_replacement(self):
        term, req, pos = self.replace_during_payment("5.00")
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        pos.send("stray bytes, not XML")
        doc = pos.answer(timeout=5)
        self.assertIsNotNone(doc, "the stray document got no answer")
        self.assertEqual(zsim.attr(doc, "OverallResult"), "ParsingError", doc)
        self.assertIn(zsim.attr(doc, "RequestID"), (None, ""), doc)
        self.assertIn(zsim.attr(doc, "RequestType"), (None, ""), doc)
        self.assertNotIn("5.00", doc)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertEqual(len(term.requests), 1, term.requests)
        self.assertIn("RESULT NOT SENT, THE REQUEST'S CONNECTION WAS LOST", self.final_log())

    def test_terminal_lost_after_replacement(self):
        term, _, pos = self.replace_during_payment("5.00")
        term.link.close()
        self.assertEqual(pos.answers_until_closed(timeout=4), [])
        pos.close()
        self.assertIn("TERMINAL IS DISCONNECTED", self.final_log())


class Relay(Scenario):
    """A serial terminal's host exchange through the gateway."""

    kind = "SERIAL"
    tls = False

    def settings(self):
        self.gateway = zsim.Gateway(0, *self.certs())
        self.gateway.start()
        if LEGACY:  # its own gateway keys; TLS 1.0 only
            cfg = {"remoteIP_0": "127.0.0.1", "remotePort_0": self.gateway.port}
            if self.tls:
                cfg["pmg_ssl"] = 1
        else:
            cfg = {"pmg_addr_0": "127.0.0.1", "pmg_port_0": self.gateway.port}
            if self.tls:
                cfg["pmg_tls"] = 12
        return cfg

    def certs(self):
        if not self.tls:
            return (None, None)
        self.cert_dir = tempfile.mkdtemp(prefix="zcert-")
        key, crt = os.path.join(self.cert_dir, "k.pem"), os.path.join(self.cert_dir, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", crt, "-days", "2", "-subj", "/CN=gateway.test"],
                       check=True, capture_output=True)
        return (crt, key)

    def files(self):
        # The gateway's self-signed certificate is the trusted CA.
        return {"ca.crt": os.path.join(self.cert_dir, "c.pem")} if self.tls else {}

    def tearDown(self):
        self.gateway.close()
        super().tearDown()

    def test_host_exchange(self):
        term = self.terminal()
        link = term.link
        link.send(zsim.CONNECT)
        self.assertEqual(link.recv(10)[0], zsim.ACK)
        link.send(zsim.SRV_REQ, b"\x1bHhello")
        answer = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                break
            if f[0] == zsim.SRV_RES:
                answer = f
                link.send(zsim.ACK)
                break
        self.assertIsNotNone(answer, "no SRV_RES came back through the relay")
        self.assertTrue(any(f[0] == zsim.SRV_REQ for f in self.gateway.frames))
        link.send(zsim.DISCONNECT)


class RelayTls(Relay):
    tls = True


def self_signed(prefix, name="gateway.test"):
    """A key and self-signed certificate in a new directory: (cert, key)."""
    d = tempfile.mkdtemp(prefix=prefix)
    key, crt = os.path.join(d, "k.pem"), os.path.join(d, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True)
    return crt, key


class GatewayFaults(Scenario):
    """The gateway is down, presents a certificate the CA file does not
    vouch for, or drops the exchange: the terminal never gets a host answer
    and the log names the failure."""

    kind = "SERIAL"
    CASES = {
        # name: (gateway script, TLS, trusted CA is the gateway's own)
        "down": (None, False, True),
        "wrong_ca": ("answer", True, False),
        "drop": ("drop", False, True),
    }
    case = None

    def settings(self):
        script, tls, trusted = self.CASES[self.case]
        self.gateway = None
        cfg = {}
        port = free_port()
        if script is not None:
            certs = self_signed("zgw-") if tls else (None, None)
            self.ca = certs[0] if trusted else self_signed("zca-")[0]
            self.gateway = zsim.Gateway(0, *certs, script=script)
            self.gateway.start()
            port = self.gateway.port
        if LEGACY:
            cfg = {"remoteIP_0": "127.0.0.1", "remotePort_0": port}
            if tls:
                cfg["pmg_ssl"] = 1
        else:
            # pmg_auto_nak: a refused Connect is answered NAK (else nothing).
            cfg = {"pmg_addr_0": "127.0.0.1", "pmg_port_0": port, "pmg_tls": 12 if tls else 0,
                   "pmg_auto_nak": 1}
        return cfg

    def files(self):
        return {"ca.crt": self.ca} if self.CASES[self.case][1] else {}

    def tearDown(self):
        if self.gateway:
            self.gateway.close()
        super().tearDown()

    def run_case(self, case, log_text):
        self.case = case
        link = self.terminal().link
        link.send(zsim.CONNECT)
        got = link.recv(10)
        self.assertIsNotNone(got, "the Connect got no answer")
        if got[0] == zsim.ACK:
            link.send(zsim.SRV_REQ, b"\x1bHhello")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                f = link.recv(deadline - time.monotonic())
                if f is None:
                    break
                self.assertNotEqual(f[0], zsim.SRV_RES, "a host answer came from nowhere")
        else:
            self.assertEqual(got[0], zsim.NAK, got)
        self.assertIn(log_text, self.final_log())


def _gateway_case(case, log_text):
    def test(self):
        # (service text, legacy text) where the two programs' lines differ
        text = log_text[LEGACY] if isinstance(log_text, tuple) else log_text
        self.run_case(case, text)
    test.__doc__ = "gateway " + case
    return test


class GatewayDown(GatewayFaults):
    case = "down"
    test_gateway = _gateway_case("down", "CONNECTION REFUSED")


class GatewayWrongCa(GatewayFaults):
    case = "wrong_ca"
    test_gateway = _gateway_case("wrong_ca", "Certificate does not verify")


class GatewayDrop(GatewayFaults):
    case = "drop"
    # The read of the closed connection is logged as a time-out (one result
    # stands for both); the close of the gateway is what tells the truth.
    test_gateway = _gateway_case("drop", ("PMG == Close", "== PMG Close"))


class ReceiptsReadOnly(Scenario):
    """Receipts go to files and the receipts directory cannot be written:
    the terminal's print event is answered -1 and the log says why."""

    def settings(self):
        if LEGACY:
            return {"print_to_file": 2}
        return {"REDIRECT_PRINT2FILE": 1}

    def prepare(self, directory):
        # "Print" names a directory where no file can be made, not even by
        # the superuser the tests may run as.
        os.symlink("/proc", os.path.join(directory, "Print"))

    def test_print_to_unwritable_directory(self):
        req, answers, term = self.pay("2.00", events=[("T", "UCTENKA\nCastka 2,00")])
        one_answer(self, answers)
        self.assertIn("\x1beT\x1bu-1", term.event_results)
        self.assertFalse(any("Printer" in d for d in self.device.requests), self.device.requests)
        self.assertIn("ERROR OPEN FILE", self.final_log())


class LastTransaction(Scenario):
    """GetLastTransaction is asked of the terminal and answered once."""

    def test_get_last_transaction(self):
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.service_request("GetLastTransaction"))
        req = self.serve(term)
        self.assertIsNotNone(req, "no request reached the terminal")
        self.assertEqual(req.get("X"), "sL")
        ans = one_answer(self, self.answers(pos))
        self.assertEqual(zsim.attr(ans, "RequestType"), "GetLastTransaction", ans)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)


class Abort(Scenario):
    """The POS aborts a running payment with an AbortRequest on the same
    connection: the terminal gets the abort, confirms it, and fails the
    payment; the POS gets one answer to each of its two requests, the
    payment's as "Aborted" (the legacy program: only the payment's)."""

    def settings(self):
        return {"abort_request": 1} if LEGACY else {}

    def test_abort_during_payment(self):
        term = self.terminal(rc=0)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "9.00"))
        got = term.link.recv(10)
        while got is not None and got[0] != zsim.TRN_REQ:
            got = term.link.recv(10)
        self.assertIsNotNone(got)
        payment = zsim.fields(got[1].decode("latin-1"))
        term.link.send(zsim.ACK)
        pos.send(zsim.card_request("AbortRequest", None, request_id="2"))
        abort = term.link.recv(10)
        while abort is not None and abort[0] != zsim.TRN_REQ:
            abort = term.link.recv(10)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertTrue(abort[1].startswith(b"\x1bXsa"), abort)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        term.rc = 999  # the payment ends unpaid
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        answers = self.answers(pos, first=10)
        results = [(zsim.attr(a, "RequestType"), zsim.attr(a, "OverallResult")) for a in answers]
        if LEGACY:
            # The legacy program answers no abort by default; the payment
            # fails as it ended.
            self.assertEqual(results, [("CardPayment", "Failure")], answers)
        else:
            self.assertEqual(results, [("AbortRequest", "Aborted"), ("CardPayment", "Aborted")], answers)
        self.assertIn("AbortRequest", self.final_log())


class Signals(Scenario):
    """SIGTERM during a transaction stops the program within a second."""

    def test_sigterm_in_transaction(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "1.00"))
        self.serve(term, timeout=5)
        start = time.monotonic()
        self.z.proc.send_signal(signal.SIGTERM)
        self.z.proc.wait(5)
        self.assertLess(time.monotonic() - start, 1.5)
        pos.close()


# ---- One terminal transaction at a time, repeated late results, the program's own abort, a lost CLIENT terminal ----

def next_trn_req(link, timeout=10.0):
    """The next TRN_REQ on the terminal's link as a field dict, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = link.recv(deadline - time.monotonic())
        if f is None:
            return None
        if f[0] == zsim.TRN_REQ:
            return zsim.fields(f[1].decode("latin-1"))
    return None


class OneTransactionAtATime(Scenario):
    """While the terminal runs a payment, a second payment, on the same
    connection or on a new one after the first's dropped, is answered Busy
    under its own RequestID and never reaches the terminal; each request gets
    one answer of its own, and an approved payment whose POS is gone is
    reversed exactly once, also when the terminal repeats its result."""

    def settings(self):
        s = {"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2}
        s.update({"TrnResClose": 0} if LEGACY else {"opi_res_close": 0})
        return s

    def busy(self, pos, request_id):
        doc = pos.answer(timeout=5)
        self.assertIsNotNone(doc, "the second payment got no answer")
        self.assertEqual(zsim.attr(doc, "OverallResult"), "Busy", doc)
        self.assertEqual(zsim.attr(doc, "RequestID"), request_id, doc)
        self.assertEqual(zsim.attr(doc, "RequestType"), "CardPayment", doc)
        return doc

    def test_second_payment_on_the_same_connection(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "1.00", request_id="1"))
        pos.send(zsim.card_request("CardPayment", "2.00", request_id="2"))
        req = next_trn_req(term.link)
        self.assertEqual(req.get("A"), "100")
        term.link.send(zsim.ACK)
        self.assertNotIn("1.00", self.busy(pos, "2"))
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        ans = one_answer(self, self.answers(pos, first=5))
        self.assertEqual(zsim.attr(ans, "RequestID"), "1", ans)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)
        self.assertNotIn("2.00", ans)
        self.assertIsNone(next_trn_req(term.link, 1.0), "a TRN_REQ for the refused payment")
        self.assertIn("DUPLICATE REQUEST", self.final_log())

    def test_new_connection_while_the_lost_ones_payment_runs(self):
        term = self.terminal(behaviour="silent")
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req(term.link)
        term.link.send(zsim.ACK)
        old_port = old.sock.getsockname()[1]
        old.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        self.assertNotIn("12.50", self.busy(pos, "78"))
        result = term.result_text(req)
        term.link.send(zsim.TRN_RES, result)
        reversal = next_trn_req(term.link)
        self.assertIsNotNone(reversal, "the approved payment of the lost POS was not reversed")
        self.assertEqual((reversal.get("X"), reversal.get("A")), ("X", "1250"), reversal)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(reversal))
        self.assertTrue(term._wait_ack(5))
        self.assertIsNone(next_trn_req(term.link, 1.0), "a TRN_REQ for the refused payment")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_repeated_result_after_the_terminal_link_was_replaced(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "6.00"))
        req = next_trn_req(term.link)
        term.link.send(zsim.ACK)
        second = zsim.lan_terminal("127.0.0.1", self.eft_port)
        ans = one_answer(self, self.answers(pos, first=5))
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        result = term.result_text(req)
        reversals = 0
        for _ in range(3):
            second.link.send(zsim.TRN_RES, result)
            self.assertTrue(second._wait_ack(5))
            reversal = next_trn_req(second.link, 1.0)
            if reversal is not None:
                reversals += 1
                second.link.send(zsim.ACK)
        second.link.close()
        self.assertEqual(reversals, 1)
        self.assertEqual(self.final_log().count("RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT"), 2)


class OwnAbort(Scenario):
    """The program aborts a TRN_REQ that the terminal does not take in time
    (abort_message): the POS, which asked for no abort, gets no abort answer,
    only the payment's own one."""

    def settings(self):
        return {"abort_message": 1, "timeout_trn_req": 1, "opi_res_close": 0}

    def test_abort_of_the_programs_own(self):
        if LEGACY:
            self.skipTest("the legacy program sends no abort on the time limit")
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "9.00", request_id="31"))
        req = next_trn_req(term.link)
        abort = next_trn_req(term.link)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertEqual(abort.get("X"), "sa")
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        answers = self.answers(pos, first=5)
        results = [(zsim.attr(a, "RequestType"), zsim.attr(a, "RequestID"), zsim.attr(a, "OverallResult"))
                   for a in answers]
        self.assertEqual(results, [("CardPayment", "31", "Success")], answers)


class ClientTerminalLost(Scenario):
    """A CLIENT terminal that takes the payment and closes its connection is
    lost like a LAN terminal: the POS gets its -100 answer at once."""

    kind = "CLIENT"

    def test_terminal_closes_in_the_payment(self):
        term = self.terminal(behaviour="hangup")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "4.00"))
        self.assertIsNotNone(self.serve(term, timeout=5))
        ans = one_answer(self, self.answers(pos, first=5))
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        self.assertIn("TERMINAL IS DISCONNECTED", self.final_log())


def main():
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    global PROGRAM, LEGACY
    PROGRAM = os.path.abspath(sys.argv[1])
    LEGACY = "legacy" in os.path.basename(PROGRAM)
    if shutil.which("socat") is None:
        print("socat is missing")
        return 1
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2, warnings="ignore")


if __name__ == "__main__":
    main()
