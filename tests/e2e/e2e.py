#!/usr/bin/env python3
"""End-to-end tests: the real program in a temporary directory, driven only
through sockets, serial pairs, files and signals, against the simulators of
tools/sim (which share no code with the program).

Usage: e2e.py PROGRAM [unittest arguments]
PROGRAM is the built zanther or zanther-legacy executable; it is copied into
a fresh directory with its configuration for every scenario.
"""
import ctypes
import os
import random
import re
import resource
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


def process_state(pid):
    """The state letter of a process (R, S, T, ...), read from the kernel."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_until(ready, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def error_file_text(directory):
    """What the program's error file in directory holds ("" without one)."""
    path = os.path.join(directory, "ZANTHER.ERR")
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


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
    program = Zanther  # how the program is started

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
            # The program takes a serial port by any path (or a COMn name):
            # socat's link to the pty, outside /dev, as a udev rule's would be.
            cfg["eft_port"] = self.pair.a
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
        self.z = self.program(cfg, self.files(), self.prepare)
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
        # The program opens its terminal listener after the POS one, which
        # setUp waited for: a connection between the two would be refused.
        self.assertTrue(wait_port(self.eft_port), "the terminal port never opened:\n" + self.z.log())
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


class ShortTimeouts(Scenario):
    """The terminal transaction guard (`timeout_eft_t1`) and the POS dialog
    limit (`timeout_opi_t1`) act with short values in both programs."""

    SETTINGS = {
        "test_eft_t1_aborts_a_silent_payment": {"timeout_eft_t1": 2, "timeout_trn_req": 30},
        "test_opi_t1_ends_the_dialog_after_a_display": {"timeout_opi_t1": 2, "timeout_trn_req": 30},
    }

    def settings(self):
        return self.SETTINGS[self._testMethodName]

    def accepted_payment(self):
        """A payment the terminal has acknowledged and then sits on."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "7.00"))
        req = self.serve(term, timeout=5)
        self.assertIsNotNone(req, "no TRN_REQ reached the terminal")
        term.link.send(zsim.ACK)
        return term, pos, req

    def next_trn_req(self, term, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = term.link.recv(deadline - time.monotonic())
            if got is None:
                return None
            if got[0] == zsim.TRN_REQ:
                return zsim.fields(got[1].decode("latin-1"))
        return None

    def test_eft_t1_aborts_a_silent_payment(self):
        term, pos, req = self.accepted_payment()
        started = time.monotonic()
        abort = self.next_trn_req(term, 10)
        self.assertIsNotNone(abort, "no abort request within 10 s:\n" + self.z.log())
        self.assertEqual(abort.get("X"), "sa")
        self.assertLess(time.monotonic() - started, 6)
        term.link.send(zsim.ACK)
        term.rc = 13
        term.link.send(zsim.TRN_RES, term.result_text(req))
        ans = one_answer(self, self.answers(pos, first=10))
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        self.assertIn("TIMEOUT T1 (2 sec)", self.final_log())

    def test_opi_t1_ends_the_dialog_after_a_display(self):
        """The limit runs from the POS's answer to a display request; its
        expiry closes the LAN terminal's connection, and the payment that
        waits is answered as for a lost terminal."""
        term, pos, _ = self.accepted_payment()
        term._event(("L", "Vlozte kartu"))
        self.assertTrue(any("CashierDisplay" in d for d in self.device.requests), self.device.requests)
        started = time.monotonic()
        ans = one_answer(self, self.answers(pos, first=10))
        self.assertLess(time.monotonic() - started, 6)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        self.assertIn("TIMEOUT T1 (2 sec)", self.final_log())


class PosDrops(Scenario):
    """The POS drops mid-transaction: the approved payment is reversed, the
    dropped POS gets nothing, and the reconnected POS gets only its own
    answer, never the old result."""

    def settings(self):
        # The reversal names the amount of the approved result.
        return {"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2}

    def next_request(self, link):
        return next_trn_req(link)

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
    gateway_script = "answer"

    def settings(self):
        self.gateway = zsim.Gateway(0, *self.certs(), script=self.gateway_script)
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
    """SIGTERM or SIGHUP during a transaction stops the program in order
    within a second: exit 0 and a stop line that names the signal."""

    def stop_in_transaction(self, number, name):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "1.00"))
        self.serve(term, timeout=5)
        start = time.monotonic()
        self.z.proc.send_signal(number)
        self.z.proc.wait(5)
        self.assertLess(time.monotonic() - start, 1.5)
        self.assertEqual(self.z.proc.returncode, 0)
        log = self.final_log()
        self.assertIn("--- -- Stop Zanther (%s)\n" % name, log)
        self.assertIn("--- -- Zanther stopped\n", log)
        pos.close()

    def test_sigterm_in_transaction(self):
        self.stop_in_transaction(signal.SIGTERM, "SIGTERM")

    def test_sighup_in_transaction(self):
        self.stop_in_transaction(signal.SIGHUP, "SIGHUP")


class StopInAPreRequest(Scenario):
    """SIGTERM while payment 77's pre-request runs: the payment never went
    to the terminal, so the error file names the pre-request that was open
    and says the payment was not sent; nothing says it may stand."""

    def settings(self):
        return {"pre_trn_req": 2}

    def test_stop_before_the_pre_requests_answer(self):
        if LEGACY:
            self.skipTest("the legacy program sends no pre-requests")
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        pre = next_trn_req_fields(term.link)
        self.assertIsNotNone(pre, "no pre-request reached the terminal")
        self.assertEqual(pre.get("X"), "sL")
        term.link.send(zsim.ACK)
        self.z.proc.send_signal(signal.SIGTERM)
        self.z.proc.wait(5)
        self.assertEqual(self.z.proc.returncode, 0)
        self.assertEqual(self.answers(pos, first=1.0), [])
        try:
            after = next_trn_req_fields(term.link, 0.5)
        except EOFError:  # the stop closed the terminal's connection
            after = None
        self.assertIsNone(after, "a TRN_REQ after the pre-request")
        self.final_log()
        path = os.path.join(self.z.dir, "ZANTHER.ERR")
        with open(path, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
        named = [l for l in lines if "Pre-request GetLastTransaction" in l and "CardPayment was not sent" in l
                 and "RequestID 77" in l]
        self.assertEqual(len(named), 1, lines)
        self.assertEqual([l for l in lines if "may stand" in l], [], lines)


# -- Dialogs that end, late DeviceResponses, and a host frame across a gateway block --

class DialogEndings(Scenario):
    """The terminal is never left waiting for a dialog whose POS can no longer
    answer, never takes another request's answer for its own, and never loses
    an answer to a close made for another dialog."""

    SETTINGS = {
        "test_device_closes_under_each_dialog": {"timeout_opi_t3d": 3, "timeout_opi_t3t": 3},
        "test_main_connection_lost_under_a_menu": {"timeout_opi_t3d": 3, "timeout_opi_t3t": 3},
        # One device connection for both requests (the legacy program
        # reopens it for each by default).
        "test_late_print_answer": {"timeout_opi_t3t": 2, "sequence_id": 1, "dev_reopen": 0},
        # Prints to "PrinterReceipt" answered as "Printer", without
        # SequenceIDs; the terminal waits as long as the POS takes.
        "test_print_answered_for_another_printer": {"printer_receipt": 1, "sequence_id": 0,
                                                    "timeout_opi_t3t": 0},
        # The first print (to "Printer") is given up at T3T; its answer comes
        # only with the next print's (to "PrinterReceipt", answered as
        # "Printer").
        "test_late_answer_of_a_print_given_up": {"printer_receipt": 1, "sequence_id": 0, "timeout_opi_t3t": 2,
                                                 "dev_reopen": 0},
        # Item 1 is Yes ("31"); a menu that cannot be answered gets No ("30").
        "test_display_answer_under_a_waiting_menu": {"dev_res_ack": 0, "dev_res_close": 1, "dev_reopen": 0,
                                                     "menu_opt": 0},
    }
    # kind: the EVENT_REQ data, and the EVENT_RES its failure rule gives
    # (None: a display gets its ACK alone).
    EVENTS = {
        "display": ("\x1beL\x1cLVlozte kartu", None),
        "menu": ("\x1beM\x1cM3031\x1cLPotvrdit?", "\x1beM\x1bu30"),
        "print": ("\x1beT\x1ct1\x1cTUCTENKA", "\x1beT\x1bu-1"),
    }

    def settings(self):
        return self.SETTINGS[self._testMethodName]

    @staticmethod
    def next_frame(link, wanted, seconds):
        """The next frame of type `wanted` within `seconds`; every EVENT_RES
        on the way is ACKed."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            got = link.recv(left) if left > 0 else None
            if got is None:
                return None
            if got[0] == zsim.EVENT_RES:
                link.send(zsim.ACK)
            if got[0] == wanted:
                return got

    def payment_started(self):
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request())
        self.assertIsNotNone(self.next_frame(term.link, zsim.TRN_REQ, 15), "no TRN_REQ:\n" + self.z.log())
        term.link.send(zsim.ACK)
        return term.link, pos

    def answered(self, link, kind, seconds=8):
        """The event's answer: the ACK and, but for a display, its EVENT_RES."""
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, seconds), kind + " never ACKed:\n" + self.z.log())
        if kind == "display":
            return None
        got = self.next_frame(link, zsim.EVENT_RES, seconds)
        self.assertIsNotNone(got, kind + " never answered:\n" + self.z.log())
        return got[1].decode("latin-1")

    def test_device_closes_under_each_dialog(self):
        # Each dialog's request gets a device connection of its own, which
        # the POS closes after reading it.
        self.device.plan = ["close"] * len(self.EVENTS)
        link, pos = self.payment_started()
        for kind, (data, failure) in self.EVENTS.items():
            with self.subTest(kind):
                link.send(zsim.EVENT_REQ, data)
                self.assertEqual(self.answered(link, kind), failure)
        self.assertIn("NOT ANSWERED", self.final_log())

    def test_main_connection_lost_under_a_menu(self):
        self.device.script = "never"
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.EVENTS["menu"][0])
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8))
        deadline = time.monotonic() + 10
        while not self.device.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        pos.close()
        got = self.next_frame(link, zsim.EVENT_RES, 8)
        self.assertIsNotNone(got, "the menu was never answered:\n" + self.z.log())
        self.assertEqual(got[1], b"\x1beM\x1bu30")

    def test_late_print_answer(self):
        # The answer to print 1 comes only with print 2's "Failure".
        self.device.plan = ["hold", "fail"]
        link, pos = self.payment_started()
        results = []
        for _ in range(2):
            link.send(zsim.EVENT_REQ, self.EVENTS["print"][0])
            results.append(self.answered(link, "print"))
        self.assertEqual(results, ["\x1beT\x1bu-1", "\x1beT\x1bu-1"])
        self.assertIn("NOT AWAITED", self.final_log())

    def test_print_answered_for_another_printer(self):
        self.device.out_target = "Printer"
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.EVENTS["print"][0])
        self.assertEqual(self.answered(link, "print"), "\x1beT\x1bu0")
        self.assertNotIn("NOT AWAITED", self.final_log())

    def test_late_answer_of_a_print_given_up(self):
        self.device.out_target = "Printer"
        self.device.plan = ["hold", "answer"]
        link, pos = self.payment_started()
        results = []
        for flags in ("4", "1"):  # a signature copy to "Printer", a customer copy to "PrinterReceipt"
            link.send(zsim.EVENT_REQ, "\x1beT\x1ct%s\x1cTUCTENKA" % flags)
            results.append(self.answered(link, "print"))
        self.assertEqual(results, ["\x1beT\x1bu-1", "\x1beT\x1bu0"])
        self.assertEqual(count_in(self.final_log(), "NOT AWAITED"), 1)

    def test_display_answer_under_a_waiting_menu(self):
        # The display's answer comes only with the menu's, on the same
        # connection.
        self.device.plan = ["hold", "answer"]
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.EVENTS["display"][0])
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8))
        link.send(zsim.EVENT_REQ, self.EVENTS["menu"][0])
        self.assertEqual(self.answered(link, "menu"), "\x1beM\x1bu31")


class DialogAnswersOfOtherRequests(Scenario):
    """A device answer settles only the dialog that asked for it. Payment 77's
    print or menu goes unanswered (the print given up at T3T, the menu ended
    by the terminal's result); payment 79 comes on a new POS connection with
    the same dialog, and before 79's own answer comes an answer that is not
    79's: 77's late one, or another POS's. The terminal gets exactly one
    EVENT_RES for each event, carrying the answer of the event's own
    DeviceRequest."""

    SETTINGS = {
        # SequenceIDs: 79's request must not carry the number of 77's.
        "test_late_print_answer_of_the_previous_payment_by_sequence_id": {"sequence_id": 1, "timeout_opi_t3t": 2},
        "test_late_menu_answer_of_the_previous_payment_by_sequence_id": {"sequence_id": 1, "timeout_opi_t3t": 2,
                                                                         "menu_opt": 0},
        # No SequenceIDs: the RequestID tells.
        "test_late_print_answer_of_the_previous_payment": {"sequence_id": 0, "timeout_opi_t3t": 2},
        "test_menu_answer_of_another_pos": {"sequence_id": 0, "menu_opt": 0},
    }
    PRINT = "\x1beT\x1ct1\x1cTUCTENKA"
    MENU = "\x1beM\x1cM3031\x1cLPotvrdit?"  # item 0 No ("30"), item 1 Yes ("31")

    next_frame = staticmethod(DialogEndings.next_frame)
    answered = DialogEndings.answered

    def settings(self):
        return self.SETTINGS[self._testMethodName]

    def payment(self, request_id):
        """A payment on a new POS connection, sent on to the terminal and
        ACKed: the terminal's link, the POS and the TRN_REQ's fields."""
        if not hasattr(self, "link"):
            self.link = self.terminal().link
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request(request_id=request_id))
        got = self.next_frame(self.link, zsim.TRN_REQ, 15)
        self.assertIsNotNone(got, "no TRN_REQ for %s:\n%s" % (request_id, self.z.log()))
        self.link.send(zsim.ACK)
        return pos, zsim.fields(got[1].decode("latin-1"))

    def result(self, pos, req, request_id):
        """The terminal's result of the payment reaches its POS."""
        self.link.send(zsim.TRN_RES, zsim.Terminal(self.link).result_text(req))
        answer = pos.answer(timeout=10)
        self.assertEqual(zsim.attr(answer, "RequestID"), request_id, answer)
        pos.close()

    def request_sent(self, count):
        """The device request numbered `count` (from 1) as the POS got it."""
        deadline = time.monotonic() + 10
        while len(self.device.requests) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.device.requests), count, self.z.log())
        return self.device.requests[count - 1]

    def no_more_event_res(self):
        got = self.next_frame(self.link, zsim.EVENT_RES, 2)
        self.assertIsNone(got, "a second EVENT_RES: %r" % (got,))

    def previous_payment_unanswered(self, event, kind):
        """Payment 77 with the event, whose answer the POS holds over."""
        self.device.plan = ["hold_over"]
        pos, req = self.payment("77")
        self.link.send(zsim.EVENT_REQ, event)
        if kind == "print":
            self.assertEqual(self.answered(self.link, kind), "\x1beT\x1bu-1")  # given up at T3T
        else:
            self.assertIsNotNone(self.next_frame(self.link, zsim.ACK, 8), "menu never ACKed:\n" + self.z.log())
            self.request_sent(1)
        self.result(pos, req, "77")

    def own_answer(self, event, kind, expected):
        """Payment 79's event gets exactly the answer of its own request."""
        pos, req = self.payment("79")
        self.link.send(zsim.EVENT_REQ, event)
        self.assertEqual(self.answered(self.link, kind), expected)
        self.no_more_event_res()
        self.result(pos, req, "79")

    def sequence_ids_differ(self, marker):
        """77's and 79's requests (the first and last that name `marker`)
        carry SequenceIDs of their own."""
        docs = [d for d in self.device.requests if marker in d]
        self.assertGreaterEqual(len(docs), 2, self.device.requests)
        first, second = docs[0], docs[-1]
        self.assertIsNotNone(zsim.attr(first, "SequenceID"), first)
        self.assertNotEqual(zsim.attr(first, "SequenceID"), zsim.attr(second, "SequenceID"), second)

    def test_late_print_answer_of_the_previous_payment_by_sequence_id(self):
        self.previous_payment_unanswered(self.PRINT, "print")
        self.device.plan = ["fail"]  # 77's late Success, then 79's Failure
        self.own_answer(self.PRINT, "print", "\x1beT\x1bu-1")
        self.sequence_ids_differ("Printer")
        self.assertIn("NOT AWAITED", self.final_log())

    def test_late_menu_answer_of_the_previous_payment_by_sequence_id(self):
        self.device.menu_choice = "0"  # 77's late "No"
        self.previous_payment_unanswered(self.MENU, "menu")
        self.device.menu_choice = "1"  # 79's own "Yes"
        self.own_answer(self.MENU, "menu", "\x1beM\x1bu31")
        self.sequence_ids_differ("InDeviceTarget")
        self.assertIn("NOT AWAITED", self.final_log())

    def test_late_print_answer_of_the_previous_payment(self):
        self.previous_payment_unanswered(self.PRINT, "print")
        self.device.plan = ["fail"]
        self.own_answer(self.PRINT, "print", "\x1beT\x1bu-1")
        self.assertIn("NOT AWAITED", self.final_log())

    def test_menu_answer_of_another_pos(self):
        # RequestID 999 from OTHERPOS chooses "No"; 79's own answer "Yes".
        self.device.plan = ["foreign"]
        self.own_answer(self.MENU, "menu", "\x1beM\x1bu31")
        self.assertIn("NOT AWAITED", self.final_log())


class HalfDocuments(Scenario):
    """A document counts only once its last byte is in, and only with the
    bytes of its own connection. Half a document (the next request as far as
    its root's start tag, a DeviceResponse cut in the middle) changes nothing:
    the payment's result answers its own request, a dialog takes only its
    own whole answer, and a half left behind by a closed device connection
    spoils nothing that comes on the next one."""

    SETTINGS = {
        "test_abort_half_when_the_payment_is_approved": {},
        "test_payment_half_when_the_payment_is_approved": {},
        # The device connection stays open after the display's answer.
        "test_foreign_request_half_on_the_device_connection": {"dev_res_close": 0},
        "test_menu_answer_cut_around_a_whole_document": {"menu_opt": 0},
        # The limits give a print up long after its answer is due.
        "test_print_answer_half_when_the_terminal_reports_activity": {"timeout_opi_t3t": 8},
        "test_half_answer_left_when_the_transaction_ends": {"timeout_opi_t3t": 5},
        "test_half_answer_left_when_a_print_is_given_up": {"timeout_opi_t3t": 3, "dev_reopen": 1},
    }
    PRINT = "\x1beT\x1ct1\x1cTUCTENKA"
    MENU = "\x1beM\x1cM3031\x1cLPotvrdit?"  # item 0 No ("30"), item 1 Yes ("31")
    DISPLAY = "\x1beL\x1cLVlozte kartu"
    ACTIVITY = "\x1bea"
    # The time the program is given to read what was sent before the next step.
    SETTLE = 1.0

    next_frame = staticmethod(DialogEndings.next_frame)
    answered = DialogEndings.answered
    payment = DialogAnswersOfOtherRequests.payment
    request_sent = DialogAnswersOfOtherRequests.request_sent
    no_more_event_res = DialogAnswersOfOtherRequests.no_more_event_res

    def settings(self):
        return self.SETTINGS[self._testMethodName]

    @staticmethod
    def split_at_root(xml):
        """The frame of `xml` cut after its root's start tag: (head, rest)."""
        data = zsim.opi_frame(xml)
        start = data.index(b"?>") + 2 if b"?>" in data else 4
        end = data.index(b">", data.index(b"<", start)) + 1
        return data[:end], data[end:]

    def approved(self, pos, req, request_id):
        """The terminal approves the payment: its own POS gets its answer."""
        if not hasattr(self, "term"):
            self.term = zsim.Terminal(self.link)  # one numbering for every result
        self.link.send(zsim.TRN_RES, self.term.result_text(req))
        answer = pos.answer(timeout=10)
        self.assertIsNotNone(answer, "%s got no answer:\n%s" % (request_id, self.z.log()))
        self.assertEqual(zsim.attr(answer, "RequestType"), "CardPayment", answer)
        self.assertEqual(zsim.attr(answer, "RequestID"), request_id, answer)
        self.assertEqual(zsim.attr(answer, "WorkstationID"), "1", answer)
        self.assertEqual(zsim.attr(answer, "OverallResult"), "Success", answer)

    def event_acked(self, event):
        self.link.send(zsim.EVENT_REQ, event)
        self.assertIsNotNone(self.next_frame(self.link, zsim.ACK, 8), "event never ACKed:\n" + self.z.log())

    def event_res(self, seconds=10):
        got = self.next_frame(self.link, zsim.EVENT_RES, seconds)
        self.assertIsNotNone(got, "no EVENT_RES:\n" + self.z.log())
        return got[1].decode("latin-1")

    def next_request_half(self, xml):
        """Payment 77 is ACKed; the POS's next document has come as far as
        its root's start tag when the terminal approves 77."""
        pos, req = self.payment("77")
        head, _ = self.split_at_root(xml)
        pos.sock.sendall(head)
        time.sleep(self.SETTLE)
        self.approved(pos, req, "77")
        pos.close()
        self.assertNotIn("THE WAITING REQUEST IS", self.final_log())

    def test_abort_half_when_the_payment_is_approved(self):
        self.next_request_half(zsim.service_request("AbortRequest", "78"))

    def test_payment_half_when_the_payment_is_approved(self):
        self.next_request_half(zsim.card_request(request_id="79"))

    def test_foreign_request_half_on_the_device_connection(self):
        pos, req = self.payment("77")
        self.link.send(zsim.EVENT_REQ, self.DISPLAY)
        self.assertIsNone(self.answered(self.link, "display"))
        foreign = ('<?xml version="1.0"?><CardServiceRequest RequestType="CardPayment" ApplicationSender="OTHER" '
                   'WorkstationID="OTHERPOS" RequestID="555"><TotalAmount Currency="CZK">99.00</TotalAmount>'
                   '</CardServiceRequest>')
        head, _ = self.split_at_root(foreign)
        self.device.conns[-1].sendall(head)
        time.sleep(self.SETTLE)
        self.approved(pos, req, "77")

    def test_menu_answer_cut_around_a_whole_document(self):
        # The menu's answer is cut inside InputValue; a whole display answer
        # of another request comes on the main connection; then the rest.
        self.device.script = "never"
        pos, req = self.payment("77")
        self.event_acked(self.MENU)
        self.device.menu_choice = "1"
        answer = self.device.response_to(self.request_sent(1)).replace(
            "<InNumber>1</InNumber>", "<InputValue><InNumber>1</InNumber></InputValue>")
        data = zsim.opi_frame(answer)
        cut = data.index(b"<InputValue>") + len(b"<InputV")
        conn = self.device.conns[-1]
        conn.sendall(data[:cut])
        time.sleep(self.SETTLE)
        pos.send('<?xml version="1.0"?><DeviceResponse RequestType="Output" WorkstationID="1" RequestID="5" '
                 'OverallResult="Failure"><Output OutDeviceTarget="CashierDisplay" OutResult="Failure"/>'
                 '</DeviceResponse>')
        time.sleep(self.SETTLE)
        conn.sendall(data[cut:])
        self.assertEqual(self.event_res(), "\x1beM\x1bu31")
        self.no_more_event_res()
        self.approved(pos, req, "77")

    def test_print_answer_half_when_the_terminal_reports_activity(self):
        self.device.script = "never"
        pos, req = self.payment("77")
        self.event_acked(self.PRINT)
        head, rest = self.split_at_root(self.device.response_to(self.request_sent(1)))
        conn = self.device.conns[-1]
        conn.sendall(head)
        time.sleep(self.SETTLE)
        self.event_acked(self.ACTIVITY)
        conn.sendall(rest)
        self.assertEqual(self.event_res(15), "\x1beT\x1bu0")
        self.approved(pos, req, "77")

    def half_answer_left(self):
        """Payment 77's print waits; its answer has come as far as its
        root's start tag."""
        pos, req = self.payment("77")
        self.event_acked(self.PRINT)
        head, _ = self.split_at_root(self.device.response_to(self.request_sent(1)))
        self.device.conns[-1].sendall(head)
        time.sleep(self.SETTLE)
        return pos, req

    def test_half_answer_left_when_the_transaction_ends(self):
        self.device.script = "never"
        pos, req = self.half_answer_left()
        self.device.script = "answer"
        self.approved(pos, req, "77")
        pos.close()
        # Payment 79's print on a new device connection gets its answer.
        pos, req = self.payment("79")
        self.link.send(zsim.EVENT_REQ, self.PRINT)
        self.assertEqual(self.answered(self.link, "print"), "\x1beT\x1bu0")
        self.approved(pos, req, "79")

    def test_half_answer_left_when_a_print_is_given_up(self):
        self.device.plan = ["never"]
        pos, req = self.half_answer_left()
        self.assertEqual(self.event_res(), "\x1beT\x1bu-1")  # given up at T3T
        # The next print, on a device connection opened anew, gets its answer.
        self.link.send(zsim.EVENT_REQ, self.PRINT)
        self.assertEqual(self.answered(self.link, "print"), "\x1beT\x1bu0")
        self.assertGreaterEqual(len(self.device.conns), 2)
        self.approved(pos, req, "77")


class DialogConnections(Scenario):
    """A dialog and the connections it belongs to. A slow POS device service
    answers each request after 3 s on the request's own connection while the
    working text ("timeout_opi_t2" 1) goes out: it never reopens or closes
    the connection a dialog waits on, so the menu gets its one EVENT_RES and
    the display its ACK. A broken DeviceResponse ends only the dialog it
    names. A dialog ends with the terminal connection its event came on: the
    LAN terminal that connects anew never gets the old one's answer."""

    # The working text on (its key in each program: disp_msg, display_msg).
    WORKING_TEXT = {"timeout_opi_t2": 1, "timeout_opi_t3d": 0, "sequence_id": 1, "menu_opt": 0}
    SETTINGS = {
        "test_working_text_under_a_menu_reopening": dict(WORKING_TEXT, dev_reopen=1, dev_res_ack=0),
        "test_working_text_under_a_menu_closing": dict(WORKING_TEXT, dev_reopen=0, dev_disp_close=1, dev_res_ack=0),
        "test_working_text_under_a_display_reopening": dict(WORKING_TEXT, dev_reopen=1, dev_res_ack=1),
        "test_broken_menu_answer_of_another_pos": {"sequence_id": 0, "menu_opt": 0},
        "test_broken_display_answer_under_a_waiting_menu": {"dev_res_ack": 0, "dev_reopen": 0, "sequence_id": 1,
                                                            "menu_opt": 0},
        "test_broken_display_answer_without_sequence_ids": {"dev_res_ack": 0, "dev_reopen": 0, "sequence_id": 0,
                                                            "menu_opt": 0},
        "test_late_menu_answer_after_the_terminal_connects_anew": {"menu_opt": 0},
        "test_display_closing_waits_for_its_answer": {"dev_disp_close": 1, "dev_res_ack": 1, "dev_reopen": 0,
                                                      "sequence_id": 1, "timeout_opi_t3d": 0, "menu_opt": 0},
    }
    DISPLAY = DialogEndings.EVENTS["display"][0]
    MENU = "\x1beM\x1cM3031\x1cLPotvrdit?"  # item 0 No ("30"), item 1 Yes ("31")
    YES = "\x1beM\x1bu31"

    next_frame = staticmethod(DialogEndings.next_frame)
    payment_started = DialogEndings.payment_started
    answered = DialogEndings.answered

    def settings(self):
        settings = dict(self.SETTINGS[self._testMethodName])
        if "timeout_opi_t2" in settings:
            settings["display_msg" if LEGACY else "disp_msg"] = 1
        return settings

    def requests_at_least(self, count, seconds=5):
        deadline = time.monotonic() + seconds
        while len(self.device.requests) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.device.requests

    def menu_answered_once(self, link, seconds=15):
        self.assertEqual(self.answered(link, "menu", seconds), self.YES)
        got = self.next_frame(link, zsim.EVENT_RES, 2)
        self.assertIsNone(got, "a second EVENT_RES: %r" % (got,))

    def working_text_under_a_menu(self):
        # The display is ACKed before its request; the working text (started
        # by the display's T2) comes before the menu's answer.
        self.device.script, self.device.delay = "late", 3.0
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.DISPLAY)
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8), "display never ACKed:\n" + self.z.log())
        link.send(zsim.EVENT_REQ, self.MENU)
        self.menu_answered_once(link)
        requests = self.requests_at_least(4)
        menu = next(i for i, d in enumerate(requests) if "InDeviceTarget" in d)
        self.assertTrue(any("InDeviceTarget" not in d for d in requests[menu + 1:]),
                        "no working text went out under the menu: %r" % requests)

    def test_working_text_under_a_menu_reopening(self):
        self.working_text_under_a_menu()

    def test_working_text_under_a_menu_closing(self):
        self.working_text_under_a_menu()

    def test_working_text_under_a_display_reopening(self):
        self.device.script, self.device.delay = "late", 3.0
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.DISPLAY)
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 10), "display never ACKed:\n" + self.z.log())
        self.assertGreaterEqual(len(self.requests_at_least(3)), 3, "no working text went out under the display")

    def test_display_closing_waits_for_its_answer(self):
        # dev_disp_close closes the device connection after a display's
        # request, but a display whose ACK waits for the POS's answer keeps
        # it: the answer, a second later on that connection, brings the ACK.
        self.device.script, self.device.delay = "late", 1.0
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.DISPLAY)
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8), "display never ACKed:\n" + self.z.log())

    def test_broken_menu_answer_of_another_pos(self):
        self.device.plan = ["foreign_broken"]
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.MENU)
        self.menu_answered_once(link)
        self.assertIn("BROKEN, NOT AWAITED", self.final_log())

    def broken_display_answer_under_a_waiting_menu(self):
        # The display's answer, broken, goes out just before the menu's.
        self.device.plan = ["hold_broken", "answer"]
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.DISPLAY)
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8), "display never ACKed:\n" + self.z.log())
        link.send(zsim.EVENT_REQ, self.MENU)
        self.menu_answered_once(link)
        self.assertIn("BROKEN", self.final_log())

    def test_broken_display_answer_under_a_waiting_menu(self):
        self.broken_display_answer_under_a_waiting_menu()

    def test_broken_display_answer_without_sequence_ids(self):
        self.broken_display_answer_under_a_waiting_menu()

    def test_late_menu_answer_after_the_terminal_connects_anew(self):
        self.device.script, self.device.delay = "late", 3.0
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, self.MENU)
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8), "menu never ACKed:\n" + self.z.log())
        fresh = self.terminal()
        answer = pos.answer(timeout=10)
        self.assertIsNotNone(answer, "the payment was never answered:\n" + self.z.log())
        self.assertEqual(zsim.attr(answer, "ResponseCode"), "-100", answer)
        got = self.next_frame(fresh.link, zsim.EVENT_RES, 6)  # the menu's answer comes after 3 s
        self.assertIsNone(got, "the new terminal connection got an EVENT_RES: %r" % (got,))
        self.assertIn("NOT AWAITED", self.final_log())


class DisplayAckSettingOutsideItsValues(Scenario):
    """A dev_res_ack outside 0, 1 and 2 is named at start and the program
    works as with the value it names: the display is still ACKed once the
    POS has answered (no T3D expiry to rescue it)."""

    next_frame = staticmethod(DialogEndings.next_frame)
    payment_started = DialogEndings.payment_started

    def settings(self):
        return {"dev_res_ack": 3, "timeout_opi_t3d": 0}

    def test_display_is_acked_after_the_device_response(self):
        link, pos = self.payment_started()
        link.send(zsim.EVENT_REQ, DialogEndings.EVENTS["display"][0])
        self.assertIsNotNone(self.next_frame(link, zsim.ACK, 8), "display never ACKed:\n" + self.z.log())
        self.assertTrue(any("CashierDisplay" in d for d in self.device.requests), self.device.requests)
        if not LEGACY:  # the legacy program reads dev_res_ack as on/off
            self.assertIn("(dev_res_ack = 3): NOT ONE OF 0, 1, 2, 1 USED", self.final_log())


class RelayCrossing(Relay):
    """The terminal sends its SRV_REQ before it ACKs the gateway's DATABLOCK:
    the gateway gets the ACK, then the SRV_REQ, and the terminal its answer."""

    def settings(self):
        cfg = super().settings()
        self.gateway.script = "block"
        return cfg

    def test_host_exchange(self):
        link = self.terminal().link
        link.send(zsim.CONNECT)
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.DATABLOCK, 10), "no DATABLOCK:\n" + self.z.log())
        link.send(zsim.SRV_REQ, b"\x1bHhello")
        link.send(zsim.ACK)
        got = DialogEndings.next_frame(link, zsim.SRV_RES, 10)
        self.assertIsNotNone(got, "no SRV_RES came back through the relay:\n" + self.z.log())
        link.send(zsim.ACK)
        types = [f[0] for f in self.gateway.frames]
        self.assertIn(zsim.SRV_REQ, types)
        self.assertLess(types.index(zsim.ACK), types.index(zsim.SRV_REQ), types)
        link.send(zsim.DISCONNECT)


class RelayRequestsCrossing(Relay):
    """The terminal sends several SRV_REQs before it ACKs the gateway's
    DATABLOCK: the block goes to the terminal once, its ACK reaches the
    gateway first, then every request once and in order, each answered; a
    request beyond the program's hold (four) is refused with a NAK."""

    HOLD = 4

    def settings(self):
        cfg = super().settings()
        self.gateway.script = "block"
        return cfg

    def crossing(self, link, count):
        first = len(self.gateway.frames)
        link.send(zsim.CONNECT)
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.DATABLOCK, 10), "no DATABLOCK:\n" + self.z.log())
        sent = [b"\x1bH" + bytes([0x61 + i]) for i in range(count)]
        for data in sent:
            link.send(zsim.SRV_REQ, data)
        link.send(zsim.ACK)
        relayed = sent[:self.HOLD]
        seen, answers = [], 0
        deadline = time.monotonic() + 10
        while answers < len(relayed) and time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                break
            seen.append(f[0])
            if f[0] == zsim.SRV_RES:
                answers += 1
                link.send(zsim.ACK)
        self.assertEqual(answers, len(relayed), "answers missing:\n" + self.z.log())
        self.assertNotIn(zsim.DATABLOCK, seen, "the block came again")
        self.assertEqual(seen.count(zsim.NAK), 1 if count > self.HOLD else 0, seen)
        frames = self.gateway.frames[first:]
        types = [f[0] for f in frames]
        self.assertEqual([f[1] for f in frames if f[0] == zsim.SRV_REQ], relayed)
        self.assertLess(types.index(zsim.ACK), types.index(zsim.SRV_REQ), types)
        link.send(zsim.DISCONNECT)
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.ACK, 10), "DISCONNECT not ACKed:\n" + self.z.log())

    def test_host_exchange(self):
        link = self.terminal().link
        for count in (2, 3, self.HOLD + 1):
            with self.subTest(count=count):
                self.crossing(link, count)
        log = self.final_log()
        self.assertEqual(count_in(log, "REPEAT LAST MESSAGE"), 0)
        self.assertEqual(count_in(log, "DROPPED"), 0)
        self.assertEqual(count_in(log, "REFUSED (NAK)"), 1)


class RelayFramesCrossingInOrder(Relay):
    """Frames of any relayed type cross the gateway's DATABLOCK: SYS_REQ,
    EL_TICKET and UPD_REQ sent before the block's ACK each reach the gateway
    once, in the order sent, after the ACK; a MESSAGE and then a DISCONNECT
    sent in place of the ACK reach the gateway in that order, and the
    gateway's ACK comes back. No frame is dropped on the way."""

    SYS_REQ, EL_TICKET, UPD_REQ, MESSAGE = 0x53, 0x54, 0x57, 0x4D

    def settings(self):
        cfg = super().settings()
        self.gateway.script = "block"
        return cfg

    def block_arrived(self, link):
        link.send(zsim.CONNECT)
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.DATABLOCK, 10), "no DATABLOCK:\n" + self.z.log())

    def relayed(self, first, count):
        """The first `count` frames the gateway got after index `first`."""
        deadline = time.monotonic() + 10
        while len(self.gateway.frames) - first < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.gateway.frames[first:]

    def test_host_exchange(self):
        """Every type crossing a block."""
        link = self.terminal().link
        first = len(self.gateway.frames)
        self.block_arrived(link)
        sent = [(t, b"\x1bH" + bytes([t])) for t in (self.SYS_REQ, self.EL_TICKET, self.UPD_REQ)]
        for t, data in sent:
            link.send(t, data)
        link.send(zsim.ACK)
        frames = self.relayed(first, 2 + len(sent))  # the CONNECT, the ACK, then each frame
        self.assertEqual(frames[1:], [(zsim.ACK, b"")] + sent, "\n" + self.z.log())
        link.send(zsim.DISCONNECT)
        self.assertIsNone(re.search(r"DRAVIK: [0-9A-F]{2}h \(\d+\) !", self.final_log()))

    def test_message_then_disconnect_crossing_a_block(self):
        link = self.terminal().link
        first = len(self.gateway.frames)
        self.block_arrived(link)
        link.send(self.MESSAGE, b"\x1bHnote")
        link.send(zsim.DISCONNECT)
        frames = self.relayed(first, 3)  # the CONNECT, the MESSAGE, the DISCONNECT
        self.assertEqual([f[0] for f in frames], [zsim.CONNECT, self.MESSAGE, zsim.DISCONNECT],
                         "\n" + self.z.log())
        self.assertEqual(frames[1][1], b"\x1bHnote")
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.ACK, 10), "no ACK came back:\n" + self.z.log())


class LegacyUploadCrossedByHostRequests(Relay):
    """The legacy program uploads param.dat in three blocks (request_init 13)
    while the terminal's host exchange runs: the terminal sends a SRV_REQ
    before the ACK of block 1 and another in place of the ACK of block 2,
    whose ACK comes later. Each request reaches the gateway once and is
    answered, every block goes out once, and the POS gets Success."""

    def settings(self):
        cfg = super().settings()
        cfg["request_init"] = 13
        cfg["timeout_resp"] = 3000
        return cfg

    def prepare(self, directory):
        with open(os.path.join(directory, "param.dat"), "wb") as f:
            f.write(bytes(range(256)) * 5)  # 1280 bytes: blocks of 512, 512 and 256

    def test_host_exchange(self):
        """The upload goes on past the host requests."""
        if not LEGACY:
            self.skipTest("the legacy program alone uploads param.dat")
        link = self.terminal().link
        link.send(zsim.CONNECT)
        self.assertIsNotNone(DialogEndings.next_frame(link, zsim.ACK, 10), "no gateway:\n" + self.z.log())
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.service_request("Initialisation"))
        blocks, answers, restarted = [], 0, False
        deadline = time.monotonic() + 20
        while not restarted and time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                break
            if f[0] == 0x61:  # ART_COMMAND: the two that open the upload, then the restart
                restarted = f[1][:2] == b"\xff\x01"
                if not restarted:
                    link.send(zsim.ACK)
            elif f[0] == zsim.DATABLOCK:
                number = f[1][0] | (f[1][1] << 8)
                blocks.append(number)
                if number in (1, 2):
                    link.send(zsim.SRV_REQ, b"\x1bHblock%d" % number)
                if number == 2:
                    time.sleep(0.3)  # the ACK comes well after the request
                link.send(zsim.ACK)
            elif f[0] == zsim.SRV_RES:
                answers += 1
                link.send(zsim.ACK)
        self.assertTrue(restarted, "the upload did not end with the restart:\n" + self.z.log())
        self.assertEqual(blocks, [1, 2, 3], "\n" + self.z.log())
        ans = one_answer(self, self.answers(pos))
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)
        deadline = time.monotonic() + 10
        while answers < 2 and time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is not None and f[0] == zsim.SRV_RES:
                answers += 1
                link.send(zsim.ACK)
        self.assertEqual([f[1] for f in self.gateway.frames if f[0] == zsim.SRV_REQ],
                         [b"\x1bHblock1", b"\x1bHblock2"])
        self.assertEqual(answers, 2, "\n" + self.z.log())
        link.send(zsim.DISCONNECT)
        self.assertNotIn("TRANSFER ENDED", self.final_log())


# ---- What an operator meets: a busy port, the command line's exit codes,
# ---- the serial pair tool.

def count_in(text, part):
    return text.count(part)


class BusyPortTakenOnceFree(Scenario):
    """Another program holds the POS port and the LAN terminal's port at the
    start: the program logs the BIND error, tries again every com_restart
    seconds, and takes both ports once they are free; a payment then goes
    through."""

    def settings(self):
        return {"com_restart": 1}

    def prepare(self, directory):
        self.holders = []
        for port in (self.pos_port, self.eft_port):
            s = socket.socket()
            s.bind(("0.0.0.0", port))
            s.listen(1)
            self.holders.append(s)

    def tearDown(self):
        for s in getattr(self, "holders", []):
            s.close()
        super().tearDown()

    def output_so_far(self):
        """The log file and what the program has written to its standard
        output until now (the legacy program's lines go there)."""
        return self.z.log() + "".join(self.seen)

    def test_busy_port_taken_once_free(self):
        import threading
        self.seen = []
        reader = threading.Thread(target=lambda: self.seen.extend(
            iter(lambda: self.z.proc.stdout.readline().decode("latin-1"), "")), daemon=True)
        reader.start()
        # The start's two failures and at least one try again of each.
        deadline = time.monotonic() + 15
        while count_in(self.output_so_far(), "BIND") < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(count_in(self.output_so_far(), "BIND"), 4, self.output_so_far())
        for s in self.holders:
            s.close()
        self.holders = []
        self.assertTrue(wait_port(self.pos_port), "the POS port was never taken:\n" + self.output_so_far())
        self.assertTrue(wait_port(self.eft_port), "the terminal's port was never taken")
        req, answers, _ = self.pay("3.00")
        self.assertIsNotNone(req, "no TRN_REQ reached the terminal")
        self.assertEqual(zsim.attr(one_answer(self, answers), "OverallResult"), "Success")
        self.z.stdout = ""  # the reader took the standard output
        self.stop_code = self.z.stop()
        reader.join(5)


class BusyPortToldOnStandardError(BusyPortTakenOnceFree):
    """The first failure to take each busy port also goes to standard error
    (the journal under systemd) with the retry period, once; the tries
    after it go to the log only."""

    def test_busy_port_taken_once_free(self):
        super().test_busy_port_taken_once_free()
        out = "".join(self.seen)
        for side, port in (("POS", self.pos_port), ("EFT", self.eft_port)):
            self.assertEqual(count_in(out, "ERROR LISTEN %s PORT %d #" % (side, port)), 1, out)
        self.assertEqual(count_in(out, "TRIED AGAIN EVERY 1 SEC"), 2, out)

class CommandLineExitCodes(unittest.TestCase):
    """"/i" and "/u" that fail exit with 1 after their error line: here no
    systemctl can be found, so nothing is installed or removed whatever the
    machine has."""

    def test_failed_install_and_uninstall_exit_1(self):
        if LEGACY:
            self.skipTest("the legacy program has no command line")
        work = tempfile.mkdtemp(prefix="zanther-e2e-cmd-")
        try:
            exe = os.path.join(work, os.path.basename(PROGRAM))
            shutil.copy(PROGRAM, exe)
            empty = os.path.join(work, "no-bin")
            os.mkdir(empty)
            for arg in ("/i", "/u"):
                run = subprocess.run([exe, arg], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                     env={"PATH": empty}, timeout=60)
                out = run.stdout.decode("latin-1")
                self.assertEqual(run.returncode, 1, arg + ": " + out)
                self.assertIn("\n- #", out, arg)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class SerialPairTool(unittest.TestCase):
    """tools/serial-pair.sh started from an operator's terminal runs the
    program on the pair in a folder of its own (the service, not the state
    of an installed one) and leaves run/ as it was."""

    def test_serial_pair_leaves_run_alone(self):
        import pty
        root = tempfile.mkdtemp(prefix="zanther-e2e-pair-")
        master, slave = pty.openpty()
        script = None
        try:
            os.makedirs(os.path.join(root, "tools"))
            os.makedirs(os.path.join(root, "build"))
            os.makedirs(os.path.join(root, "run"))
            for tool in ("serial-pair.sh", "foreground.sh"):
                shutil.copy(os.path.join(HERE, "..", "..", "tools", tool), os.path.join(root, "tools"))
            name = os.path.basename(PROGRAM)
            shutil.copy(PROGRAM, os.path.join(root, "build", name))
            pos_port = free_port()
            cfg = "pos_main_port = %d\neft_port = LAN\nkeep_alive = 0\n" % pos_port
            with open(os.path.join(root, "zanther.cfg"), "w") as f:
                f.write("eft_port = LAN\n")
            with open(os.path.join(root, "run", "zanther.cfg"), "w") as f:
                f.write(cfg)
            script = subprocess.Popen(["bash", os.path.join(root, "tools", "serial-pair.sh"), name],
                                      stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            self.assertTrue(wait_port(pos_port, 20), "the program never listened on the run/ configuration's port")
            with open(os.path.join(root, "run", "zanther.cfg")) as f:
                self.assertEqual(f.read(), cfg)
            self.assertEqual(sorted(os.listdir(os.path.join(root, "run"))), ["zanther.cfg"])
            with open(os.path.join(root, "run-serial", "zanther.cfg")) as f:
                self.assertRegex(f.read(), r"(?m)^eft_port = /dev/pts/[0-9]+$")
        finally:
            if script is not None:
                os.killpg(script.pid, signal.SIGINT)
                try:
                    script.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(script.pid, signal.SIGKILL)
                    script.wait()
            os.close(master)
            os.close(slave)
            shutil.rmtree(root, ignore_errors=True)


# ---- Pre-requests, reversals and results that no POS received ----

def next_trn_req(link, timeout=10.0):
    """The next TRN_REQ on the terminal's link within timeout, else None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        f = link.recv(deadline - time.monotonic())
        if f is None:
            return None
        if f[0] == zsim.TRN_REQ:
            return f
    return None


class PreRequestFaults(Scenario):
    """The GetLastTransaction pre-request ("sL") goes ahead of a payment; its
    answer comes after the request was given up, or after the POS was lost:
    no payment goes to the terminal. A PaymentReversal after it reverses the
    transaction the terminal reported. A serial terminal: the give-up closes
    a LAN terminal's connection, a serial line stays."""

    kind = "SERIAL"
    reversal = 0

    def settings(self):
        return {"pre_trn_req": 2, "timeout_trn_req": 2, "opi_res_close": 0, "abort_message": 0,
                "abort_reversal": self.reversal, "payment_reversal": 1}

    def setUp(self):
        if LEGACY:
            self.skipTest("the legacy program sends no pre-requests")
        super().setUp()

    def pre_request(self, pos, amount="5.00", request_type="CardPayment", request_id="5"):
        term = self.terminal(behaviour="silent")
        pos.send(zsim.card_request(request_type, amount, request_id=request_id))
        got = next_trn_req(term.link)
        self.assertIsNotNone(got, "no pre-request reached the terminal")
        self.assertEqual(zsim.fields(got[1].decode("latin-1")).get("X"), "sL")
        term.link.send(zsim.ACK)
        return term

    def late_answer(self, term, why):
        term.link.send(zsim.TRN_RES, "\x1bXsL\x1br000")
        self.assertTrue(term._wait_ack(5))
        self.assertIsNone(next_trn_req(term.link, 2.0), "a payment went to the terminal")
        self.assertIn("CardPayment NOT SENT AFTER THE PRE-REQUEST, " + why, self.final_log())

    def test_answer_after_the_give_up(self):
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        term = self.pre_request(pos)
        ans = pos.answer(timeout=10)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Failure", ans)
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-1", ans)
        self.late_answer(term, "THE REQUEST WAS ANSWERED ALREADY")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_pos_lost_during_the_pre_request(self):
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        term = self.pre_request(pos)
        pos_port = pos.sock.getsockname()[1]
        pos.close()
        self.assertTrue(wait_closed(self.pos_port, pos_port), "the program kept the dropped POS")
        self.late_answer(term, "THE REQUEST'S CONNECTION WAS LOST")

    def test_reversal_after_a_pre_request(self):
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        term = self.pre_request(pos, "7.00")
        # The earlier payment: its pre-request answered, then the payment.
        term.link.send(zsim.TRN_RES, "\x1bXsL\x1br000")
        payment = next_trn_req(term.link)
        self.assertIsNotNone(payment)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXP\x1br000\x1bA700\x1bs001001\x1bN001001")
        self.assertEqual(zsim.attr(pos.answer(timeout=10), "OverallResult"), "Success")
        # The reversal, with no STAN and no amount.
        pos.send(zsim.card_request("PaymentReversal", None, request_id="6"))
        got = next_trn_req(term.link)
        self.assertIsNotNone(got)
        self.assertEqual(zsim.fields(got[1].decode("latin-1")).get("X"), "sL")
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXsL\x1br000\x1bF\x1cXP\x1bA500\x1bN0999")
        reversal = next_trn_req(term.link)
        self.assertIsNotNone(reversal, "no reversal was sent")
        rev = zsim.fields(reversal[1].decode("latin-1"))
        self.assertEqual(rev.get("X"), "X")
        self.assertEqual(rev.get("N"), "0999", rev)
        self.assertEqual(rev.get("A"), "500", rev)
        pos.close()


class PreRequestPosLostWithReversal(PreRequestFaults):
    reversal = 1

    def test_answer_after_the_give_up(self):
        self.skipTest("the row without abort_reversal covers it")

    def test_reversal_after_a_pre_request(self):
        self.skipTest("the row without abort_reversal covers it")


def approved_after_pos_left(test, term, amount, before_ack=None, **request):
    """A payment goes to the terminal; before the terminal acknowledges it
    (after before_ack, when given) its POS drops, and the terminal then
    approves it. The result's text, once the program acknowledged it."""
    pos = zsim.Pos("127.0.0.1", test.pos_port)
    pos.send(zsim.card_request("CardPayment", amount, **request))
    got = next_trn_req(term.link)
    test.assertIsNotNone(got)
    if before_ack:
        before_ack()
    term.link.send(zsim.ACK)
    pos_port = pos.sock.getsockname()[1]
    pos.close()
    test.assertTrue(wait_closed(test.pos_port, pos_port), "the program kept the dropped POS")
    result = term.result_text(zsim.fields(got[1].decode("latin-1")))
    term.link.send(zsim.TRN_RES, result)
    test.assertTrue(term._wait_ack(5))
    return result


class UnreceivedPaymentRecorded(Scenario):
    """The POS drops during a payment that the terminal then approves, and no
    reversal is asked for: the error file gets one line with its amount,
    STAN and time."""

    def settings(self):
        return {"abort_reversal": 0}

    def test_error_line(self):
        term = self.terminal()
        result = approved_after_pos_left(self, term, "7.00")
        self.assertIsNone(next_trn_req(term.link, 1.0), "a reversal went out")
        stan = zsim.fields(result)["s"]
        path = os.path.join(self.z.dir, "ZANTHER.ERR")
        deadline = time.monotonic() + 10
        lines = []
        while time.monotonic() < deadline and not lines:
            if os.path.exists(path):
                with open(path, "rb") as f:
                    lines = [l for l in f.read().decode("latin-1").splitlines() if "amount 7.00" in l]
            time.sleep(0.05)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("STAN " + stan, lines[0])
        self.assertRegex(lines[0], r"time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")


# ---- Answer headers: an aborted payment, an abort after an answered payment, a repeat ----

def header(doc):
    """(RequestType, RequestID) of an answer's root element."""
    return (zsim.attr(doc, "RequestType"), zsim.attr(doc, "RequestID"))


def next_trn_req_fields(link, timeout=10.0):
    """The fields of the next TRN_REQ the terminal gets (ACKs and the like
    skipped), or None."""
    got = next_trn_req(link, timeout)
    return None if got is None else zsim.fields(got[1].decode("latin-1"))


class AbortedPaymentHeader(Scenario):
    """AbortRequest 78 during payment 77; the terminal confirms the abort
    and fails the payment (its result names no RequestID). Each request gets
    one answer under its own header."""

    def settings(self):
        return {"abort_request": 1, "abort_response": 1} if LEGACY else {}

    def abort_during_payment(self):
        """Payment 77 goes out and is ACKed, then AbortRequest 78 sends the
        abort, ACKed: (terminal, POS, the payment's fields)."""
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "9.00", request_id="77"))
        payment = next_trn_req_fields(term.link)
        self.assertIsNotNone(payment)
        term.link.send(zsim.ACK)
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        abort = next_trn_req_fields(term.link)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertEqual(abort.get("X"), "sa")
        term.link.send(zsim.ACK)
        return term, pos, payment

    def confirm_and_fail(self, term, pos, payment):
        """The terminal confirms the abort and fails the payment: the
        answers the POS got."""
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        term.rc = 999  # the payment ends unpaid
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        return self.answers(pos, first=10)

    def test_each_answer_names_its_request(self):
        term, pos, payment = self.abort_during_payment()
        answers = self.confirm_and_fail(term, pos, payment)
        self.assertEqual([header(a) for a in answers], [("AbortRequest", "78"), ("CardPayment", "77")], answers)


class TwoAbortsInOnePayment(AbortedPaymentHeader):
    """AbortRequest 78 and then AbortRequest 79 during payment 77, on its
    connection. The terminal gets one abort; its confirmation answers each
    abort once under its own RequestID, and the failed payment is answered
    once as itself."""

    test_each_answer_names_its_request = None  # runs in its own class

    def test_one_abort_frame_and_an_answer_each(self):
        term, pos, payment = self.abort_during_payment()
        pos.send(zsim.card_request("AbortRequest", None, request_id="79"))
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "a second abort reached the terminal")
        answers = self.confirm_and_fail(term, pos, payment)
        payment_result = "Failure" if LEGACY else "Aborted"
        self.assertEqual([header(a) + (zsim.attr(a, "OverallResult"),) for a in answers],
                         [("AbortRequest", "78", "Aborted"), ("AbortRequest", "79", "Aborted"),
                          ("CardPayment", "77", payment_result)], answers)


class AbortAfterAnsweredPayment(Scenario):
    """Payment 77 is answered; the POS connects anew and sends AbortRequest
    78, then the terminal drops. The abort gets its one answer, and nothing
    names 77 again."""

    def settings(self):
        return {"abort_response": 1} if LEGACY else {}

    def test_nothing_names_the_answered_payment(self):
        _, answers, term = self.pay("8.00")
        self.assertEqual([header(a) for a in answers], [("CardPayment", "1")], answers)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        if not LEGACY:
            abort = next_trn_req_fields(term.link)
            self.assertIsNotNone(abort, "no abort reached the terminal")
            self.assertEqual(abort.get("X"), "sa")
            term.link.send(zsim.ACK)
            term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        first = pos.answer(timeout=5)
        self.assertIsNotNone(first, "the abort got no answer")
        term.link.close()
        answers = [first] + pos.answers_until_closed(timeout=4)
        pos.close()
        self.assertEqual([header(a) for a in answers], [("AbortRequest", "78")], answers)
        self.assertEqual(len(term.requests), 1, term.requests)


class RepeatOnTheSameConnection(Scenario):
    """Payment 11 is answered; RepeatLastMessage 22 on the same connection
    is answered as itself, with the payment's header in OriginalHeader."""

    def settings(self):
        if LEGACY:
            return {"TrnResClose": 0}
        return {"repeat_last_msg": 1, "opi_res_close": 0}

    def test_repeat_names_itself(self):
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="11"))
        self.assertIsNotNone(self.serve(term))
        payment = pos.answer(timeout=10)
        self.assertEqual(header(payment), ("CardPayment", "11"), payment)
        pos.send(zsim.service_request("RepeatLastMessage", request_id="22"))
        answers = self.answers(pos, first=5)
        repeat = one_answer(self, answers)
        self.assertEqual(header(repeat), ("RepeatLastMessage", "22"), repeat)
        self.assertEqual(zsim.attr(repeat, "OverallResult"), "Success", repeat)
        original = repeat[repeat.index("<OriginalHeader"):]
        self.assertEqual(header(original), ("CardPayment", "11"), repeat)
        self.assertEqual(len(term.requests), 1, term.requests)


# -- Card data and configuration in the log --

CARD_PAN = "4761739001010119"
CARD_TRACK2 = CARD_PAN + "=25122010000000000"
CARD_SHOWN = "476173******0119"


class CardDataInLog(Scenario):
    """At each log level the log holds neither the card number nor track 2,
    in the frame dumps, the XML trace or the summaries, while the POS still
    gets the card number."""

    level = 0
    dumped = False  # the level dumps frames and XML

    def settings(self):
        return {"log": self.level}

    def test_payment_with_card_data(self):
        term = self.terminal()
        plain = term.result_text
        term.result_text = lambda req: (plain(req).replace("4*** **** **** 1234", CARD_PAN) + zsim.ESC + "q" +
                                        CARD_TRACK2)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50"))
        self.assertIsNotNone(self.serve(term))
        ans = one_answer(self, self.answers(pos))
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)
        self.assertEqual(zsim.attr(ans, "CardPAN"), CARD_PAN)
        log = self.final_log()
        self.assertNotIn(CARD_PAN, log)
        self.assertNotIn("=2512", log)
        self.assertNotIn(" ".join("%02X" % ord(c) for c in CARD_PAN[6:12]), log.replace("\n ", ""))
        if self.dumped:
            self.assertIn("|P" + CARD_SHOWN, log)
            self.assertIn('CardPAN="%s"' % CARD_SHOWN, log)


class CardDataInTrace(CardDataInLog):
    level = 7
    dumped = True


class CardDataInTraceWithSummaries(CardDataInLog):
    level = 0x0F
    dumped = True


class CardDataInRelayTrace(Relay):
    """Gateway traffic, relayed unread: a card number in it is masked in the
    frame dumps."""

    def settings(self):
        cfg = super().settings()
        cfg["log"] = 7
        return cfg

    def test_host_exchange(self):
        term = self.terminal()
        link = term.link
        link.send(zsim.CONNECT)
        self.assertEqual(link.recv(10)[0], zsim.ACK)
        link.send(zsim.SRV_REQ, ("\x1bH" + CARD_PAN).encode())
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not any(f[0] == zsim.SRV_REQ for f in self.gateway.frames):
            time.sleep(0.02)
        self.assertTrue(any(f[0] == zsim.SRV_REQ and CARD_PAN.encode() in f[1] for f in self.gateway.frames))
        link.send(zsim.DISCONNECT)
        log = self.final_log()
        self.assertNotIn(CARD_PAN, log)
        self.assertIn("|H" + CARD_SHOWN, log)


def luhn_passes(digits):
    total = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2 == 1:
            d = d * 2 - 9 if d * 2 > 9 else d * 2
        total += d
    return total % 10 == 0


def card_numbers_in(text):
    """Every stretch of 13 to 19 digits inside a run of digits that passes
    the card-number check."""
    found = []
    for run in re.findall(r"[0-9]{13,}", text):
        for start in range(len(run)):
            for length in range(13, 20):
                stretch = run[start:start + length]
                if len(stretch) == length and luhn_passes(stretch):
                    found.append(stretch)
    return found


def hex_dumped(text):
    """The bytes the hex dumps of a log show, each dump joined into one text:
    lines of two-digit hex pairs, each pair followed by a blank."""
    dumps, current = [], []
    for line in text.split("\n"):
        pairs = re.fullmatch(r" ?((?:[0-9A-F]{2} )+) ?", line)
        if pairs:
            current.append(bytes.fromhex(pairs.group(1)).decode("latin-1"))
        elif current:
            dumps.append("".join(current))
            current = []
    if current:
        dumps.append("".join(current))
    return dumps


CARD_TEXT_PAN = "4111111111111111"
TRACK_TAIL = "2512101123456789"  # expiry, service code and discretionary data
RELAYED_FORMS = [
    "16" + CARD_PAN,                             # after a two-digit length
    CARD_PAN + "2512",                           # followed by its expiry
    ";" + CARD_TEXT_PAN + "=" + TRACK_TAIL + "?",  # track 2
]


class CardNumbersInEveryFile(Relay):
    """No file the program writes but a receipt shows a card number or track
    data, at any log level: not in relayed host traffic (after a two-digit
    length, followed by its expiry, as track 2), not in a display text, not
    in a receipt line. The gateway, the terminal and the POS still get every
    byte as it came, and so does a receipt file."""

    level = 0
    to_file = False  # receipts to files instead of the POS printer
    gateway_script = "echo"
    test_host_exchange = None  # the relay's own scenario runs once, in Relay

    def settings(self):
        cfg = super().settings()
        cfg["log"] = self.level
        if self.to_file:
            cfg["print_to_file" if LEGACY else "REDIRECT_PRINT2FILE"] = 2 if LEGACY else 1
        return cfg

    def relay(self, link):
        self.relay_data(link, ("\x1bH" + zsim.FS.join(RELAYED_FORMS)).encode("latin-1"))

    def relay_data(self, link, data):
        """One host exchange carrying data, which the gateway echoes."""
        link.send(zsim.CONNECT)
        self.assertEqual(link.recv(10)[0], zsim.ACK)
        link.send(zsim.SRV_REQ, data)
        answer = None
        deadline = time.monotonic() + 15
        while answer is None and time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                break
            if f[0] == zsim.SRV_RES:
                answer = f
                link.send(zsim.ACK)
        self.assertEqual(answer, (zsim.SRV_RES, data), "the gateway's answer did not come back as it was sent")
        self.assertIn((zsim.SRV_REQ, data), self.gateway.frames)
        link.send(zsim.DISCONNECT)
        self.assertEqual(link.recv(10)[0], zsim.ACK)

    def written(self):
        """(name, text) of every file the program wrote but its receipts,
        and its standard output."""
        out = []
        for root, dirs, names in os.walk(self.z.dir):
            dirs[:] = [d for d in dirs if d != "Print"]
            for name in names:
                path = os.path.join(root, name)
                if path == self.z.exe or name in ("zanther.cfg", "ca.crt"):
                    continue
                with open(path, "rb") as f:
                    out.append((os.path.relpath(path, self.z.dir), f.read().decode("latin-1")))
        return out + [("standard output", self.z.stdout)]

    def relayed_payment(self, events):
        """A host exchange through the relay, then a payment whose terminal
        sends the events: the payment is approved. The DeviceRequests the
        POS got."""
        term = self.terminal(events=events)
        self.relay(term.link)
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "5.00"))
        self.assertIsNotNone(self.serve(term))
        self.assertEqual(zsim.attr(one_answer(self, self.answers(pos)), "OverallResult"), "Success")
        return self.device.requests

    def test_payment_and_relay(self):
        events = [("L", "Karta " + CARD_TEXT_PAN), ("T", "UCTENKA\nCARD " + CARD_TEXT_PAN + "\nCastka 5,00")]
        docs = self.relayed_payment(events)
        self.assertTrue(any("CashierDisplay" in d and "Karta " + CARD_TEXT_PAN in d for d in docs), docs)
        if not self.to_file:
            self.assertTrue(any("Printer" in d and "CARD " + CARD_TEXT_PAN in d for d in docs), docs)
        self.final_log()
        files = self.written()
        self.assertTrue(any(name.startswith("Log") for name, _ in files), files)
        for name, text in files:
            joined = text.replace("\n ", "")  # a dump's line ends
            for shown in [text, joined] + hex_dumped(text):
                self.assertEqual(card_numbers_in(shown), [], "%s at log %d:\n%s" % (name, self.level, text[-4000:]))
                self.assertNotIn(TRACK_TAIL, shown, "%s at log %d" % (name, self.level))
        if self.to_file:
            receipts = ""
            for root, _, names in os.walk(os.path.join(self.z.dir, "Print")):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        receipts += f.read().decode("latin-1")
            self.assertIn("CARD " + CARD_TEXT_PAN, receipts)


for _level in (1, 2, 4, 5, 7, 8, 15):
    globals()["CardNumbersInEveryFileAtLog%d" % _level] = type(
        "CardNumbersInEveryFileAtLog%d" % _level, (CardNumbersInEveryFile,), {"level": _level})


class CardNumbersInEveryFileWithReceiptFiles(CardNumbersInEveryFile):
    level = 15
    to_file = True


# A card number as binary host messages carry it (packed decimal, two digits
# a byte, a trailing F for an odd length), a track 2 in the same form, and
# card numbers written in groups, as terminals print and display them.
PACKED_PAN = bytes.fromhex("4761739001010119")
PACKED_ODD_PAN = bytes.fromhex("378282246310005F")  # 15 digits
PACKED_TRACK_TAIL = "2512101987654321"
PACKED_TRACK2 = bytes.fromhex("4761739001010119D" + PACKED_TRACK_TAIL + "F")
GROUPED_BLANKS = "4761 7390 0101 0119"
GROUPED_DASHES = "3782-822463-10005"
TEXT_TRACK_TAIL = "2512101246813579"
PACKED_AND_GROUPED = (b"\x1bH\x16" + PACKED_PAN + b"\x1c\x15" + PACKED_ODD_PAN + b"\x1c\x37" + PACKED_TRACK2
                      + ("\x1c" + GROUPED_BLANKS + "\x1c" + GROUPED_DASHES + "\x1c;" + CARD_TEXT_PAN + "D"
                         + TEXT_TRACK_TAIL + "?").encode("latin-1"))
HIDDEN_DIGITS = ["476173900101", "37828224631", "4111111111111111", PACKED_TRACK_TAIL, TEXT_TRACK_TAIL]
# What the log shows as it came: the amount, the date and the time of a
# receipt, a receipt number in groups that fail the card-number check.
READABLE_LINES = ["Castka 5,00 CZK", "17-12-2026 22:51", "Doklad 1234 5678 9012 3456"]


def ungrouped(text):
    """The text with one or two separators between two digits taken out
    (bytes that are no letter, digit or line end: a blank, a dash, a point,
    a slash, a no-break space, in UTF-8 too): a grouped number, and the hex
    pairs of a dump, as one run of digits."""
    return re.sub(r"(?<=[0-9])[^0-9A-Za-z\r\n]{1,2}(?=[0-9])", "", text.replace("\n ", ""))


class CardNumbersGroupedOrPackedInEveryFile(CardNumbersInEveryFile):
    """Card numbers in packed decimal in relayed host traffic (with a track 2
    after its separator nibble D) and card numbers written in groups of
    digits in display and print texts show in no file the program writes,
    in no form (the text, a dump's bytes, a dump's hex pairs read as packed
    digits), at the levels that write them; the receipt's amount, date and
    time stay readable, and the gateway, the terminal and the POS get every
    byte as it came."""

    test_payment_and_relay = None  # the plain forms' row runs in its own class

    def relay(self, link):
        self.relay_data(link, PACKED_AND_GROUPED)

    def test_grouped_and_packed(self):
        display = "CARD: " + GROUPED_BLANKS
        receipt = "UCTENKA\nCARD: " + GROUPED_DASHES + "\n" + "\n".join(READABLE_LINES)
        docs = self.relayed_payment([("L", display), ("T", receipt)])
        self.assertTrue(any("CashierDisplay" in d and display in d for d in docs), docs)
        self.assertTrue(any("Printer" in d and "CARD: " + GROUPED_DASHES in d for d in docs), docs)
        log = self.final_log()
        for name, text in self.written():
            for shown in [text, ungrouped(text)] + hex_dumped(text):
                for digits in HIDDEN_DIGITS:
                    self.assertNotIn(digits, shown, "%s at log %d:\n%s" % (name, self.level, text[-6000:]))
        for line in READABLE_LINES:
            self.assertIn(line, log, "log %d" % self.level)


for _level in (1, 2, 4, 5):
    globals()["CardNumbersGroupedOrPackedInEveryFileAtLog%d" % _level] = type(
        "CardNumbersGroupedOrPackedInEveryFileAtLog%d" % _level, (CardNumbersGroupedOrPackedInEveryFile,),
        {"level": _level})


# Card numbers packed from a byte's low nibble, whatever nibble stands before
# them: 15 digits right-aligned behind a 0 nibble (the relayed frame's data
# of " 02 45 0C 00 02 10 02 15 03 78 28 22 46 31 00 05 54 03", with a second
# number), one behind a tag's nibble A, a track 2 behind a 0 nibble; and card
# numbers grouped with other separators: two blanks, a no-break space (the
# terminal's A0, C2 A0 once in UTF-8), points, slashes.
PACKED_LOW = (bytes.fromhex("021002150378282246310005") + b"\x1c" + bytes.fromhex("0371449635398431")
              + b"\x1c" + bytes.fromhex("A6011000990139424F") + b"\x1c"
              + bytes.fromhex("05200828282828210D2512101404633535FF"))
PACKED_LOW_HIDDEN = ["37828224631", "37144963539", "601100099013", "520082828282", "2512101404633535"]
GROUPED_OTHER = ["CARD:  4556  2921  5791  3214", "CARD 4532\xa09135\xa02912\xa07725", "CARD 4024.9914.3997.5529",
                 "CARD 5425/2193/9148/3619"]
GROUPED_OTHER_HIDDEN = ["455629215791", "453291352912", "402499143997", "542521939148"]
# What the log shows as it came: amounts, dates and times written with the
# same separators.
READABLE_OTHER = ["Datum 17.12.2026 22:51:16", "2026/12/17", "Castka 1.234,56 CZK"]


def nibbles(dump):
    """A dump's bytes as their hex digits in a row: packed digits at either
    nibble of a byte read as text."""
    return dump.encode("latin-1").hex().upper()


class CardNumbersAtAnyNibbleOrSeparatorInEveryFile(CardNumbersInEveryFile):
    """Card numbers packed from a byte's low nibble in relayed host traffic
    (with a track 2 behind its separator nibble D) and card numbers grouped
    with two blanks, a no-break space, points or slashes in a receipt show in
    no file the program writes, in no form (the text, with one or two
    separators between digits taken out, a dump's bytes, a dump's bytes read
    as packed digits at either nibble), at any level; amounts, dates and
    times stay readable, and the gateway, the terminal, the POS's
    DeviceRequest and the receipt files get every byte as it came."""

    test_payment_and_relay = None  # the plain forms' row runs in its own class

    def relay(self, link):
        self.relay_data(link, b"\x1bH" + PACKED_LOW)

    def test_packed_at_any_nibble_and_grouped_with_any_separator(self):
        receipt = "\n".join(["UCTENKA"] + GROUPED_OTHER + READABLE_OTHER)
        docs = self.relayed_payment([("T", receipt)])
        if not self.to_file:
            for line in GROUPED_OTHER:
                self.assertTrue(any("Printer" in d and line in d for d in docs), (line, docs))
        log = self.final_log()
        for name, text in self.written():
            dumps = hex_dumped(text)
            shown = [text, ungrouped(text)] + dumps + [ungrouped(d) for d in dumps] + [nibbles(d) for d in dumps]
            for form in shown:
                for digits in PACKED_LOW_HIDDEN + GROUPED_OTHER_HIDDEN:
                    self.assertFalse(digits in form, "%s at log %d shows %s:\n%s" % (name, self.level, digits, text[-6000:]))
        for line in READABLE_OTHER:
            self.assertIn(line, log, "log %d" % self.level)
        if self.to_file:
            receipts = ""
            for root, _, names in os.walk(os.path.join(self.z.dir, "Print")):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        receipts += f.read().decode("utf-8", "replace")
            for line in GROUPED_OTHER:
                self.assertIn(line, receipts)


for _level in (0, 1, 2, 4, 5):
    globals()["CardNumbersAtAnyNibbleOrSeparatorInEveryFileAtLog%d" % _level] = type(
        "CardNumbersAtAnyNibbleOrSeparatorInEveryFileAtLog%d" % _level,
        (CardNumbersAtAnyNibbleOrSeparatorInEveryFile,), {"level": _level})


class CardNumbersAtAnyNibbleOrSeparatorWithReceiptFiles(CardNumbersAtAnyNibbleOrSeparatorInEveryFile):
    level = 15
    to_file = True


# Card numbers grouped by separators that are one byte in the terminal's
# code page and two to four once its text is converted to UTF-8 for the
# DeviceRequest XML: two no-break spaces, a blank and a no-break space, an en
# dash (A0, 96 in the code page; C2 A0, E2 80 93 in UTF-8); and relayed host
# text that carries them in UTF-8 already.
UTF8_PAN = "4275582823574162"
UTF8_GROUPED = ["CARD 4275\xa0\xa05828\xa0\xa02357\xa0\xa04162", "CARD 4275 \xa05828 \xa02357 \xa04162",
                "CARD 4275\x965828\x962357\x964162"]
# The same lines as the POS receives them (Windows-1250 to Unicode).
UTF8_GROUPED_SENT = [line.replace("\x96", "\u2013") for line in UTF8_GROUPED]
# In host text "PAN:" leads them: the colon's nibble A keeps the packed
# masker of binary host data away from the text's digits.
UTF8_RELAYED = "\x1bH" + "\x1c".join(line.replace("CARD ", "PAN: ") for line in UTF8_GROUPED_SENT)
UTF8_HIDDEN = UTF8_PAN[:12]


def separators_taken_out(text):
    """The text with the separators between two digits taken out, however
    many bytes they are (a UTF-8 character read as Latin-1 is two to four)."""
    return re.sub(r"(?<=[0-9])[^0-9A-Za-z\r\n]{1,8}(?=[0-9])", "", text.replace("\n ", ""))


class CardNumbersWithUtf8SeparatorsInEveryFile(CardNumbersInEveryFile):
    """A receipt whose card-number lines are grouped by two no-break spaces,
    a blank and a no-break space, or an en dash, and relayed host text with
    the same lines in UTF-8: no file the program writes shows the card
    number, in no form, at the levels that write the DeviceRequest XML or
    the host text; the POS gets the lines in UTF-8 as the terminal sent
    them, and the gateway every byte as sent."""

    test_payment_and_relay = None  # the plain forms' row runs in its own class

    def relay(self, link):
        self.relay_data(link, UTF8_RELAYED.encode("utf-8"))

    def test_utf8_separators(self):
        docs = self.relayed_payment([("T", "\n".join(["UCTENKA"] + UTF8_GROUPED))])
        for line in UTF8_GROUPED_SENT:
            self.assertTrue(any("Printer" in d and line in d for d in docs), (line, docs))
        self.final_log()
        for name, text in self.written():
            dumps = hex_dumped(text)
            for form in [text, separators_taken_out(text)] + dumps + [separators_taken_out(d) for d in dumps]:
                self.assertFalse(UTF8_HIDDEN in form,
                                 "%s at log %d shows the card number:\n%s" % (name, self.level, text[-6000:]))


for _level in (1, 2, 3, 6, 7):
    globals()["CardNumbersWithUtf8SeparatorsInEveryFileAtLog%d" % _level] = type(
        "CardNumbersWithUtf8SeparatorsInEveryFileAtLog%d" % _level, (CardNumbersWithUtf8SeparatorsInEveryFile,),
        {"level": _level})


class BareZanther(Zanther):
    """The program in its own directory, with no zanther.cfg written."""

    def __init__(self, prepare):
        self.dir = tempfile.mkdtemp(prefix="zanther-e2e-")
        self.exe = os.path.join(self.dir, os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.exe)
        prepare(self.dir)
        self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class MissingConfiguration(unittest.TestCase):
    """Without a readable zanther.cfg the program goes on on its defaults and
    says so: in the error file at once, in the log once the log is open."""

    def check(self, prepare, reason=" #"):
        z = BareZanther(prepare)
        try:
            want = "ERROR READ CONFIGURATION FILE '%s'%s" % (os.path.join(z.dir, "zanther.cfg"), reason)
            errors = os.path.join(z.dir, "ZANTHER.ERR")
            log_file = os.path.join(z.dir, "Log", "opi.log")

            def text_of(path):
                try:
                    with open(path, "rb") as f:
                        return f.read().decode("latin-1")
                except OSError:
                    return ""

            deadline = time.monotonic() + 10
            while want not in text_of(errors) and time.monotonic() < deadline:
                time.sleep(0.02)
            entry = text_of(errors)
            self.assertIn(want, entry)
            line = entry[entry.index(want):].split("\r\n")[0]
            self.assertTrue(line.endswith(", DEFAULTS USED"), line)
            # The service opens its log in its first pass; the legacy program
            # writes its lines to standard output, read once it stops.
            while not LEGACY and line not in text_of(log_file) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertIn(z.stop(), (0, -signal.SIGTERM), "the program did not stop cleanly")
            self.assertEqual(z.log().count(line), 1, z.log())
            # The header says the file is missing.
            self.assertIn("Cfg = Not Found\n" if LEGACY else "Cfg : Not Found\n", z.log())
        finally:
            z.stop()
            z.cleanup()

    def test_missing(self):
        self.check(lambda d: None)

    def test_unreadable(self):
        # A folder is named as one, not by the error of opening it.
        self.check(lambda d: os.mkdir(os.path.join(d, "zanther.cfg")), " - A FOLDER, NOT A FILE, DEFAULTS USED")


# ---- One terminal transaction at a time, repeated late results, the program's own abort, a lost CLIENT terminal ----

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
        req = next_trn_req_fields(term.link)
        self.assertEqual(req.get("A"), "100")
        term.link.send(zsim.ACK)
        self.assertNotIn("1.00", self.busy(pos, "2"))
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        ans = one_answer(self, self.answers(pos, first=5))
        self.assertEqual(zsim.attr(ans, "RequestID"), "1", ans)
        self.assertEqual(zsim.attr(ans, "OverallResult"), "Success", ans)
        self.assertNotIn("2.00", ans)
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "a TRN_REQ for the refused payment")
        self.assertIn("DUPLICATE REQUEST", self.final_log())

    def test_new_connection_while_the_lost_ones_payment_runs(self):
        term = self.terminal(behaviour="silent")
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req_fields(term.link)
        term.link.send(zsim.ACK)
        old_port = old.sock.getsockname()[1]
        old.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        self.assertNotIn("12.50", self.busy(pos, "78"))
        result = term.result_text(req)
        term.link.send(zsim.TRN_RES, result)
        reversal = next_trn_req_fields(term.link)
        self.assertIsNotNone(reversal, "the approved payment of the lost POS was not reversed")
        self.assertEqual((reversal.get("X"), reversal.get("A")), ("X", "1250"), reversal)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(reversal))
        self.assertTrue(term._wait_ack(5))
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "a TRN_REQ for the refused payment")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_repeated_result_after_the_terminal_link_was_replaced(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "6.00"))
        req = next_trn_req_fields(term.link)
        term.link.send(zsim.ACK)
        second = zsim.lan_terminal("127.0.0.1", self.eft_port)
        ans = one_answer(self, self.answers(pos, first=5))
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        result = term.result_text(req)
        reversals = 0
        for _ in range(3):
            second.link.send(zsim.TRN_RES, result)
            self.assertTrue(second._wait_ack(5))
            reversal = next_trn_req_fields(second.link, 1.0)
            if reversal is not None:
                reversals += 1
                second.link.send(zsim.ACK)
        second.link.close()
        self.assertEqual(reversals, 1)
        self.assertEqual(self.final_log().count("RESULT NOT ANSWERED, NO REQUEST WAITS FOR IT"), 2)


class ResultOwnership(Scenario):
    """Every result belongs to the transaction that asked for it: a refused
    transaction (a NAK of its TRN_REQ, or an ACK and then CAN) frees the
    terminal at once, a request answered without the terminal while a
    payment runs leaves the payment its own result, a given-up payment's
    late approval answers no other request and goes to the error file, and
    so does an approved result of no transaction known. Each request gets exactly one answer with its own
    RequestID, no TRN_REQ goes out while a transaction is open, and every
    approved result is answered to its own request or recorded."""

    # A serial terminal keeps its line through a give-up.
    kind = "SERIAL"

    # Rows whose answer must come before any give-up: the limit stays far.
    AT_ONCE = ("test_a_refused_transaction_frees_the_terminal", "test_a_cancelled_transaction_frees_the_terminal",
               "test_an_approved_result_of_no_known_transaction")

    def settings(self):
        s = {"timeout_trn_req": 20 if self._testMethodName in self.AT_ONCE else 2}
        s.update({"TrnResClose": 0} if LEGACY else {"opi_res_close": 0, "repeat_last_msg": 1, "abort_message": 0})
        return s

    def own(self, doc, request_id, result):
        self.assertIsNotNone(doc, "no answer for request %s:\n%s" % (request_id, self.z.log()))
        self.assertEqual(zsim.attr(doc, "RequestID"), request_id, doc)
        self.assertEqual(zsim.attr(doc, "OverallResult"), result, doc)
        return doc

    def given_up_then(self, term, first_id, next_id, next_amount):
        """Payment first_id (12.50) is given up and answered Failure, its POS
        drops, and a new POS connection sends payment next_id: (the new POS,
        the first TRN_REQ's fields, the next one's)."""
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.card_request("CardPayment", "12.50", request_id=first_id))
        first = next_trn_req_fields(term.link)
        self.assertIsNotNone(first, "the first payment did not go out")
        self.own(old.answer(timeout=10), first_id, "Failure")
        old_port = old.sock.getsockname()[1]
        old.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", next_amount, request_id=next_id))
        second = next_trn_req_fields(term.link)
        self.assertIsNotNone(second, "the next payment did not go out")
        return pos, first, second

    def error_file(self):
        return error_file_text(self.z.dir)

    def refused(self, refusal):
        """The terminal refuses payment 77 with the frames of `refusal`: the
        POS gets its Failure, and payment 78 goes to the terminal at once
        (no "Busy" until a bound) and is answered Success."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        self.assertIsNotNone(self.serve(term, timeout=5))
        for frame_type in refusal:
            term.link.send(frame_type)
        self.own(pos.answer(timeout=5), "77", "Failure")
        term.behaviour = "answer"
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        self.assertIsNotNone(self.serve(term, timeout=5), "the next payment did not go out")
        ans = self.own(pos.answer(timeout=5), "78", "Success")
        self.assertIn("3.00", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertEqual(len(term.requests), 2, term.requests)
        self.assertNotIn("PREVIOUS TRANSACTION STILL OPEN", self.final_log())

    # The refusals, a table: the terminal NAKs the TRN_REQ, or ACKs it and
    # then cancels it (the legacy program relays a CAN and answers nothing
    # on it).
    def test_a_refused_transaction_frees_the_terminal(self):
        self.refused([zsim.NAK])

    def test_a_cancelled_transaction_frees_the_terminal(self):
        if LEGACY:
            self.skipTest("the legacy program relays the CAN")
        self.refused([zsim.ACK, zsim.CAN])

    def test_an_approved_result_of_no_known_transaction(self):
        """After an answered payment the terminal sends an approved result
        naming RequestID 55, which nothing asked for: it is ACKed, answered
        to no POS (the connection is still open), and written to the error
        file with its amount and STAN."""
        term = self.terminal()
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="77"))
        self.assertIsNotNone(self.serve(term, timeout=5))
        self.own(pos.answer(timeout=5), "77", "Success")
        stray = term.result_text({"X": "P", "A": "1250", "j": "55"})
        term.link.send(zsim.TRN_RES, stray)
        self.assertTrue(term._wait_ack(5), "the stray result was not ACKed")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the stray result")
        log = self.final_log()
        self.assertEqual(log.count("RESULT OF NO KNOWN TRANSACTION"), 1, log[-3000:])
        stan = "STAN " + zsim.fields(stray)["s"]
        lines = [l for l in self.error_file().splitlines() if "amount 12.50" in l and stan in l]
        self.assertEqual(len(lines), 1, self.error_file())

    def test_a_repeat_while_the_payment_runs(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req_fields(term.link)
        term.link.send(zsim.ACK)
        pos.send(zsim.service_request("RepeatLastMessage", request_id="90"))
        repeat = pos.answer(timeout=5)
        self.assertIsNotNone(repeat, "the repeat got no answer")
        self.assertEqual(zsim.attr(repeat, "RequestID"), "90", repeat)
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        ans = self.own(pos.answer(timeout=5), "77", "Success")
        self.assertIn("12.50", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_a_given_up_payments_late_approval(self):
        term = self.terminal(behaviour="silent")
        pos, first, second = self.given_up_then(term, "77", "78", "3.00")
        self.assertEqual(second.get("j"), "78", second)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(first))
        self.assertTrue(term._wait_ack(5))
        term.link.send(zsim.TRN_RES, term.result_text(second))
        self.assertTrue(term._wait_ack(5))
        ans = self.own(pos.answer(timeout=5), "78", "Success")
        self.assertIn("3.00", ans)
        self.assertNotIn("12.50", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.final_log()
        self.assertEqual(self.error_file().count("amount 12.50"), 1, self.error_file())


def acked_payment(test, term, pos, request_id, amount):
    """The POS sends a payment, which goes out and the terminal ACKs: its
    TRN_REQ's fields."""
    pos.send(zsim.card_request("CardPayment", amount, request_id=request_id))
    req = next_trn_req_fields(term.link)
    test.assertIsNotNone(req, "payment %s did not go out" % request_id)
    term.link.send(zsim.ACK)
    return req


def own_rows_only(cls):
    """A class of other rows on ResultOwnership's ground: ResultOwnership's
    own rows run in their class alone."""
    for name in [n for n in vars(ResultOwnership) if n.startswith("test_")]:
        setattr(cls, name, None)
    return cls


class ResultMatching(ResultOwnership):
    """A result is told by everything it carries: its code's kind, field j,
    its amount, and whether its transaction's result came already. Each
    fault row plays one terminal that field j alone cannot follow: every
    request gets exactly one answer naming its own RequestID, no TRN_REQ goes
    out while a transaction is open, and every approved result is answered
    to its own request, reversed, or in the error file."""

    # test: (the given-up payment's RequestID, the next one's, what the
    # terminal echoes in field j: "own", "none" or the cut "20261217")
    LATE_ROWS = {
        "test_late_result_without_field_j": ("77", "78", "none"),
        "test_late_result_with_a_cut_field_j": ("2026121701", "2026121702", "20261217"),
    }

    def settings(self):
        s = super().settings()
        name = self._testMethodName
        if name in ("test_second_approval_reversed", "test_second_approval_recorded"):
            s["timeout_trn_req"] = 20
            if name.endswith("reversed"):
                s.update({"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2})
        if name in ("test_status_answer_names_the_last_transaction", "test_own_result_with_the_last_stan"):
            s["timeout_trn_req"] = 20
            if not LEGACY:
                s.update({"resp_repeat_check": 1, "resp_repeat_error": 1})
        if name == "test_pre_request_status_answer":
            s.update({"timeout_trn_req": 20, "pre_trn_req": 2})
        return s

    def result(self, term, fields, j, rc=0, stan=None):
        """A result of the payment sent with `fields`, field j as the
        terminal of the row echoes it."""
        req = dict(fields)
        req.pop("j", None)
        if j == "own":
            req["j"] = fields.get("j", "")
        elif j != "none":
            req["j"] = j
        rc_before = term.rc
        term.rc = rc
        text = term.result_text(req)
        term.rc = rc_before
        if stan is not None:
            text = re.sub("\x1bs[0-9]+", "\x1bs" + stan, text)
        return text

    def send_result(self, term, text):
        term.link.send(zsim.TRN_RES, text)
        self.assertTrue(term._wait_ack(5), "the result was not ACKed")

    def approved_lines(self, amount):
        return [l for l in self.error_file().splitlines() if "amount " + amount in l]

    def late_row(self):
        first_id, next_id, j = self.LATE_ROWS[self._testMethodName]
        term = self.terminal(behaviour="silent")
        pos, first, second = self.given_up_then(term, first_id, next_id, "3.00")
        term.link.send(zsim.ACK)
        self.send_result(term, self.result(term, first, j, stan="000123"))
        self.assertIsNone(pos.answer(timeout=1.0), "the late approval answered the next payment")
        self.send_result(term, self.result(term, second, j, stan="000124"))
        ans = self.own(pos.answer(timeout=5), next_id, "Success")
        self.assertIn("3.00", ans)
        self.assertNotIn("12.50", ans)
        self.assertNotIn("000123", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")
        self.final_log()
        self.assertEqual(len(self.approved_lines("12.50")), 1, self.error_file())

    def test_late_result_without_field_j(self):
        self.late_row()

    def test_late_result_with_a_cut_field_j(self):
        self.late_row()

    def test_retry_under_the_same_request_id(self):
        """The POS retries given-up payment 77 under the same RequestID and
        the terminal approves both attempts: the first approval answers the
        retry, the second (another STAN) is a charge in the error file."""
        term = self.terminal(behaviour="silent")
        pos, first, retry = self.given_up_then(term, "77", "77", "12.50")
        term.link.send(zsim.ACK)
        self.send_result(term, self.result(term, first, "own", stan="000123"))
        ans = self.own(pos.answer(timeout=5), "77", "Success")
        self.assertIn("000123", ans)
        self.send_result(term, self.result(term, retry, "own", stan="000125"))
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")
        self.final_log()
        lines = self.approved_lines("12.50")
        self.assertEqual(len(lines), 1, self.error_file())
        self.assertIn("STAN 000125", lines[0])

    def second_approval(self, reversed_):
        """77 is declined, then the terminal sends an approval of 77 with
        another STAN: a charge, reversed under abort_reversal or recorded."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req_fields(term.link)
        term.link.send(zsim.ACK)
        self.send_result(term, self.result(term, req, "own", rc=11, stan="000000"))
        self.own(pos.answer(timeout=5), "77", "Failure")
        self.send_result(term, self.result(term, req, "own", stan="000124"))
        if reversed_:
            reversal = next_trn_req_fields(term.link)
            self.assertIsNotNone(reversal, "the second approval was not reversed:\n" + self.z.log())
            self.assertEqual((reversal.get("X"), reversal.get("A")), ("X", "1250"), reversal)
            term.link.send(zsim.ACK)
            self.send_result(term, term.result_text(reversal))
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")
        self.final_log()
        self.assertEqual(len(self.approved_lines("12.50")), 0 if reversed_ else 1, self.error_file())

    def test_second_approval_recorded(self):
        self.second_approval(False)

    def test_second_approval_reversed(self):
        self.second_approval(True)

    def test_status_answer_names_the_last_transaction(self):
        """GetLastTransaction 90 asked of the terminal is answered "sL" with
        field j naming the last transaction, 77: 90 gets one answer naming
        90, the transaction ends, and the next payment goes out."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.service_request("GetLastTransaction", request_id="90"))
        req = next_trn_req_fields(term.link)
        self.assertEqual(req.get("X"), "sL", req)
        term.link.send(zsim.ACK)
        self.send_result(term, "\x1bXsL\x1br000\x1bj77\x1bA1250\x1bs000123\x1bN5\x1bF\x1cXP\x1cj77\x1cr0")
        ans = self.own(pos.answer(timeout=5), "90", "Success")
        self.assertEqual(zsim.attr(ans, "RequestType"), "GetLastTransaction", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        old_port = pos.sock.getsockname()[1]
        pos.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="91"))
        payment = next_trn_req_fields(term.link, 5)
        self.assertIsNotNone(payment, "the next payment did not go out")
        term.link.send(zsim.ACK)
        self.send_result(term, self.result(term, payment, "own"))
        self.own(pos.answer(timeout=5), "91", "Success")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_pre_request_status_answer(self):
        """The pre-request's "sL" answer names the last transaction in field
        j: the payment goes out after it and is answered."""
        if LEGACY:
            self.skipTest("the legacy program sends no pre-requests")
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        self.assertEqual(next_trn_req_fields(term.link).get("X"), "sL")
        term.link.send(zsim.ACK)
        self.send_result(term, "\x1bXsL\x1br000\x1bj55\x1bA500\x1bF\x1cXP\x1cj55\x1cr0")
        payment = next_trn_req_fields(term.link, 5)
        self.assertIsNotNone(payment, "the payment did not go out after the pre-request")
        self.assertEqual(payment.get("X"), "P", payment)
        term.link.send(zsim.ACK)
        self.send_result(term, self.result(term, payment, "own"))
        ans = self.own(pos.answer(timeout=5), "77", "Success")
        self.assertIn("12.50", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    def test_own_result_with_the_last_stan(self):
        """Payment 78's own result carries the STAN of the last answer
        (77's): it is 78's result and answered; the terminal's copy of it is
        only logged."""
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        for request_id, amount in (("77", "12.50"), ("78", "3.00")):
            pos.send(zsim.card_request("CardPayment", amount, request_id=request_id))
            req = next_trn_req_fields(term.link)
            self.assertIsNotNone(req, "payment %s did not go out" % request_id)
            term.link.send(zsim.ACK)
            text = self.result(term, req, "own", stan="000321")
            self.send_result(term, text)
            ans = self.own(pos.answer(timeout=5), request_id, "Success")
            self.assertIn(amount, ans)
        self.send_result(term, text)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


@own_rows_only
class ResultCopies(ResultOwnership):
    """A copy of an answered result is known by what it carries, and a
    request by its own record: a result the terminal sends again (byte for
    byte where field j cannot tell it from the next payment's, or with the
    same STAN and number in another text) answers no other request and
    undoes no charge; a retry under the same RequestID is answered with its
    own result. Each row: every request gets exactly one answer naming its
    own RequestID, no TRN_REQ goes out while a transaction is open, and every
    approved result is answered to its own request, reversed, or in the
    error file."""

    # test: (payment A's RequestID, payment B's, field j as the results echo
    # it: None for none)
    COPY_ROWS = {
        "test_exact_copy_without_field_j": ("77", "78", None),
        "test_exact_copy_with_a_cut_field_j": ("2026121801", "2026121802", "20261218"),
    }
    # test: what the copy changes in the text of the answered approval
    TEXT_ROWS = {
        "test_copy_with_result_code_00": ("\x1br000", "\x1br00"),
        "test_copy_with_amount_01250": ("\x1bA1250", "\x1bA01250"),
    }
    # test: the result code of the first attempt's late result
    RETRY_ROWS = {
        "test_retry_after_the_first_attempts_late_approval": 0,
        "test_retry_after_the_first_attempts_late_decline": 11,
    }

    def settings(self):
        s = super().settings()
        # A row waits about two seconds to see that a copy is neither
        # answered nor reversed before the next payment: the POS connection
        # must outlast that wait.
        s["timeout_opi_t4"] = 10
        if self._testMethodName not in self.RETRY_ROWS:
            # The copies come while nothing is given up; a reversal would
            # go out at once.
            s.update({"timeout_trn_req": 20, "abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2})
        return s

    def result(self, term, req, j, rc=0):
        fields = dict(req)
        fields.pop("j", None)
        if j is not None:
            fields["j"] = j
        rc_before = term.rc
        term.rc = rc
        text = term.result_text(fields)
        term.rc = rc_before
        return text

    def send_result(self, term, text):
        term.link.send(zsim.TRN_RES, text)
        self.assertTrue(term._wait_ack(5), "the result was not ACKed")

    def payment(self, term, pos, request_id, amount):
        return acked_payment(self, term, pos, request_id, amount)

    def nothing_more(self, term, pos):
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")
        return self.final_log()

    def approved_lines(self, amount):
        return [l for l in self.error_file().splitlines() if "amount " + amount in l]

    def exact_copy_row(self):
        """Payment A (12.50) is approved and answered; payment B (12.50)
        goes out and is ACKed; the terminal sends A's result again, byte for
        byte; then B is declined. The copy is only logged: B is answered
        with its own decline, nothing is reversed."""
        a_id, b_id, j = self.COPY_ROWS[self._testMethodName]
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        a = self.payment(term, pos, a_id, "12.50")
        a_result = self.result(term, a, j)
        self.send_result(term, a_result)
        ans = self.own(pos.answer(timeout=5), a_id, "Success")
        self.assertIn(zsim.fields(a_result)["s"], ans)
        b = self.payment(term, pos, b_id, "12.50")
        self.send_result(term, a_result)
        self.assertIsNone(pos.answer(timeout=1.0), "the copy of A's result answered B")
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ while B is open")
        self.send_result(term, self.result(term, b, j, rc=11))
        ans = self.own(pos.answer(timeout=5), b_id, "Failure")
        self.assertNotIn(zsim.fields(a_result)["s"], ans)
        self.nothing_more(term, pos)
        self.assertEqual(self.approved_lines("12.50"), [], self.error_file())

    def test_exact_copy_without_field_j(self):
        self.exact_copy_row()

    def test_exact_copy_with_a_cut_field_j(self):
        self.exact_copy_row()

    def text_copy_row(self):
        """Payment 77 is approved and answered; the terminal sends its
        result again with the same STAN and number in another text: only
        logged, not reversed, not recorded; payment 78 then runs as usual."""
        was, copy = self.TEXT_ROWS[self._testMethodName]
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        req = self.payment(term, pos, "77", "12.50")
        text = self.result(term, req, req.get("j"))
        self.assertIn(was, text)
        self.send_result(term, text)
        self.own(pos.answer(timeout=5), "77", "Success")
        self.send_result(term, text.replace(was, copy))
        self.assertIsNone(pos.answer(timeout=1.0), "the copy was answered")
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "the copy was reversed")
        req = self.payment(term, pos, "78", "3.00")
        self.send_result(term, self.result(term, req, req.get("j")))
        self.assertIn("3.00", self.own(pos.answer(timeout=5), "78", "Success"))
        log = self.nothing_more(term, pos)
        self.assertNotIn("SECOND, DIFFERENT RESULT", log)
        self.assertEqual(self.approved_lines("12.50"), [], self.error_file())

    def test_copy_with_result_code_00(self):
        self.text_copy_row()

    def test_copy_with_amount_01250(self):
        self.text_copy_row()

    def retry_row(self):
        """Payment 77 (12.50) gets no ACK and is given up; the POS sends 77
        again (12.00) on the same connection and the terminal ACKs it; the
        first attempt's late result comes, then the retry's approval. The
        retry is answered once with its own result; the first attempt's
        approval is in the error file."""
        late_rc = self.RETRY_ROWS[self._testMethodName]
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        first = next_trn_req_fields(term.link)
        self.assertIsNotNone(first, "the first attempt did not go out")
        self.own(pos.answer(timeout=10), "77", "Failure")
        retry = self.payment(term, pos, "77", "12.00")
        self.assertEqual(retry.get("A"), "1200", retry)
        self.send_result(term, self.result(term, first, first.get("j"), rc=late_rc))
        self.assertIsNone(pos.answer(timeout=1.0), "the first attempt's late result answered the retry")
        retry_result = self.result(term, retry, retry.get("j"))
        self.send_result(term, retry_result)
        ans = self.own(pos.answer(timeout=5), "77", "Success")
        self.assertIn("12.00", ans)
        self.assertIn(zsim.fields(retry_result)["s"], ans)
        self.nothing_more(term, pos)
        self.assertEqual(len(self.approved_lines("12.50")), 1 if late_rc == 0 else 0, self.error_file())
        self.assertEqual(self.approved_lines("12.00"), [], self.error_file())

    def test_retry_after_the_first_attempts_late_approval(self):
        self.retry_row()

    def test_retry_after_the_first_attempts_late_decline(self):
        self.retry_row()

    # test: (the next payment's RequestID, field j as the results echo it:
    # "own" for each request's own, None for none; the next decline's result
    # code). The terminal keeps its STAN and number for declines.
    DECLINE_ROWS = {
        "test_retry_after_a_decline_numbered_alike": ("77", "own", 51),
        "test_next_payment_after_a_decline_numbered_alike_without_field_j": ("78", None, 51),
        "test_second_decline_with_the_same_numbers": ("78", None, 55),
    }

    def numbered_decline(self, term, req, j, rc):
        text = self.result(term, req, req.get("j") if j == "own" else j, rc=rc)
        text = re.sub("\x1bs[0-9]+", "\x1bs000123", text)
        return re.sub("\x1bN[0-9]+", "\x1bN000045", text)

    def decline_row(self):
        """Payment 77 (12.50) is declined (r 51, STAN 000123, number 45)
        and answered Failure; the next payment (a retry under 77, or 78)
        goes out and is ACKed, and the terminal declines it with the same
        STAN and number: a decline is no copy while a payment waits for its
        result, so that payment is answered at once with the terminal's
        code, never by the time limit."""
        next_id, j, rc = self.DECLINE_ROWS[self._testMethodName]
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        first = self.payment(term, pos, "77", "12.50")
        self.send_result(term, self.numbered_decline(term, first, j, 51))
        self.assertEqual(int(zsim.attr(self.own(pos.answer(timeout=5), "77", "Failure"), "ResponseCode")), 51)
        req = self.payment(term, pos, next_id, "12.50")
        self.send_result(term, self.numbered_decline(term, req, j, rc))
        ans = self.own(pos.answer(timeout=5), next_id, "Failure")
        self.assertEqual(int(zsim.attr(ans, "ResponseCode")), rc, ans)
        log = self.nothing_more(term, pos)
        self.assertNotIn("REPEATED THE ANSWER", log)

    def test_retry_after_a_decline_numbered_alike(self):
        self.decline_row()

    def test_next_payment_after_a_decline_numbered_alike_without_field_j(self):
        self.decline_row()

    def test_second_decline_with_the_same_numbers(self):
        self.decline_row()



class ReceiptCopyHoldsTheTerminal(ResultOwnership):
    """The receipt copy after an Administration answer runs on the terminal
    like any transaction: the POS is lost, a new connection's payment is
    answered "Busy" and not sent, and the copy's answer goes to nobody."""

    kind = "LAN"

    def settings(self):
        s = super().settings()
        s["administration"] = 2
        return s

    def test_a_payment_while_the_copy_runs(self):
        if LEGACY:
            self.skipTest("the legacy program asks for no receipt copy")
        term = self.terminal(behaviour="silent")
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.service_request("Administration", request_id="77"))
        self.assertEqual(next_trn_req_fields(term.link).get("X"), "sL")
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXsL\x1br000\x1bF\x1cXP\x1cj5\x1cr0")
        copy = next_trn_req_fields(term.link)
        self.assertIsNotNone(copy, "no receipt copy was asked for")
        self.assertEqual(copy.get("X"), "sC")
        term.link.send(zsim.ACK)
        old_port = old.sock.getsockname()[1]
        old.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        self.own(pos.answer(timeout=5), "78", "Busy")
        term.link.send(zsim.TRN_RES, "\x1bXsC\x1br000")
        self.assertTrue(term._wait_ack(5))
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "a TRN_REQ while the copy ran")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


class SlowReversal(ResultOwnership):
    """The reversal of a payment whose POS was lost waits longer than its
    time limit; a new connection's payment goes out once the terminal is
    free; the reversal's approved result then comes and is the reversal's:
    the new payment gets its own answer, never "Success" with 12.50."""

    def settings(self):
        s = super().settings()
        s.update({"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2})
        return s

    def test_the_reversals_late_result(self):
        term = self.terminal(behaviour="silent")
        old = zsim.Pos("127.0.0.1", self.pos_port)
        old.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req_fields(term.link)
        term.link.send(zsim.ACK)
        old_port = old.sock.getsockname()[1]
        old.close()
        self.assertTrue(wait_closed(self.pos_port, old_port), "the program kept the dropped POS")
        term.link.send(zsim.TRN_RES, term.result_text(req))
        reversal = next_trn_req_fields(term.link)
        self.assertIsNotNone(reversal, "no reversal was sent")
        self.assertEqual((reversal.get("X"), reversal.get("A")), ("X", "1250"), reversal)
        term.link.send(zsim.ACK)
        # Payments are refused "Busy", each under its own RequestID, until
        # the reversal's time limit frees the terminal.
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        payment = None
        deadline = time.monotonic() + 15
        request_id = 78
        while payment is None and time.monotonic() < deadline:
            pos.send(zsim.card_request("CardPayment", "3.00", request_id=str(request_id)))
            payment = next_trn_req_fields(term.link, 1.0)
            if payment is None:
                self.own(pos.answer(timeout=5), str(request_id), "Busy")
                request_id += 1
        self.assertIsNotNone(payment, "the terminal was never freed")
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(reversal))
        self.assertTrue(term._wait_ack(5))
        self.assertIsNone(pos.answer(timeout=1.0), "the reversal's result answered the new payment")
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        ans = self.own(pos.answer(timeout=5), str(request_id), "Success")
        self.assertIn("3.00", ans)
        self.assertNotIn("12.50", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


class AbortDuringPreRequest(ResultOwnership):
    """An AbortRequest on the payment's connection while its pre-request
    runs: the terminal confirms the abort, then answers the pre-request. The
    abort and the payment get one answer each, and no payment goes out."""

    kind = "LAN"

    def settings(self):
        s = super().settings()
        s["pre_trn_req"] = 2
        return s

    def test_the_aborted_payment_is_answered_once(self):
        if LEGACY:
            self.skipTest("the legacy program sends no pre-requests")
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        self.assertEqual(next_trn_req_fields(term.link).get("X"), "sL")
        term.link.send(zsim.ACK)
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        self.assertEqual(next_trn_req_fields(term.link).get("X"), "sa")
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        self.own(pos.answer(timeout=5), "78", "Aborted")
        term.link.send(zsim.TRN_RES, "\x1bXsL\x1br000")
        self.assertTrue(term._wait_ack(5))
        self.own(pos.answer(timeout=5), "77", "Aborted")
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "the aborted payment went out")
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


def payment_to_the_terminal(test, term):
    """Payment 77 (12.50) goes to the terminal, which ACKs it: (its POS
    connection, the TRN_REQ's fields)."""
    old = zsim.Pos("127.0.0.1", test.pos_port)
    old.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
    req = next_trn_req_fields(term.link)
    test.assertIsNotNone(req, "no payment reached the terminal")
    term.link.send(zsim.ACK)
    return old, req


def payment_of_a_dropped_pos(test, term):
    """Payment 77 (12.50) goes to the terminal, which ACKs it; then its POS
    drops the connection. The TRN_REQ's fields."""
    old, req = payment_to_the_terminal(test, term)
    old_port = old.sock.getsockname()[1]
    old.close()
    test.assertTrue(wait_closed(test.pos_port, old_port), "the program kept the dropped POS")
    return req


def payment_of_a_pos_back_at_once(test, term):
    """Payment 77 (12.50) goes to the terminal, which ACKs it; then its POS
    closes the connection and connects again at once. The program is held
    (SIGSTOP) meanwhile, so the close and the new connection both wait for
    its next pass, as they do when they come close together: (the TRN_REQ's
    fields, the new connection)."""
    old, req = payment_to_the_terminal(test, term)
    old_port = old.sock.getsockname()[1]
    pid = test.z.proc.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        test.assertTrue(wait_until(lambda: process_state(pid) == "T"), "the program was not held")
        old.close()
        pos = zsim.Pos("127.0.0.1", test.pos_port)
        # The close has reached the program's end, unread (CLOSE_WAIT).
        test.assertTrue(wait_until(lambda: any(lp == test.pos_port and rp == old_port and state == "08"
                                               for lp, rp, state, _ in tcp_rows())),
                        "the close did not reach the program")
    finally:
        os.kill(pid, signal.SIGCONT)
    return req, pos


class RequestFromANewConnection(ResultOwnership):
    """Payment 77 of 12.50 is ACKed by the terminal and its POS is lost; a
    new connection sends request 78 while 77 (or 77's reversal) runs. 78 is
    answered once under its own RequestID, never with 77's amount. Where 77
    is approved after 78 passed, its reversal names 77's own amount and
    number, the terminal approves it, and the error file names 12.50 in no
    line (the payment's one fate is the reversal) and no AbortRequest.

    A POS that connects again at once, before the program has read the
    close, is served as when it connects after the close was read: its
    close and its new connection come in the same wait, and the newcomer is
    neither refused nor answered "Busy" as a second connection."""

    # test: (request 78, None: the new connection waits without one; the
    # terminal's answer to an abort; 78 comes during the "payment" or its
    # "reversal"; programs; the POS connects again once the program has
    # closed the lost connection, or "at once")
    ROWS = {
        # The legacy program answers an abort the terminal confirms.
        "test_legacy_abort_during_the_payment": ("AbortRequest", 0, "payment", "legacy", "closed"),
        "test_legacy_abort_during_the_reversal": ("AbortRequest", 0, "reversal", "legacy", "closed"),
        # 78 passes and the terminal then approves 77.
        "test_refused_abort_then_approval": ("AbortRequest", 11, "payment", "both", "closed"),
        "test_repeat_then_approval": ("RepeatLastMessage", None, "payment", "both", "closed"),
        "test_repeat_at_once_then_approval": ("RepeatLastMessage", None, "payment", "both", "at once"),
        "test_waiting_at_once_then_approval": (None, None, "payment", "both", "at once"),
    }

    def row(self):
        return self.ROWS[self._testMethodName]

    def settings(self):
        s = super().settings()
        s.update({"timeout_trn_req": 20, "abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2})
        # A second connection is refused (legacy: answered "Busy"), never
        # let to replace the open one.
        s["trn_req_reopen" if LEGACY else "opi_req_reopen"] = 0
        if LEGACY:
            # The legacy program sends an AbortRequest to the terminal and
            # answers it only when told to.
            s.update({"abort_request": 1, "abort_response": 1})
        return s

    def setUp(self):
        programs = self.row()[3]
        if programs != "both" and (programs == "legacy") != LEGACY:
            self.skipTest("the %s program's behaviour" % programs)
        super().setUp()

    def reversal_of(self, term, req, result):
        """77 is approved; its reversal goes out naming 77's amount and
        number; the terminal ACKs it."""
        term.link.send(zsim.TRN_RES, result)
        self.assertTrue(term._wait_ack(5), "the approval of 77 was not ACKed")
        reversal = next_trn_req_fields(term.link)
        self.assertIsNotNone(reversal, "the approved payment of the lost POS was not reversed:\n" + self.z.log())
        rf = zsim.fields(result)
        self.assertEqual((reversal.get("X"), reversal.get("A"), reversal.get("N")), ("X", "1250", rf["N"]), reversal)
        term.link.send(zsim.ACK)
        return reversal

    def run_row(self):
        request_type, abort_rc, phase, _, drop = self.row()
        term = self.terminal(behaviour="silent")
        if drop == "at once":
            req, pos = payment_of_a_pos_back_at_once(self, term)
        else:
            req = payment_of_a_dropped_pos(self, term)
        result = term.result_text(req)
        reversal = self.reversal_of(term, req, result) if phase == "reversal" else None
        if drop != "at once":
            pos = zsim.Pos("127.0.0.1", self.pos_port)
        if request_type is None:
            # Neither answered nor closed by the program.
            self.assertEqual(pos.answers_until_closed(timeout=1.5), [], "the waiting POS was answered")
            port = pos.sock.getsockname()[1]
            self.assertFalse(wait_closed(self.pos_port, port, 0.5), "the program closed the waiting POS")
        elif request_type == "AbortRequest":
            pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
            abort = next_trn_req_fields(term.link)
            self.assertIsNotNone(abort, "no abort reached the terminal")
            self.assertEqual(abort.get("X"), "sa", abort)
            term.link.send(zsim.ACK)
            term.link.send(zsim.TRN_RES, "\x1bXsa\x1br%03d" % abort_rc)
            self.assertTrue(term._wait_ack(5))
        else:
            pos.send(zsim.service_request(request_type, request_id="78"))
        if request_type is not None:
            ans = pos.answer(timeout=5)
            self.assertIsNotNone(ans, "request 78 got no answer:\n" + self.z.log())
            self.assertEqual(header(ans), (request_type, "78"), ans)
            self.assertNotIn("12.50", ans)
        if abort_rc == 0:
            self.assertEqual(zsim.attr(ans, "OverallResult"), "Aborted", ans)
        if phase == "payment" and abort_rc != 0:
            reversal = self.reversal_of(term, req, result)
        if reversal is not None:
            term.link.send(zsim.TRN_RES, term.result_text(reversal))
            self.assertTrue(term._wait_ack(5))
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [], "a second answer")
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the last result")
        log = self.final_log()
        err = self.error_file()
        self.assertNotIn("AbortRequest", err)
        if reversal is not None:
            self.assertNotIn("12.50", err)
            self.assertNotIn("ERROR AMOUNT FOR REVERSAL", log)
        # The new connection was never taken for a second one.
        self.assertNotIn("POS REOPEN", log)
        self.assertNotIn("TO AN OPEN TRANSACTION", log)

    def test_legacy_abort_during_the_payment(self):
        self.run_row()

    def test_legacy_abort_during_the_reversal(self):
        self.run_row()

    def test_refused_abort_then_approval(self):
        self.run_row()

    def test_repeat_then_approval(self):
        self.run_row()

    def test_repeat_at_once_then_approval(self):
        self.run_row()

    def test_waiting_at_once_then_approval(self):
        self.run_row()

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


class SerialTerminalLost(ResultOwnership):
    """The serial line goes away after the terminal took the payment: the
    POS is answered "-100" as for a lost LAN terminal, at once."""

    def settings(self):
        s = super().settings()
        s["timeout_trn_req"] = 20  # no give-up comes first
        return s

    def test_the_waiting_payment_is_answered(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        self.assertIsNotNone(next_trn_req_fields(term.link))
        term.link.send(zsim.ACK)
        self.pair.close()
        self.pair = None
        ans = self.own(pos.answer(timeout=10), "77", "Failure")
        self.assertEqual(zsim.attr(ans, "ResponseCode"), "-100", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()

    test_a_refused_transaction_frees_the_terminal = None
    test_a_cancelled_transaction_frees_the_terminal = None
    test_an_approved_result_of_no_known_transaction = None
    test_a_repeat_while_the_payment_runs = None
    test_a_given_up_payments_late_approval = None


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
        req = next_trn_req_fields(term.link)
        abort = next_trn_req_fields(term.link)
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



# ---- The fault table: what becomes of an approved payment ----

class ApprovedPaymentFate(Scenario):
    """Payment 77 of 12.50 goes to the terminal; then each row's fault. For
    every row exactly one of these names the payment: the POS's Success
    answer, one reversal TRN_REQ naming its amount and number that the
    terminal approves, or one line in the error file naming its type, amount
    and STAN (for a stop in the payment, before any result: its type,
    RequestID and amount). A payment that stands is never left unnamed."""

    # test: (terminal kind, the fault, settings, the fate, programs)
    ROWS = {
        "test_answered": ("LAN", "none", {}, "answer", "both"),
        "test_pos_lost": ("LAN", "pos_lost", {"abort_reversal": 0}, "error", "both"),
        "test_pos_lost_reversed": ("LAN", "pos_lost", {"abort_reversal": 1}, "reversal", "both"),
        "test_pos_lost_reversed_on_a_client_terminal": ("CLIENT", "pos_lost", {"abort_reversal": 1}, "reversal",
                                                        "both"),
        "test_reversal_declined": ("SERIAL", "reversal_declined", {"abort_reversal": 1}, "error", "both"),
        # The abort comes after 77's error-file line; a repeat still
        # reports 77 as charged.
        "test_abort_while_nothing_runs": ("LAN", "abort_after", {"abort_reversal": 0, "repeat_last_msg": 1,
                                                                 "timeout_opi_t4": 10}, "error", "service"),
        "test_stop_in_the_payment": ("LAN", "stop", {}, "error", "service"),
        # The POS drops and connects again before the result: the error file
        # names the payment's request type, and a repeat on the new
        # connection reports 77 approved under 77's header.
        "test_pos_reconnects_before_the_result": ("LAN", "pos_reconnects", {"abort_reversal": 0,
                                                                            "repeat_last_msg": 1}, "error", "both"),
        # After 77's answer the terminal sends a result with no data, or one
        # without a code: it changes nothing stored, a repeat reports 77.
        "test_no_data_after_the_answer": ("LAN", "no_data_after", {"repeat_last_msg": 1}, "answer", "both"),
        "test_no_code_after_the_answer": ("LAN", "no_code_after", {"repeat_last_msg": 1}, "answer", "both"),
    }

    # The faults after which 77 is answered to its POS, with the broken
    # result each sends then (None: none).
    ANSWERED = {"none": None, "no_data_after": "", "no_code_after": "\x1br000"}

    @property
    def kind(self):
        return self.row()[0]

    def row(self):
        return self.ROWS[self._testMethodName]

    def settings(self):
        # The reversal names the amount of the approved result.
        cfg = {"payment_reversal": 1 if LEGACY else 2}
        cfg.update(self.row()[2])
        if LEGACY:
            # The legacy program always answers a repeat from the stored answer.
            cfg.pop("repeat_last_msg", None)
        return cfg

    def setUp(self):
        if LEGACY and self.row()[4] == "service":
            self.skipTest("the service program's fault")
        super().setUp()

    def error_lines(self, words):
        path = os.path.join(self.z.dir, "ZANTHER.ERR")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        return [l for l in text.splitlines() if all(w in l for w in words)]

    def run_row(self):
        _, fault, _, fate, _ = self.row()
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = self.serve(term, timeout=10)
        self.assertIsNotNone(req, "no payment reached the terminal")
        self.assertEqual(req.get("X"), "P")
        term.link.send(zsim.ACK)
        answers, reversals, approved_reversals = [], [], 0
        words = ["CardPayment", "amount 12.50"]
        if fault == "stop":
            start = time.monotonic()
            self.z.proc.send_signal(signal.SIGTERM)
            self.z.proc.wait(5)
            self.assertLess(time.monotonic() - start, 1.5)
            answers = self.answers(pos, first=1.0)
            words += ["RequestID 77", "stopped before its result"]
        else:
            if fault not in self.ANSWERED:
                pos_port = pos.sock.getsockname()[1]
                pos.close()
                self.assertTrue(wait_closed(self.pos_port, pos_port), "the program kept the dropped POS")
            if fault == "pos_reconnects":
                pos = zsim.Pos("127.0.0.1", self.pos_port)
                self.assertTrue(wait_accepted(self.pos_port, pos.sock.getsockname()[1]),
                                "the new POS connection was never accepted")
            result = term.result_text(req)
            words.append("STAN " + zsim.fields(result)["s"])
            term.link.send(zsim.TRN_RES, result)
            if fault in self.ANSWERED:
                answers = self.answers(pos)
            self.assertTrue(term._wait_ack(5))
            # A reversal that must come may take its time; where none may,
            # the window stays short.
            awaited = fate == "reversal" or fault == "reversal_declined"
            try:
                reversal = next_trn_req_fields(term.link, 10.0 if awaited else 1.0)
            except EOFError:  # a CLIENT terminal's connection closed first
                reversal = None
            if reversal is not None:
                reversals.append(reversal)
                term.link.send(zsim.ACK)
                rc = 11 if fault == "reversal_declined" else 0
                term.link.send(zsim.TRN_RES, "\x1bXX\x1br%03d" % rc)
                self.assertTrue(term._wait_ack(5))
                named = reversal.get("A") == "1250" and reversal.get("N") == zsim.fields(result)["N"]
                approved_reversals += 1 if named and rc == 0 else 0
                if self.kind == "CLIENT":
                    # The connection is closed after the reversal's result.
                    with self.assertRaises(EOFError):
                        term.link.recv(5)
            if fault == "abort_after":
                self.abort_and_repeat(term)
            if fault == "pos_reconnects":
                self.repeat_reports_77(pos)
            if self.ANSWERED.get(fault) is not None:
                term.link.send(zsim.TRN_RES, self.ANSWERED[fault])
                self.assertTrue(term._wait_ack(5), "the broken result was not ACKed")
                self.repeat_reports_77(zsim.Pos("127.0.0.1", self.pos_port))
        log = self.final_log()
        outcomes = {
            "answer": sum(1 for a in answers if header(a) == ("CardPayment", "77")
                          and zsim.attr(a, "OverallResult") == "Success"),
            "reversal": approved_reversals,
            "error": len(self.error_lines(words)),
        }
        self.assertEqual({k: v for k, v in outcomes.items() if v}, {fate: 1}, (outcomes, reversals, log[-3000:]))
        if fault == "reversal_declined":
            self.assertEqual(len(reversals), 1, reversals)
            self.assertEqual(len(self.error_lines(words + ["number " + zsim.fields(result)["N"],
                                                           "reversal of the last transaction failed"])), 1)
        else:
            self.assertEqual(len(reversals), outcomes["reversal"], reversals)

    def abort_and_repeat(self, term):
        """The POS comes back and aborts while nothing runs; the terminal
        confirms. A repeat then reports 77 as it stands, charged."""
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        abort = next_trn_req_fields(term.link)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertEqual(abort.get("X"), "sa")
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        ans = pos.answer(timeout=10)
        self.assertEqual((header(ans), zsim.attr(ans, "OverallResult")), (("AbortRequest", "78"), "Aborted"), ans)
        pos.send(zsim.card_request("RepeatLastMessage", None, request_id="79"))
        repeat = pos.answer(timeout=10)
        pos.close()
        self.assertEqual(header(repeat), ("RepeatLastMessage", "79"), repeat)
        self.assertEqual(zsim.attr(repeat, "PaymentAmount"), "12.50", repeat)
        original = re.search(r"<OriginalHeader [^>]*>", repeat or "")
        self.assertIsNotNone(original, repeat)
        self.assertEqual(zsim.attr(original.group(0), "OverallResult"), "Success", repeat)

    def repeat_reports_77(self, pos):
        """RepeatLastMessage 90, the first request on the POS connection:
        its answer, the first the connection gets, reports 77 approved with
        77's header in OriginalHeader."""
        pos.send(zsim.card_request("RepeatLastMessage", None, request_id="90"))
        repeat = pos.answer(timeout=10)
        pos.close()
        self.assertEqual((header(repeat), zsim.attr(repeat, "OverallResult")),
                         (("RepeatLastMessage", "90"), "Success"), repeat)
        original = re.search(r"<OriginalHeader [^>]*>", repeat or "")
        self.assertIsNotNone(original, repeat)
        self.assertEqual((header(original.group(0)), zsim.attr(original.group(0), "OverallResult")),
                         (("CardPayment", "77"), "Success"), repeat)

    def test_answered(self):
        self.run_row()

    def test_pos_reconnects_before_the_result(self):
        self.run_row()

    def test_no_data_after_the_answer(self):
        self.run_row()

    def test_no_code_after_the_answer(self):
        self.run_row()

    def test_pos_lost(self):
        self.run_row()

    def test_pos_lost_reversed(self):
        self.run_row()

    def test_pos_lost_reversed_on_a_client_terminal(self):
        self.run_row()

    def test_reversal_declined(self):
        self.run_row()

    def test_abort_while_nothing_runs(self):
        self.run_row()

    def test_stop_in_the_payment(self):
        self.run_row()


class OutputInFiles(Zanther):
    """The program with its standard output and its standard error in files
    of its directory, as an operator sends them into files."""

    def __init__(self, settings, files=None, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="zanther-e2e-")
        self.exe = os.path.join(self.dir, os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.exe)
        with open(os.path.join(self.dir, "zanther.cfg"), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in settings.items()))
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def stop(self, timeout=5.0):
        code = super().stop(timeout)
        self.stdout = self.read(self.out_path)
        return code


class FileSizeLimit(Scenario):
    """A file-size limit (ulimit -f, a unit's LimitFSIZE=) that the log reaches
    while an approved result comes in: the result is acknowledged and
    answered, the log's lines stay whole, the loss is told once on standard
    error and in the error file, and the next payment goes on. The log is the
    log file, or in the legacy program its standard output sent into a file."""

    program = OutputInFiles

    def settings(self):
        return {"log": 5}  # every frame dumped as it comes, before its ACK

    def log_path(self):
        return self.z.out_path if LEGACY else os.path.join(self.z.dir, "Log", "opi.log")

    def quiet_size(self, path):
        """The file's size once it has stopped growing (the service hands its
        log to the file in each idle pass, about once a second)."""
        size, since, deadline = -1, time.monotonic(), time.monotonic() + 15
        while time.monotonic() < deadline:
            now = os.path.getsize(path)
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since > 1.5:
                return size
            time.sleep(0.05)
        self.fail("the log never stopped growing")

    def approved_payment(self, term, request_id, before_result=None):
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id=request_id))
        req = self.serve(term, timeout=10)
        self.assertIsNotNone(req, "payment %s never reached the terminal" % request_id)
        term.link.send(zsim.ACK)
        if before_result:
            before_result()
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5), "the result of payment %s was never acknowledged" % request_id)
        ans = one_answer(self, self.answers(pos))
        self.assertEqual((header(ans), zsim.attr(ans, "OverallResult")), (("CardPayment", request_id), "Success"))

    def pay_across_the_limit(self):
        """Payment 81 with a file-size limit set before its result, room for
        less than one more line past the log's size (the result's lines
        cross it), then payment 82, then the stop. The limit."""
        term = self.terminal(behaviour="silent")
        limits = {}

        def limit_the_files():
            limits["size"] = self.quiet_size(self.log_path()) + 40
            hard = resource.prlimit(self.z.proc.pid, resource.RLIMIT_FSIZE)[1]
            resource.prlimit(self.z.proc.pid, resource.RLIMIT_FSIZE, (limits["size"], hard))

        self.approved_payment(term, "81", limit_the_files)
        self.approved_payment(term, "82")
        self.stop_code = self.z.stop()
        return limits["size"]

    def test_the_log_reaches_the_limit_in_an_approved_payment(self):
        path = self.log_path()
        size = self.pay_across_the_limit()
        log = self.z.read(path)
        self.assertLessEqual(len(log), size)
        self.assertTrue(log.endswith("\n"), "the log ends in a cut line: %r" % log[-200:])
        told = r"ERROR WRITE (LOG FILE '[^']*'|STANDARD OUTPUT) #223 - File too large, LOG LINES ARE LOST"
        errors = self.z.read(self.z.err_path)
        self.assertEqual(len(re.findall(told, errors)), 1, errors)
        self.assertEqual(len(re.findall(told, self.z.read(os.path.join(self.z.dir, "ZANTHER.ERR")))), 1)


class AbortNeverAnswered(AbortedPaymentHeader):
    """Payment 77 runs; AbortRequest 78 sends the abort, confirmed and
    answered Aborted; AbortRequest 79 sends a second abort and 80 joins it;
    the terminal never answers that second abort. Every request gets exactly
    one answer naming its own RequestID: 79 and 80 the short "Failure" of an
    abort that came too late, once the payment's result has ended it (row
    "ends") or once the wait for the abort's answer runs out
    (timeout_trn_req, row "wait"), and 77 its own. No TRN_REQ goes out but
    the payment and the two aborts."""

    test_each_answer_names_its_request = None  # runs in its own class

    def settings(self):
        s = super().settings()
        s["timeout_trn_req"] = 2 if self._testMethodName.endswith("wait_runs_out") else 20
        return s

    def run_row(self, wait_runs_out):
        term, pos, payment = self.abort_during_payment()
        term.link.send(zsim.TRN_RES, "\x1bXsa\x1br000")
        self.assertTrue(term._wait_ack(5))
        first = pos.answer(timeout=10)
        self.assertEqual((header(first), zsim.attr(first, "OverallResult")), (("AbortRequest", "78"), "Aborted"))
        pos.send(zsim.card_request("AbortRequest", None, request_id="79"))
        second = next_trn_req_fields(term.link)
        self.assertIsNotNone(second, "the second abort did not reach the terminal")
        self.assertEqual(second.get("X"), "sa")
        term.link.send(zsim.ACK)
        pos.send(zsim.card_request("AbortRequest", None, request_id="80"))
        self.assertIsNone(next_trn_req_fields(term.link, 1.0), "a third abort reached the terminal")
        answers = []
        if wait_runs_out:
            for _ in range(2):
                doc = pos.answer(timeout=8)
                self.assertIsNotNone(doc, "an abort got no answer when the wait ran out:\n" + self.z.log()[-3000:])
                answers.append(doc)
        term.rc = 999  # the payment ends unpaid
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        answers += self.answers(pos, first=10)
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the payment ended")
        got = sorted((header(a), zsim.attr(a, "OverallResult")) for a in answers)
        self.assertEqual([g[0] for g in got], [("AbortRequest", "79"), ("AbortRequest", "80"), ("CardPayment", "77")],
                         answers)
        self.assertEqual([g[1] for g in got[:2]], ["Failure", "Failure"], answers)
        self.assertIn(got[2][1], ("Failure", "Aborted"), answers)

    def test_answered_when_the_payment_ends(self):
        self.run_row(False)

    def test_answered_when_the_wait_runs_out(self):
        self.run_row(True)


def answers_within(pos, count, seconds):
    """The POS's answers until `count` came or `seconds` passed, then any
    more until 1.5 s pass quietly."""
    answers = []
    deadline = time.monotonic() + seconds
    while len(answers) < count and time.monotonic() < deadline:
        doc = pos.answer(timeout=max(0.1, deadline - time.monotonic()))
        if doc is None:
            break
        answers.append(doc)
    return answers + pos.answers_until_closed(timeout=1.5)


def abort_row_settings(timeout_trn_req, timeout_opi_t4, service):
    """The settings of an abort row: the legacy program sends and answers
    aborts (abort_request 1, abort_response 1), neither program closes the
    POS connection after an answer, and `service` holds the service
    program's own."""
    s = {"timeout_trn_req": timeout_trn_req, "timeout_opi_t4": timeout_opi_t4}
    s.update({"abort_request": 1, "abort_response": 1, "TrnResClose": 0} if LEGACY else dict(service, opi_res_close=0))
    return s


class AbortOnAnIdleTerminal(Scenario):
    """Payment 77 is approved and answered; AbortRequest 78 crosses that
    answer, and its abort reaches the idle terminal, which ACKs it and never
    answers; a second later the POS sends RepeatLastMessage 79 or payment
    79. 79 is served as itself, and 78 gets its short "Failure" at the
    latest timeout_trn_req seconds after its abort went out."""

    def settings(self):
        return abort_row_settings(3, 20, {"repeat_last_msg": 1})

    def abort_then(self, payment):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        req = acked_payment(self, term, pos, "77", "12.50")
        term.link.send(zsim.TRN_RES, term.result_text(req))
        self.assertTrue(term._wait_ack(5))
        self.assertEqual(header(pos.answer(timeout=5)), ("CardPayment", "77"))
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        abort = next_trn_req_fields(term.link)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertEqual(abort.get("X"), "sa")
        term.link.send(zsim.ACK)
        time.sleep(1.0)
        if payment:
            req = acked_payment(self, term, pos, "79", "3.00")
            term.link.send(zsim.TRN_RES, term.result_text(req))
            self.assertTrue(term._wait_ack(5))
        else:
            pos.send(zsim.service_request("RepeatLastMessage", request_id="79"))
        answers = answers_within(pos, 2, 8)
        pos.close()
        got = sorted((header(a), zsim.attr(a, "OverallResult")) for a in answers)
        kind = "CardPayment" if payment else "RepeatLastMessage"
        self.assertEqual(got, [(("AbortRequest", "78"), "Failure"), ((kind, "79"), "Success")], answers)

    def test_a_repeat_follows(self):
        self.abort_then(False)

    def test_a_payment_follows(self):
        self.abort_then(True)


class AbortAndPaymentLostTogether(Scenario):
    """Payment 77 and AbortRequest 78 are ACKed, then the LAN terminal
    connects anew: each request gets its own answer, 77 the "-100" of the
    lost terminal and 78 the short "Failure" of an abort that came too late,
    never 77's "-100" under the abort's header."""

    def settings(self):
        return abort_row_settings(20, 30, {"abort_message": 0})

    def payment_and_abort(self, term, acked):
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        self.assertIsNotNone(next_trn_req_fields(term.link), "the payment did not go out")
        if acked:
            term.link.send(zsim.ACK)
        pos.send(zsim.card_request("AbortRequest", None, request_id="78"))
        abort = next_trn_req_fields(term.link)
        self.assertIsNotNone(abort, "no abort reached the terminal")
        self.assertEqual(abort.get("X"), "sa")
        if acked:
            term.link.send(zsim.ACK)
        return pos

    def each_its_own(self, answers, payment_code):
        got = sorted((header(a), zsim.attr(a, "OverallResult"), zsim.attr(a, "ResponseCode")) for a in answers)
        self.assertEqual([g[:2] for g in got], [(("AbortRequest", "78"), "Failure"), (("CardPayment", "77"), "Failure")],
                         answers)
        self.assertNotEqual(got[0][2], "-100", answers)
        self.assertEqual(got[1][2], payment_code, answers)

    def test_the_terminal_connects_anew(self):
        term = self.terminal(behaviour="silent")
        pos = self.payment_and_abort(term, True)
        time.sleep(0.5)
        second = zsim.lan_terminal("127.0.0.1", self.eft_port)
        answers = answers_within(pos, 2, 8)
        pos.close()
        second.link.close()
        self.each_its_own(answers, "-100")


class AbortAndPaymentOnADeadSerialTerminal(AbortAndPaymentLostTogether):
    """A serial terminal that ACKs neither payment 77 nor AbortRequest 78's
    abort: 78 gets its own "Failure" and 77 its own "-1" Failure once its
    wait runs out (timeout_trn_req)."""

    kind = "SERIAL"
    test_the_terminal_connects_anew = None

    def settings(self):
        s = super().settings()
        s["timeout_trn_req"] = 2
        return s

    def test_neither_is_acked(self):
        term = self.terminal(behaviour="silent")
        pos = self.payment_and_abort(term, False)
        answers = answers_within(pos, 2, 25)
        pos.close()
        self.each_its_own(answers, "-1")


@own_rows_only
class LateApprovalWhileARequestWithoutCodeRuns(ResultOwnership):
    """Payment 77 ends without its result (a serial terminal that never
    ACKs it, answered -1 when its wait runs out); the POS sends Login 80
    (legacy: ServiceCommand 80), which goes to the terminal without a code;
    the terminal ACKs it and sends 77's approval (j 77, its STAN, number and
    amount). 77's approval is its late result: it never answers 80, and it
    is in the error file (also under abort_reversal 1: no reversal goes out
    while 80 runs); 80 is answered by its own result."""

    REVERSAL_ROWS = {"test_late_approval_recorded": 0, "test_late_approval_under_abort_reversal": 1}

    def settings(self):
        s = super().settings()
        s.update({"timeout_trn_req": 2, "timeout_opi_t4": 20, "abort_reversal": self.REVERSAL_ROWS[self._testMethodName]})
        return s

    def late_approval_row(self):
        command = "ServiceCommand" if LEGACY else "Login"
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        first = next_trn_req_fields(term.link)
        self.assertIsNotNone(first, "the payment did not go out")
        term = self.payment_ends(term, pos)
        pos.send(zsim.service_request(command, request_id="80"))
        login = next_trn_req_fields(term.link)
        self.assertIsNotNone(login, "%s did not go out" % command)
        self.assertEqual(login.get("X", ""), "", login)
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(first))
        self.assertTrue(term._wait_ack(5), "the late approval was not ACKed")
        self.assertIsNone(pos.answer(timeout=1.5), "77's late approval answered " + command)
        term.link.send(zsim.TRN_RES, "\x1bXsT\x1br000\x1bj80")
        self.assertTrue(term._wait_ack(5), "the command's own answer was not ACKed")
        ans = self.own(pos.answer(timeout=5), "80", "Success")
        self.assertNotIn("12.50", ans)
        self.assertEqual(pos.answers_until_closed(timeout=1.5), [])
        pos.close()
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the command's answer")
        self.final_log()
        self.assertEqual(len([l for l in self.error_file().splitlines() if "12.50" in l]), 1, self.error_file())

    def payment_ends(self, term, pos):
        """77 is answered without its result: the terminal to go on with."""
        self.assertEqual(zsim.attr(self.own(pos.answer(timeout=10), "77", "Failure"), "ResponseCode"), "-1")
        return term

    def test_late_approval_recorded(self):
        self.late_approval_row()

    def test_late_approval_under_abort_reversal(self):
        self.late_approval_row()



class LateApprovalAfterTheTerminalConnectsAnew(LateApprovalWhileARequestWithoutCodeRuns):
    """The same, where payment 77 ends with the "-100" of a LAN terminal
    that connects anew after ACKing it."""

    kind = "LAN"

    def settings(self):
        s = super().settings()
        s["timeout_trn_req"] = 20
        return s

    def payment_ends(self, term, pos):
        term.link.send(zsim.ACK)
        second = zsim.lan_terminal("127.0.0.1", self.eft_port, behaviour="silent")
        self.assertEqual(zsim.attr(self.own(pos.answer(timeout=10), "77", "Failure"), "ResponseCode"), "-100")
        term.link.close()
        return second


class RefusedReversal(Scenario):
    """The POS of payment 77 (12.50) is lost and the terminal approves it;
    the automatic reversal goes out, is ACKed, and the terminal refuses it
    with a CAN (timeout_trn_req 0: no time limit ends it). The reversal ends
    at once: the error file names the standing payment while the program
    runs, and the next payment goes to the terminal and is answered as
    itself, never "Busy"."""

    kind = "SERIAL"

    def settings(self):
        return {"abort_reversal": 1, "payment_reversal": 1 if LEGACY else 2, "timeout_trn_req": 0}

    def error_lines(self, words):
        path = os.path.join(self.z.dir, "ZANTHER.ERR")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        return [l for l in text.splitlines() if all(w in l for w in words)]

    def test_the_refused_reversal_ends_and_is_recorded(self):
        term = self.terminal(behaviour="silent")
        req = payment_of_a_dropped_pos(self, term)
        result = term.result_text(req)
        term.link.send(zsim.TRN_RES, result)
        self.assertTrue(term._wait_ack(5))
        reversal = next_trn_req_fields(term.link)
        self.assertIsNotNone(reversal, "no reversal was sent")
        self.assertEqual((reversal.get("X"), reversal.get("A")), ("X", "1250"), reversal)
        term.link.send(zsim.ACK)
        term.link.send(zsim.CAN)
        words = ["CardPayment", "amount 12.50", "STAN " + zsim.fields(result)["s"],
                 "reversal of the last transaction failed"]
        deadline = time.monotonic() + 5
        while not self.error_lines(words) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.error_lines(words)), 1, self.z.log()[-3000:])
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        payment = next_trn_req_fields(term.link, 5.0)
        self.assertIsNotNone(payment, "the next payment did not go out:\n" + self.z.log()[-3000:])
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        answers = self.answers(pos, first=5)
        self.assertEqual([(header(a), zsim.attr(a, "OverallResult")) for a in answers],
                         [(("CardPayment", "78"), "Success")], answers)
        self.assertIn("3.00", answers[0])
        self.assertIsNone(next_trn_req_fields(term.link, 0.5), "a TRN_REQ after the payment ended")
        self.final_log()
        self.assertEqual(len(self.error_lines(["amount 12.50"])), 1)


class CanInPlaceOfTheEventAck(Scenario):
    """Payment 77 runs; the terminal sends a print event, the POS prints,
    and the terminal answers the EVENT_RES ("|eT|u0") with a CAN instead of
    an ACK (timeout_resp 3000). The CAN ends the wait: the EVENT_RES goes out
    once, never again. The service program takes the CAN as the terminal's
    refusal at once: 77 is answered "Failure" without waiting out the
    exchange, and the terminal is free for the next payment. The legacy
    program relays a CAN and goes on waiting for the payment's result. Each
    request gets exactly one answer naming its own RequestID."""

    kind = "SERIAL"

    def settings(self):
        s = {"timeout_resp": 3000, "timeout_opi_t4": 30}
        s.update({"TrnResClose": 0} if LEGACY else {"opi_res_close": 0})
        return s

    def event_results(self, link, timeout):
        """The EVENT_RES frames the terminal gets within `timeout` seconds
        (everything else is left unanswered)."""
        got, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = link.recv(max(0.05, deadline - time.monotonic()))
            if frame is None:
                break
            if frame[0] == zsim.EVENT_RES:
                got.append(frame[1].decode("latin-1"))
            self.assertNotEqual(frame[0], zsim.TRN_REQ, "a TRN_REQ while the payment is open")
        return got

    def test_a_can_ends_the_wait(self):
        term = self.terminal(behaviour="silent")
        pos = zsim.Pos("127.0.0.1", self.pos_port)
        pos.send(zsim.card_request("CardPayment", "12.50", request_id="77"))
        req = next_trn_req_fields(term.link)
        self.assertIsNotNone(req, "no payment reached the terminal")
        term.link.send(zsim.ACK)
        term.link.send(zsim.EVENT_REQ, zsim.ESC + "eT" + zsim.FS + "t1" + zsim.FS + "Tthe receipt")
        self.assertTrue(term._wait_ack(5), "the print event was not ACKed")
        first = None
        deadline = time.monotonic() + 10
        while first is None and time.monotonic() < deadline:
            frame = term.link.recv(deadline - time.monotonic())
            if frame is not None and frame[0] == zsim.EVENT_RES:
                first = frame[1].decode("latin-1")
        self.assertIsNotNone(first, "no EVENT_RES:\n" + self.z.log()[-3000:])
        self.assertIn(zsim.ESC + "eT", first)
        refused_at = time.monotonic()
        term.link.send(zsim.CAN)
        answers = []
        if not LEGACY:
            doc = pos.answer(timeout=10)
            self.assertIsNotNone(doc, "the payment got no answer")
            self.assertLess(time.monotonic() - refused_at, 2.5, "the refusal waited for the exchange")
            answers.append(doc)
        self.assertEqual(self.event_results(term.link, 7.0), [], "the EVENT_RES was sent again")
        if LEGACY:
            term.rc = 999
            term.link.send(zsim.TRN_RES, term.result_text(req))
            self.assertTrue(term._wait_ack(5))
            answers.append(pos.answer(timeout=10))
        self.assertEqual([(header(a), zsim.attr(a, "OverallResult")) for a in answers],
                         [(("CardPayment", "77"), "Failure")], answers)
        # The terminal is free: the next payment goes out and is answered.
        pos.send(zsim.card_request("CardPayment", "3.00", request_id="78"))
        payment = next_trn_req_fields(term.link, 5.0)
        self.assertIsNotNone(payment, "the next payment did not go out:\n" + self.z.log()[-3000:])
        term.rc = 0
        term.link.send(zsim.ACK)
        term.link.send(zsim.TRN_RES, term.result_text(payment))
        self.assertTrue(term._wait_ack(5))
        answers = self.answers(pos, first=5)
        self.assertEqual([(header(a), zsim.attr(a, "OverallResult")) for a in answers],
                         [(("CardPayment", "78"), "Success")], answers)


def gateway_settings(gateway, tls):
    """The program's keys for one gateway server, plain or TLS."""
    if LEGACY:  # its own gateway keys; TLS 1.0 only
        cfg = {"remoteIP_0": "127.0.0.1", "remotePort_0": gateway.port}
        if tls:
            cfg["pmg_ssl"] = 1
        return cfg
    return {"pmg_addr_0": "127.0.0.1", "pmg_port_0": gateway.port, "pmg_tls": 12 if tls else 0}


class GatewayStopsReading(Scenario):
    """A gateway that stops reading while the terminal's host requests keep
    coming, with small socket buffers and a short tmt_pmg_rw: the write that
    cannot finish closes the gateway connection. The terminal gets one NAK,
    for the frame that failed (the requests after it find no gateway); the
    gateway gets whole frames only, numbered without a gap, and nothing after
    a cut one."""

    kind = "SERIAL"
    tls = False

    def settings(self):
        certs = self_signed("zgw-") if self.tls else (None, None)
        self.ca = certs[0]
        self.gateway = zsim.Gateway(0, *certs, script="stall", rcvbuf=4096, maxseg=256)
        self.gateway.start()
        cfg = gateway_settings(self.gateway, self.tls)
        cfg["tmt_pmg_rw"] = 500
        return cfg

    def files(self):
        return {"ca.crt": self.ca} if self.tls else {}

    def tearDown(self):
        self.gateway.resume.set()
        self.gateway.close()
        super().tearDown()

    def test_cut_frame_closes_the_gateway(self):
        link = self.terminal().link
        link.send(zsim.CONNECT)
        got = link.recv(10)
        self.assertEqual(got and got[0], zsim.ACK, got)
        naks, after_nak = 0, 0
        for n in range(300):
            data = b"\x1bH%05d" % n + b"x" * 3993
            link.send(zsim.SRV_REQ, data)
            deadline = time.monotonic() + (1.5 if naks else 0.02)
            while True:
                left = deadline - time.monotonic()
                f = link.recv(left) if left > 0 else None
                if f is None:
                    break
                self.assertEqual(f[0], zsim.NAK, "only a NAK may answer a host request here: %r" % (f,))
                naks += 1
            after_nak += 1 if naks else 0
            if after_nak >= 2:
                break
        self.assertGreaterEqual(naks, 1, "no write failed:\n" + self.z.log())
        self.gateway.resume.set()
        deadline = time.monotonic() + 20
        while not self.gateway.raw and time.monotonic() < deadline:
            time.sleep(0.05)
        reader = zsim.FrameReader()
        reader.feed(self.gateway.raw)
        numbers = []
        while True:
            f = reader.next()
            if f is None:
                break
            self.assertNotEqual(f[0], "bad", "the gateway read a cut frame as a whole one")
            self.assertEqual(f[0], zsim.SRV_REQ, f)
            numbers.append(int(f[1][2:7]))
        self.assertTrue(numbers, "no frame reached the gateway")
        self.assertEqual(numbers, list(range(len(numbers))), "frames missing or repeated")
        # At most the head of the frame that failed, and nothing after it.
        self.assertLess(len(reader.buf), 4006)
        if not reader.buf and not self.tls:
            # The send buffer filled up right at a frame's end: the write that
            # failed sent nothing, so the stream stayed framed and open, and
            # each request after it was NAKed in its turn. Rare, and sound.
            # (A failed TLS write always ends the session.)
            return
        self.assertEqual(naks, 1, "after the cut, the requests found no gateway:\n" + self.z.log())
        self.assertTrue(self.gateway.closed, "the gateway connection was left open")
        self.assertIn("CLOSE CONNECTION", self.final_log())


class GatewayStopsReadingTls(GatewayStopsReading):
    tls = True


class GatewayAnswersInPieces(Scenario):
    """A gateway answer that comes in many pieces, each within
    timeout_rw_lan of the last but the whole taking longer, is relayed whole:
    the largest frame in 64-byte pieces, and 1000 bytes in 4 pieces."""

    kind = "SERIAL"
    tls = False
    # test name: (data bytes, piece, pause in s)
    CASES = {
        "test_largest_answer_in_64_byte_pieces": (None, 64, 0.01),
        "test_answer_in_four_pieces": (1000, 252, 0.2),
    }

    def settings(self):
        size, piece, pause = self.CASES[self._testMethodName]
        self.size = size or (4096 if LEGACY else 8400)
        certs = self_signed("zgw-") if self.tls else (None, None)
        self.ca = certs[0]
        self.gateway = zsim.Gateway(0, *certs, script="pieces", answer_size=self.size, piece=piece, pause=pause)
        self.gateway.start()
        cfg = gateway_settings(self.gateway, self.tls)
        cfg["timeout_rw_lan"] = 300
        return cfg

    def files(self):
        return {"ca.crt": self.ca} if self.tls else {}

    def tearDown(self):
        self.gateway.close()
        super().tearDown()

    def relayed_whole(self):
        link = self.terminal().link
        link.send(zsim.CONNECT)
        got = link.recv(10)
        self.assertEqual(got and got[0], zsim.ACK, got)
        link.send(zsim.SRV_REQ, b"\x1bHhello")
        answer = None
        deadline = time.monotonic() + 15
        while answer is None and time.monotonic() < deadline:
            f = link.recv(deadline - time.monotonic())
            if f is None:
                break
            if f[0] == zsim.SRV_RES:
                answer = f[1]
                link.send(zsim.ACK)
        self.assertIsNotNone(answer, "no SRV_RES came back through the relay:\n" + self.z.log())
        self.assertEqual(answer, bytes((0x20 + i % 90) for i in range(self.size)))
        link.send(zsim.DISCONNECT)

    def test_largest_answer_in_64_byte_pieces(self):
        self.relayed_whole()

    def test_answer_in_four_pieces(self):
        self.relayed_whole()


class GatewayAnswersInPiecesTls(GatewayAnswersInPieces):
    tls = True


CLONE_NEWNET = 0x40000000


def enter_small_buffer_network():
    """Moves the calling thread, and what it starts from then on (the
    program, the simulators' threads), into a network namespace of its own
    whose TCP buffers are 4 KiB: a large write to a peer that does not read
    then times out part-way. The descriptor of the namespace to go back to,
    or None where none can be made (it needs root)."""
    ip, sysctl = shutil.which("ip") or "/usr/sbin/ip", shutil.which("sysctl") or "/usr/sbin/sysctl"
    if os.geteuid() != 0 or not (os.path.exists(ip) and os.path.exists(sysctl)):
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    if libc.unshare(CLONE_NEWNET) != 0:
        os.close(back)
        return None
    small = "4096 4096 4096"
    ok = (subprocess.run([ip, "link", "set", "lo", "up"], capture_output=True).returncode == 0
          and subprocess.run([sysctl, "-q", "-w", "net.ipv4.tcp_wmem=" + small, "net.ipv4.tcp_rmem=" + small],
                             capture_output=True).returncode == 0)
    if not ok:
        leave_network(back)
        return None
    return back


def leave_network(back):
    """Back to the namespace enter_small_buffer_network left."""
    ctypes.CDLL(None, use_errno=True).setns(back, CLONE_NEWNET)
    os.close(back)


class DeviceCutUnderAPrint(Scenario):
    """The POS's device service accepts the first device connection and never
    reads it; TCP buffers are small (a private network namespace, so the
    row needs root). The print cannot be written whole: that connection is
    closed, and the next dialogs connect anew and are answered. Every
    EVENT_REQ gets exactly one EVENT_RES, carrying its own dialog's answer or
    its fallback. Service with default settings, the legacy program with
    reopen_opi 0."""

    PRINT_FAILED, PRINTED, MENU_YES = "\x1beT\x1bu-1", "\x1beT\x1bu0", "\x1beM\x1bu31"
    next_frame = staticmethod(DialogEndings.next_frame)
    payment_started = DialogEndings.payment_started
    answered = DialogEndings.answered

    def setUp(self):
        self.network = enter_small_buffer_network()
        if self.network is None:
            self.skipTest("needs a private network namespace with small TCP buffers (root)")
        try:
            super().setUp()
        except BaseException:
            leave_network(self.network)
            raise

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            leave_network(self.network)

    def settings(self):
        self.device.close()
        # The menu's first item, Yes ("31"): the legacy program counts items
        # from 0, the service from 1.
        self.device = zsim.DeviceChannel(0, deaf=1, menu_choice="0" if LEGACY else "1")
        self.device.start()
        cfg = {"pos_device_port": self.device.port, "timeout_opi_t3t": 1}
        if LEGACY:
            cfg["reopen_opi"] = 0
        return cfg

    def print_request(self, n):
        # A receipt as long as the terminal's frame allows: its DeviceRequest
        # is several kilobytes of XML.
        room = 3900 if LEGACY else 7800
        lines = "\n".join("RADEK %03d UCTENKY %02d ......" % (i, n) for i in range(room // 31))
        return "\x1beT\x1ct1\x1cT" + lines

    def test_cut_print_closes_the_device_connection(self):
        link, pos = self.payment_started()
        results = []
        for n in range(10):
            link.send(zsim.EVENT_REQ, self.print_request(n))
            results.append(self.answered(link, "print", seconds=12))
            if results[-1] == self.PRINTED:
                break
        link.send(zsim.EVENT_REQ, DialogEndings.EVENTS["menu"][0])
        results.append(self.answered(link, "menu", seconds=12))
        # No second answer to any of them comes later.
        extra = self.next_frame(link, zsim.EVENT_RES, 1.5)
        self.assertIsNone(extra, "an EVENT_RES too many: %r" % (extra,))
        log = self.final_log()
        self.assertEqual(results[-1], self.MENU_YES, "%r\n%s" % (results, log[-4000:]))
        self.assertEqual(results[-2], self.PRINTED, results)
        self.assertTrue(all(r == self.PRINT_FAILED for r in results[:-2]), results)
        self.assertIn("WRITE CUT AFTER", log)
        self.assertEqual(self.device.deaf_seen, 1)


class OnASmallDisk(Zanther):
    """The program in its own directory on a small file system (a tmpfs with
    room for the program and a little more), its standard output and error
    on another (a pipe, as the journal is). Needs root to mount."""

    def __init__(self, settings, files=None, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="zanther-e2e-")
        room = os.path.getsize(PROGRAM) + 2 * 1024 * 1024
        self.mounted = os.geteuid() == 0 and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%d" % room, "tmpfs", self.dir], capture_output=True).returncode == 0
        if not self.mounted:
            os.rmdir(self.dir)
            raise unittest.SkipTest("needs a small file system of its own (mount -t tmpfs, root)")
        self.exe = os.path.join(self.dir, os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.exe)
        with open(os.path.join(self.dir, "zanther.cfg"), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in settings.items()))
        self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def fill(self):
        """Fills the file system: every later write to it fails."""
        with open(os.path.join(self.dir, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def cleanup(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.dir], capture_output=True)
        super().cleanup()


class FullDiskRecordsOfPayments(Scenario):
    """The program folder on a full disk, standard error on another: an
    approved payment the POS left before its result, and (the service) a
    payment open at the stop, reach standard error whole, and the log never
    says they are in the error file."""

    program = OnASmallDisk

    def setUp(self):
        try:
            super().setUp()
        except unittest.SkipTest:
            self.device.close()
            raise

    def settings(self):
        return {"abort_reversal": 0}

    def test_records_on_a_full_disk(self):
        term = self.terminal()
        result = approved_after_pos_left(self, term, "7.00", self.z.fill, request_id="81")
        stan = zsim.fields(result)["s"]
        if not LEGACY:  # the legacy console has no stop that records an open payment
            pos = zsim.Pos("127.0.0.1", self.pos_port)
            pos.send(zsim.card_request("CardPayment", "3.00", request_id="82"))
            self.assertIsNotNone(next_trn_req(term.link))
            term.link.send(zsim.ACK)
            time.sleep(0.5)
        out = self.final_log()
        if not LEGACY:
            pos.close()
        err_path = os.path.join(self.z.dir, "ZANTHER.ERR")
        err = open(err_path, "rb").read().decode("latin-1") if os.path.exists(err_path) else ""
        records = [r"Result approved, not received by any POS and not reversed \(CardPayment, amount 7\.00, "
                   r"STAN %s, time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\)\n" % stan]
        if not LEGACY:
            records.append(r"Terminal transaction stopped before its result, it may stand \(CardPayment, "
                           r"RequestID 82, amount 3\.00, time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\)\n")
        told = self.z.stdout
        for record in records:
            self.assertEqual(len(re.findall(r"\d\d-\d\d-\d\d \d\d:\d\d:\d\d - " + record, told)), 1,
                             "%s\nnot once on standard error:\n%s" % (record, told[-4000:]))
            self.assertEqual(re.findall(record.rstrip("\\n"), err), [], err)
        self.assertNotIn("IN THE ERROR FILE", out)
        if LEGACY:  # its log lines go to standard output
            self.assertIn("APPROVED RESULT NOT RECEIVED BY ANY POS: AMOUNT 7.00, STAN %s, ON STANDARD ERROR" % stan,
                          out)


def process_of(path, other_than):
    """The pid of a process running the program file at path (not the one
    given), or None."""
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == other_than:
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) == path:
                return int(name)
        except OSError:
            continue
    return None


class RestartAfterTheProgramIsReplaced(Scenario):
    """A new build is copied beside the running program and renamed over it
    (as install(1) or an upgrade does); the daily restart time comes a
    minute later at most. The restart starts the new build from the path
    the program was started from, once: no "(deleted)" path, no failed
    restart, and the new process takes the POS and the terminal."""

    def settings(self):
        t = time.localtime(time.time() + 3)
        if t.tm_sec > 57:
            t = time.localtime(time.time() + 6)
        # The restart comes in the first idle pass after this minute.
        return {"restart": "%d:%02d:%02d" % (t.tm_hour, t.tm_min, t.tm_sec)}

    def setUp(self):
        self.fresh = None
        super().setUp()

    def tearDown(self):
        if self.fresh:
            os.kill(self.fresh, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and process_of(self.z.exe, self.z.proc.pid) == self.fresh:
                time.sleep(0.05)
            if process_of(self.z.exe, self.z.proc.pid) == self.fresh:
                os.kill(self.fresh, signal.SIGKILL)
        super().tearDown()

    def test_restart_starts_the_replaced_program(self):
        term = self.terminal()
        new = self.z.exe + ".new"
        shutil.copy(PROGRAM, new)
        os.rename(new, self.z.exe)
        try:
            self.z.proc.wait(100)
        except subprocess.TimeoutExpired:
            pass
        self.fresh = process_of(self.z.exe, self.z.proc.pid)
        self.assertEqual(self.z.proc.returncode, 0, "the program did not restart:\n" + self.z.log()[-4000:])
        self.assertIsNotNone(self.fresh, "no process of the new build runs")
        term.link.close()
        self.assertTrue(wait_port(self.pos_port, 15), "the new process never listened:\n" + self.z.log()[-4000:])
        req, answers, _ = self.pay("4.00")
        self.assertIsNotNone(req, "the payment never reached the terminal")
        self.assertEqual(zsim.attr(one_answer(self, answers), "OverallResult"), "Success")
        os.kill(self.fresh, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and process_of(self.z.exe, self.z.proc.pid) == self.fresh:
            time.sleep(0.05)
        self.fresh = process_of(self.z.exe, self.z.proc.pid)
        log = self.final_log()
        self.assertNotIn("(deleted)", log)
        self.assertNotIn("ERROR AUTOMATIC RESTART", log)
        self.assertEqual(log.count("Excl: %s\n" % self.z.exe), 1, log[-4000:])


class PosReconnectsAtOnce(Scenario):
    """A POS that sends one request per connection closes it as soon as it has
    the answer and opens the next at once (a fast POS, a split tender): its
    close and its next connection often reach the program in the same wait.
    Every payment is answered Success on its own connection; none is refused
    as a second connection or answered "Busy". The terminal answers from a
    thread of its own, so the POS side runs at its own pace."""

    level = 0
    to_file = False  # each payment prints a receipt, written to a file
    payments = 40
    program = OutputInFiles  # the legacy program's log lines fill no pipe

    def settings(self):
        cfg = {"log": self.level}
        # The POS closes each connection itself.
        cfg["TrnResClose" if LEGACY else "opi_res_close"] = 0
        if self.to_file:
            cfg["print_to_file" if LEGACY else "REDIRECT_PRINT2FILE"] = 2 if LEGACY else 1
        return cfg

    def receipt_files(self):
        found = []
        for root, _, names in os.walk(os.path.join(self.z.dir, "Print")):
            found += [n for n in names if n.endswith(".dat")]
        return found

    def test_payments_each_on_a_new_connection(self):
        import threading
        events = [("T", "UCTENKA\nCastka 1,00\n")] if self.to_file else []
        term = self.terminal(events=events)
        served = []

        def terminal_side():
            for _ in range(self.payments):
                req = self.serve(term, timeout=10)
                if req is None:
                    return
                served.append(req)

        side = threading.Thread(target=terminal_side, daemon=True)
        side.start()
        answered = []
        for n in range(1, self.payments + 1):
            pos = zsim.Pos("127.0.0.1", self.pos_port)
            pos.send(zsim.card_request("CardPayment", "1.00", request_id=str(n)))
            doc = pos.answer(timeout=10)
            pos.close()
            answered.append((n, doc and (header(doc), zsim.attr(doc, "OverallResult"))))
            if doc is None or zsim.attr(doc, "OverallResult") != "Success":
                break
        side.join(15)
        wanted = [(n, (("CardPayment", str(n)), "Success")) for n in range(1, self.payments + 1)]
        self.assertEqual(answered, wanted)
        self.assertEqual(len(served), self.payments)
        log = self.final_log()
        self.assertNotIn("OPEN TRANSACTION", log)
        self.assertNotIn("REOPEN", log)
        if self.to_file:
            self.assertEqual(len(self.receipt_files()), self.payments)


class PosReconnectsAtOnceWithReceiptFiles(PosReconnectsAtOnce):
    to_file = True


class PosReconnectsAtOnceAtLog7(PosReconnectsAtOnce):
    level = 7


class KeepAliveAnswerOff(Scenario):
    """zanther-legacy's keep_alive_nak 0 (any value but 1 and 2) answers no
    KEEPALIVE, and the line is taken as it is; zanther, which has no such
    key, answers an empty KEEPALIVE with NAK 01. A TEST frame after it is
    echoed, so what comes first tells."""

    def settings(self):
        return {"keep_alive_nak": 0}

    def test_keep_alive_answer(self):
        term = self.terminal()
        term.link.send(zsim.KEEPALIVE)
        term.link.send(0x30, b"probe")
        first = term.link.recv(10)
        if LEGACY:
            self.assertEqual(first, (0x30, b"probe"))
            self.assertNotIn("(keep_alive_nak = 0):", self.final_log())  # no note: the line is taken
        else:
            self.assertEqual(first, (zsim.NAK, b"\x01"))
            self.assertEqual(term.link.recv(10), (0x30, b"probe"))


class OutputInOneFile(OutputInFiles):
    """The program with its standard output and standard error sent into one
    file (`> out 2>&1`)."""

    def __init__(self, settings, files=None, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="zanther-e2e-")
        self.exe = os.path.join(self.dir, os.path.basename(PROGRAM))
        shutil.copy(PROGRAM, self.exe)
        with open(os.path.join(self.dir, "zanther.cfg"), "w") as f:
            f.write("".join("%s = %s\n" % (k, v) for k, v in settings.items()))
        self.out_path = self.err_path = os.path.join(self.dir, "output.txt")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)


class FileSizeLimitOneOutputFile(FileSizeLimit):
    """The file-size limit of FileSizeLimit with standard output and standard
    error in one file: in zanther-legacy the log lines fill it, and the alert
    of the lost lines meets the same limit. Like the log lines it is written
    whole or not at all: the file ends in a whole line. The error file still
    tells the loss once."""

    program = OutputInOneFile
    test_the_log_reaches_the_limit_in_an_approved_payment = None

    def test_the_alert_meets_the_limit_too(self):
        size = self.pay_across_the_limit()
        output = self.z.read(self.z.out_path)
        self.assertLessEqual(len(output), size)
        self.assertTrue(output.endswith("\n"), "the output ends in a cut line: %r" % output[-200:])
        alert = r"ERROR WRITE (LOG FILE '[^']*'|STANDARD OUTPUT) #223 - File too large, LOG LINES ARE LOST"
        whole = alert + " UNTIL IT CAN BE WRITTEN AGAIN\n"
        self.assertEqual(len(re.findall("LOG LINES ARE", output)), len(re.findall(whole, output)), output[-300:])
        errors = self.z.read(os.path.join(self.z.dir, "ZANTHER.ERR"))
        self.assertEqual(len(re.findall(alert, errors)), 1, errors)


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
