#!/usr/bin/env python3
"""Shifts: the real program against a POS, a terminal and a device service
that play drawn interleavings, checked against what the players know.

Each shift starts the program in a fresh folder with drawn settings, plays a
drawn sequence of episodes (payments, crossing documents, aborts, reconnects,
dialogs) with times on a coarse grid, stops it with SIGTERM and checks:

  1. every POS request gets exactly one answer, under its own RequestType and
     RequestID, on its own connection while that is open, within its bound;
  2. every approval the terminal sent is answered Success to its own request,
     reversed (a reversal naming its amount), or in ZANTHER.ERR at the stop;
     no other request's answer carries its STAN;
  3. no TRN_REQ but an abort goes out while a transaction is open;
  4. RepeatLastMessage reports the last payment that ended, as it ended;
  5. every EVENT_REQ gets its ACK, and every menu and print exactly one
     EVENT_RES, carrying its own dialog's answer when that came whole and in
     time, else the answer or the fallback;
  6. every wait ends within the bound the settings give;
  7. the program lives until the stop, exits 0, its standard error holds no
     sanitizer report, and no file it wrote holds a whole card number.

The truth is the players' own: which request each document is, which
TRN_REQ each result answers, which DeviceRequest each answer is for. The
program's log is only shown, never believed.

Usage: shifts.py --bin PATH [--legacy] [--seconds N] [--seed S] [--shifts K]
                 [--no-fixed] [--only EPISODES] [--keep]
`--seed S --shifts 1` replays shift S. The fixed seeds below, rows that once
found a fault, are replayed first unless --no-fixed.
"""
import argparse
import os
import random
import re
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "sim"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zsim  # noqa: E402
import e2e  # noqa: E402

ESC, FS = zsim.ESC, zsim.FS
GRID = 0.25          # every drawn pause is a multiple of this
MARGIN = 6.0         # seconds allowed beyond a bound the settings give
CARD = "4761739001010119"   # a whole card number: it may reach the POS only

# (seed, "current" | "legacy", the fault the seed found before its mend)
FIXED = [
    (300011, "current", "the next document in pieces crossing a result: the payment is never answered"),
    (300009, "current", "RepeatLastMessage after a reconnect before the result reports the approval as failed"),
    (300006, "current", "a decline after a decline with the same STAN and number is held as a copy"),
    (300004, "current", "an AbortRequest crossing an approval, then another request: the abort is never answered"),
    (500005, "current", "a late approval after a give-up answers the Login sent without a code"),
    (500004, "current", "a half DeviceResponse left at the transaction's end spoils the next print's answer"),
    (400005, "legacy", "the next document in pieces crossing a result: the payment is never answered"),
    (600004, "legacy", "a decline after a decline with the same STAN and number is held as a copy"),
    (600005, "legacy", "an AbortRequest crossing an approval, then another request: the abort is never answered"),
    (400002, "legacy", "a late approval after a give-up answers the ServiceCommand sent without a code"),
    (400003, "legacy", "a half DeviceResponse left at the transaction's end spoils the next print's answer"),
    (400004, "legacy", "a display whose ACK waits for the POS's answer, its connection closed after its request: never ACKed"),
]


def header(doc):
    return (zsim.attr(doc, "RequestType"), zsim.attr(doc, "RequestID"))


def whole_documents(buf):
    """The whole OPI documents at the start of buf (a 4-byte big-endian
    length, then the XML), and the bytes left over."""
    docs = []
    while len(buf) >= 4:
        (n,) = struct.unpack(">I", buf[:4])
        if len(buf) < 4 + n:
            break
        docs.append(buf[4:4 + n].decode("utf-8", "replace"))
        buf = buf[4 + n:]
    return docs, buf


class Failed(Exception):
    pass


# ------------------------------------------------------------ transcript ----

class Transcript:
    def __init__(self):
        self.t0 = time.monotonic()
        self.rows = []
        self.faults = []
        self.episode = "start"
        self.lock = threading.Lock()

    def now(self):
        return time.monotonic() - self.t0

    def add(self, who, what):
        with self.lock:
            self.rows.append("%7.2f %-8s %s" % (self.now(), who, what))

    def fault(self, text):
        with self.lock:
            self.faults.append("[%s] %s" % (self.episode, text))
            self.rows.append("%7.2f %-8s FAULT %s" % (self.now(), "check", text))


def shown(data):
    text = data.decode("latin-1") if isinstance(data, bytes) else data
    return text.replace(ESC, "<ESC>").replace(FS, "<FS>")


# -------------------------------------------------------------- terminal ----

class Terminal:
    """The terminal: a reader thread takes every frame the program sends,
    ACKs its EVENT_RES, ACKs the program's aborts (never answering them)
    and answers its reversals approved; everything else waits in `inbox`
    for the episode."""

    def __init__(self, shift):
        self.s = shift
        self.link = None
        self.gen = 0
        self.inbox = []
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.open_trn = None      # the TRN_REQ ACKed and not yet ended by us
        self.mute = False         # silent: not even an abort is ACKed
        self.reconnecting = threading.RLock()
        self.dialogs = []         # awaiting an EVENT_RES: dicts
        self.reversals = []       # amounts of reversals seen
        self.trn_count = 0
        self.stan = 700000 + shift.rng.randrange(1000) * 100
        self.number = 4000

    def attach(self, link):
        with self.cond:
            self.gen += 1
            self.link = link
            self.open_trn = None
            self.inbox = []
            for d in self.dialogs:
                d["gone"] = True
            gen = self.gen
        threading.Thread(target=self._read, args=(link, gen), daemon=True).start()

    def send(self, msg_type, data=b"", note=""):
        raw = zsim.frame(msg_type, data)
        return self.write(raw, "%s %s%s" % (FRAME_NAMES.get(msg_type, hex(msg_type)), shown(data), note))

    def write(self, raw, what):
        self.s.tr.add("term->", what)
        try:
            with self.send_lock:
                self.link.write(raw)
            return True
        except OSError as e:
            self.s.tr.add("term", "write failed: %s" % e)
            return False

    def _read(self, link, gen):
        while not self.s.stopping:
            try:
                got = link.recv(0.2)
            except (EOFError, OSError, ValueError):
                with self.cond:
                    mine = gen == self.gen
                    self.inbox.append((gen, "closed", b"", self.s.tr.now()))
                    self.cond.notify_all()
                if mine and not self.s.stopping:
                    # A LAN terminal whose link the program closed connects
                    # again, as a real one does (once: only while no other
                    # link took this one's place).
                    time.sleep(GRID)
                    with self.reconnecting:
                        if gen != self.gen or self.s.stopping:
                            return
                        self.s.tr.add("term", "link closed by the program; connecting again")
                        try:
                            self.s.connect_terminal()
                        except (Failed, OSError) as e:
                            self.s.tr.fault("the terminal could not connect again: %s" % e)
                return
            if got is None:
                continue
            if gen != self.gen:
                return
            kind, data = got
            self.s.tr.add("->term", "%s %s" % (FRAME_NAMES.get(kind, kind), shown(data)))
            if kind == zsim.TRN_REQ:
                self._trn_req(data)
                continue
            if kind == zsim.EVENT_RES:
                self._event_res(data)
            with self.cond:
                self.inbox.append((gen, kind, data, self.s.tr.now()))
                self.cond.notify_all()

    def _trn_req(self, data):
        req = zsim.fields(data.decode("latin-1"))
        code = req.get("X", "")
        if code in ("sa", "sd"):
            if self.mute:
                self.s.tr.add("term", "(an abort to a silent terminal: not ACKed)")
                return
            self.send(zsim.ACK, note="  (an abort: ACKed, never answered)")
            return
        if self.open_trn is not None:
            self.s.tr.fault("TRN_REQ %r went out while transaction %r was open" % (code, self.open_trn.get("X")))
        self.trn_count += 1
        if code.startswith("X"):
            self.reversals.append(req.get("A", ""))
            self.open_trn = req
            self.send(zsim.ACK, note="  (a reversal: ACKed and approved)")
            time.sleep(GRID)
            self.open_trn = None
            self.send(zsim.TRN_RES, self.result(req, 0), note="  (the reversal's approval)")
            return
        with self.cond:
            self.inbox.append((self.gen, zsim.TRN_REQ, req, self.s.tr.now()))
            self.cond.notify_all()

    def _event_res(self, data):
        """An EVENT_RES answers the dialog the terminal waits on now (it
        waits on one at a time); a dialog left behind by a transaction's end
        may still get its one."""
        self.send(zsim.ACK)
        text = data.decode("latin-1")
        with self.cond:
            waiting = [d for d in self.dialogs if not d["gone"] and d["kind"] != "L" and not d["res"]]
            left = [d for d in self.dialogs if d.get("optional") and d["kind"] != "L" and not d["res"]]
            if waiting or left:
                (waiting or left)[-1]["res"].append(text)
                return
            answered = [d for d in self.dialogs if d["kind"] != "L" and d["res"]]
            if answered:
                answered[-1]["res"].append(text)
                return
        self.s.tr.fault("an EVENT_RES no menu or print waits for: %s" % shown(data))

    def take(self, kinds, timeout):
        """The first frame in the inbox of one of `kinds` (of the present
        link), waiting up to `timeout`; None when none came."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, item in enumerate(self.inbox):
                    if item[0] == self.gen and item[1] in kinds:
                        del self.inbox[i]
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def drop_inbox(self):
        with self.cond:
            self.inbox = []

    def next_trn_req(self, timeout):
        got = self.take((zsim.TRN_REQ,), timeout)
        return None if got is None else got[2]

    def ack(self, req):
        self.open_trn = req
        self.send(zsim.ACK)

    def result(self, req, rc, j=True, stan=None, number=None, amount=None):
        if stan is None:
            self.stan += 1
            stan = "%06d" % self.stan
        if number is None:
            self.number += 1
            number = str(self.number)
        parts = [ESC + "X" + req.get("X", ""), ESC + "r%03d" % rc]
        amount = req.get("A") if amount is None else amount
        if amount:
            parts.append(ESC + "A" + amount)
        if j and req.get("j"):
            parts.append(ESC + "j" + req["j"])
        parts += [ESC + "N" + number, ESC + "s" + stan, ESC + "P" + "4*** **** **** 0119",
                  ESC + "t" + "261218101500", ESC + "K" + "VISA"]
        return "".join(parts)

    def send_result(self, req, text, record=None):
        """The result of `req`, ended for the check of open transactions;
        an approval is noted for the check of approvals. True when ACKed."""
        if self.open_trn is req:
            self.open_trn = None
        f = zsim.fields(text)
        code = f.get("X", "")
        approved = f.get("r", "1").isdigit() and int(f.get("r", "1")) == 0 and code and code[0] not in "Xs" \
            and f.get("s")
        self.drop_acks()
        if not self.send(zsim.TRN_RES, text):
            return False
        if approved and f.get("s") not in self.s.approvals:
            self.s.approvals[f.get("s")] = {"amount": f.get("A", ""), "record": record, "at": self.s.tr.now(),
                                            "episode": self.s.tr.episode}
        got = self.take((zsim.ACK,), 5.0)
        if got is None:
            self.s.tr.add("term", "the result was not ACKed")
        return got is not None

    def drop_acks(self):
        with self.cond:
            self.inbox = [i for i in self.inbox if i[1] != zsim.ACK]

    def event(self, kind, text, bound):
        """One EVENT_REQ; returns the dialog (its ACK and EVENT_RES)."""
        if kind == "L":
            data = ESC + "eL" + FS + "L" + text
        elif kind == "M":
            data = ESC + "eM" + FS + "M3031" + FS + "L" + text
        else:
            data = ESC + "eT" + FS + "t1" + FS + "T" + text + ESC + "N%d" % self.number + ESC + "r000"
        d = {"kind": kind, "res": [], "gone": False, "at": self.s.tr.now()}
        self.drop_acks()
        with self.cond:
            for old in self.dialogs:
                old["gone"] = True
            self.dialogs.append(d)
        self.send(zsim.EVENT_REQ, data)
        if self.take((zsim.ACK,), bound) is None:
            self.s.tr.fault("EVENT_REQ %s not ACKed within %.0f s" % (kind, bound))
            d["gone"] = True
        return d

    def event_res(self, d, bound, owed=True):
        """The dialog's EVENT_RES, waited for up to bound; a missing one is a
        fault only where one is owed by then."""
        deadline = time.monotonic() + bound
        while not d["res"] and time.monotonic() < deadline and not d["gone"]:
            time.sleep(0.05)
        if owed and not d["res"] and not d["gone"]:
            self.s.tr.fault("EVENT_REQ %s got no EVENT_RES within %.0f s" % (d["kind"], bound))
        return d["res"][0] if d["res"] else None


FRAME_NAMES = {zsim.ACK: "ACK", zsim.NAK: "NAK", zsim.CAN: "CAN", zsim.TRN_REQ: "TRN_REQ",
               zsim.TRN_RES: "TRN_RES", zsim.EVENT_REQ: "EVENT_REQ", zsim.EVENT_RES: "EVENT_RES",
               "bad": "BAD", "closed": "closed"}


# ------------------------------------------------------------------- POS ----

class PosConn:
    """One POS main connection: what it sent and every document it got."""

    count = 0

    def __init__(self, shift):
        PosConn.count += 1
        self.s, self.name = shift, "pos%d" % PosConn.count
        self.sock = socket.create_connection(("127.0.0.1", shift.pos_port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.docs = []
        self.open = True
        self.closed_at = None
        self.lost_at = None     # the program closed it
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        shift.tr.add(self.name, "connected")

    def _read(self):
        buf = b""
        self.sock.settimeout(0.2)
        while self.open:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                if self.open:
                    self.lost_at = self.s.tr.now()
                    self.s.tr.add(self.name, "closed by the program")
                with self.cond:
                    self.cond.notify_all()
                return
            buf += chunk
            docs, buf = whole_documents(buf)
            for doc in docs:
                self.s.tr.add("->" + self.name, doc[doc.find("<", 5):][:600])
                with self.cond:
                    self.docs.append((self.s.tr.now(), doc))
                    self.cond.notify_all()

    def write(self, data, what):
        self.s.tr.add(self.name + "->", what)
        try:
            self.sock.sendall(data)
        except OSError as e:
            self.s.tr.add(self.name, "write failed: %s" % e)

    def close(self):
        self.open = False
        self.closed_at = self.s.tr.now()
        self.s.tr.add(self.name, "closed by the POS")
        try:
            # The reader thread's wait holds the socket: close alone would
            # send the FIN only when that wait ends (up to its 0.2 s), after
            # a connection the POS opens at once. A POS whose close has not
            # left yet still has its connection open, and the program rightly
            # counts a newcomer as a second connection; the shutdown sends
            # the FIN now, as a POS that has closed has.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def alive(self):
        return self.open and self.lost_at is None

    def answers_to(self, req):
        return [d for _, d in self.docs if header(d) == (req["type"], req["id"])]

    def wait_answer(self, req, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.answers_to(req)) < req["nth"]:
                left = deadline - time.monotonic()
                if left <= 0 or not self.alive():
                    return None
                self.cond.wait(min(left, 0.2))
            return self.answers_to(req)[req["nth"] - 1]


def document(kind, request_id, amount=None):
    if kind in ("CardPayment", "AbortRequest"):
        return zsim.card_request(kind, amount if kind == "CardPayment" else None, request_id=request_id)
    return zsim.service_request(kind, request_id=request_id)


# -------------------------------------------------------- device service ----

class DeviceService(zsim.LoopbackServer):
    """The POS's device port. Each DeviceRequest takes the next script of
    `plan` (else "answer"): "answer", "fail", "late" (after `delay`),
    "twice", "never", "cut" (half an answer, then close), "cut_keep" (half
    an answer, the connection kept). Every request and what went back is
    recorded with its time."""

    out_target = None

    def __init__(self, shift):
        super().__init__(0)
        self.s = shift
        self.plan = []
        self.delay = 1.0
        self.menu_choice = "1"
        self.requests = []
        self.conns = []
        self.broken = set()   # connections whose byte stream a half answer broke

    def _serve(self, conn):
        self.conns.append(conn)
        number = len(self.conns)
        self.s.tr.add("dev", "connection %d opened by the program" % number)
        buf = b""
        conn.settimeout(0.2)
        while not self.stop:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.s.tr.add("dev", "connection %d closed by the program" % number)
                return
            buf += chunk
            docs, buf = whole_documents(buf)
            for doc in docs:
                if not self._answer(conn, number, doc):
                    return

    def _answer(self, conn, number, doc):
        script = self.plan.pop(0) if self.plan else "answer"
        rec = {"doc": doc, "script": script, "at": self.s.tr.now(), "whole_at": None, "conn": number,
               "result": "Failure" if script == "fail" else "Success"}
        self.requests.append(rec)
        self.s.tr.add("->dev", "%s [%s, connection %d]" % (doc[doc.find("<", 5):][:300], script, number))
        answer = zsim.opi_frame(zsim.DeviceChannel.response_to(self, doc, rec["result"]))
        try:
            if script == "never":
                return True
            if script in ("cut", "cut_keep"):
                cut = max(5, len(answer) // 2)
                conn.sendall(answer[:cut])
                self.s.tr.add("dev->", "half an answer (%d of %d bytes)%s" %
                              (cut, len(answer), ", then closed" if script == "cut" else ""))
                if script == "cut":
                    conn.close()
                    return False
                self.broken.add(number)
                return True
            if script == "late":
                time.sleep(self.delay)
            for _ in range(2 if script == "twice" else 1):
                conn.sendall(answer)
            rec["whole_at"] = self.s.tr.now()
            self.s.tr.add("dev->", "%s answer%s" % (rec["result"], " twice" if script == "twice" else ""))
        except OSError:
            return False
        return True


# ----------------------------------------------------------------- shift ----

class Shift:
    """One run of the program through a drawn sequence of episodes."""

    def __init__(self, seed, legacy):
        self.seed, self.legacy = seed, legacy
        self.rng = random.Random(seed)
        self.tr = Transcript()
        self.stopping = False
        self.requests = []
        self.conns = []
        self.broken = set()   # connections whose byte stream a half answer broke
        self.approvals = {}       # STAN -> {"amount", "record", "at"}
        self.last_ended = None    # (header, result) of the last payment that ended, when known
        self.next_id = self.rng.randrange(10, 90) * 10
        self.amounts = set()
        self.episodes = []
        self.z = None
        self.pair = None

    # -- drawing --
    def grid(self, low, high):
        return self.rng.randint(low, high) * GRID

    def weighted(self, table):
        total = sum(w for _, w in table)
        x = self.rng.uniform(0, total)
        for value, w in table:
            x -= w
            if x <= 0:
                return value
        return table[-1][0]

    def new_id(self):
        self.next_id += 1
        return str(self.next_id)

    def new_amount(self):
        while True:
            a = "%d.%02d" % (self.rng.randrange(1, 99), self.rng.randrange(100))
            if a not in self.amounts:
                self.amounts.add(a)
                return a

    def draw_settings(self):
        r, legacy = self.rng, self.legacy
        self.kind = "SERIAL" if r.random() < 0.3 else "LAN"
        self.tt = self.weighted([(1, 2), (2, 3), (3, 1)])
        self.t3 = self.weighted([(2, 2), (3, 1)])
        self.reversal = r.random() < 0.35
        s = {"timeout_trn_req": self.tt, "timeout_opi_t3t": self.t3, "timeout_opi_t3d": self.t3,
             "keep_alive": 0, "log": self.weighted([(0, 3), (1, 1), (2, 1)]), "timeout_opi_t4": 60}
        if self.reversal:
            s.update({"abort_reversal": 1, "payment_reversal": 1 if legacy else 2})
        s["sequence_id"] = r.randrange(2)
        s["dev_res_ack"] = r.randrange(2 if legacy else 3)
        s["dev_reopen"] = r.randrange(2)
        if r.random() < 0.3:
            s["dev_disp_close"] = 1
        if r.random() < 0.1:
            s["display_msg" if legacy else "disp_msg"] = 1
            s["timeout_opi_t2"] = self.weighted([(1, 1), (3, 1)])
        if legacy:
            s["TrnResClose"] = 0
            s["abort_request"] = 1 if r.random() < 0.9 else 0
            s["abort_response"] = 1 if r.random() < 0.9 else 0
            if r.random() < 0.2:
                s["trn_req_reopen"] = 1
        else:
            s["opi_res_close"] = 0
            s["repeat_last_msg"] = 1
            s["abort_message"] = r.randrange(2)
            if r.random() < 0.2:
                s["opi_req_reopen"] = 1
        self.settings = s
        self.abort_request = s.get("abort_request", 1)

    ONLY = None   # a list of episode names: draw only these (--only)

    def draw_episodes(self):
        # Weighted towards the crossings that the plain payments of the
        # end-to-end rows do not reach.
        table = [(Shift.ep_pay, 2), (Shift.ep_cross_next, 4), (Shift.ep_reconnect_repeat, 3),
                 (Shift.ep_decline_twice, 3), (Shift.ep_abort_cross, 3), (Shift.ep_late_login, 3),
                 (Shift.ep_half_device, 2)]
        if Shift.ONLY:
            table = [(e, w) for e, w in table if e.__name__[3:] in Shift.ONLY]
        return [self.weighted(table) for _ in range(self.rng.randint(2, 4))]

    # -- the program --
    def start(self):
        e2e.LEGACY = self.legacy
        self.device = DeviceService(self)
        self.device.start()
        if self.kind == "SERIAL":
            self.pair = e2e.SerialPair()
        # A port another process took between its choice and the program's
        # bind is no fault of the program: the start is tried again.
        for attempt in range(3):
            self.pos_port, self.eft_port = e2e.free_port(), e2e.free_port()
            cfg = {"pos_main_port": self.pos_port, "pos_device_port": self.device.port,
                   "pos_main_addr": "127.0.0.1", "eft_ip_port": self.eft_port,
                   "eft_port": self.pair.a if self.pair else "LAN"}
            cfg.update(self.settings)
            self.cfg = cfg
            self.z = e2e.OutputInFiles(cfg)
            if e2e.wait_port(self.pos_port) and (self.pair or e2e.wait_port(self.eft_port)):
                break
            self.tr.add("shift", "a listening port never opened; starting again on other ports")
            self.z.stop()
            if attempt == 2:
                raise Failed("the program's ports never opened")
            self.z.cleanup()
        self.term = Terminal(self)
        self.connect_terminal()
        self.pos = None

    def connect_terminal(self):
        if self.kind == "SERIAL":
            import termios
            import tty
            fd = os.open(self.pair.b, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            termios.tcflush(fd, termios.TCIOFLUSH)
            self.term.attach(zsim.Link(fd=fd))
            time.sleep(0.3)
            return
        if not e2e.wait_port(self.eft_port):
            raise Failed("the terminal port never opened")
        sock = socket.create_connection(("127.0.0.1", self.eft_port), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not e2e.wait_accepted(self.eft_port, sock.getsockname()[1]):
            raise Failed("the terminal's connection was never accepted")
        self.term.attach(zsim.Link(sock=sock))
        self.tr.add("term", "connected")

    def reconnect_terminal(self):
        with self.term.reconnecting:
            old = self.term.link
            self.tr.add("term", "closes its link and connects anew")
            with self.term.cond:
                self.term.gen += 1   # the old link's reader does not connect again
            old.close()
            self.connect_terminal()

    def the_pos(self):
        """The POS's open connection, or a new one."""
        if self.pos is None or not self.pos.alive():
            if self.pos is not None and self.pos.open:
                self.pos.close()
                e2e.wait_closed(self.pos_port, self.pos.sock_port)
            self.pos = PosConn(self)
            self.pos.sock_port = self.pos.sock.getsockname()[1]
            self.conns.append(self.pos)
            e2e.wait_accepted(self.pos_port, self.pos.sock_port)
        return self.pos

    def pos_reconnect(self, wait_closed=False):
        old = self.pos
        old.close()
        if wait_closed:
            e2e.wait_closed(self.pos_port, old.sock_port)
        self.pos = None
        return self.the_pos()

    # -- requests --
    def request(self, kind, request_id=None, amount=None):
        conn = self.the_pos()
        request_id = request_id or self.new_id()
        if kind == "CardPayment" and amount is None:
            amount = self.new_amount()
        req = {"type": kind, "id": request_id, "amount": amount, "conn": conn,
               "data": zsim.opi_frame(document(kind, request_id, amount)), "sent": 0, "whole_at": None}
        # The legacy program answers an AbortRequest only under abort_response 1.
        req["optional"] = kind == "AbortRequest" and self.legacy and not (
            self.settings.get("abort_response") == 1 and self.abort_request == 1)
        req["nth"] = 1 + sum(1 for q in self.requests if q["conn"] is conn and (q["type"], q["id"]) ==
                             (kind, request_id))
        self.requests.append(req)
        return req

    def send(self, req, upto=None, write=True):
        upto = len(req["data"]) if upto is None else upto
        part = req["data"][req["sent"]:upto]
        what = "%s %s %s" % (req["type"], req["id"], "whole" if req["sent"] == 0 and upto == len(req["data"])
                             else "bytes %d-%d of %d" % (req["sent"], upto, len(req["data"])))
        req["sent"] = upto
        if upto == len(req["data"]):
            req["whole_at"] = self.tr.now()
        if write:
            req["conn"].write(part, what)
        return part, what

    def send_pieces(self, req):
        """The document cut at one to three drawn places, with pauses."""
        n = len(req["data"])
        cuts = sorted(set(self.rng.randrange(1, n) for _ in range(self.rng.randint(1, 3))))
        for c in cuts:
            self.send(req, c)
            time.sleep(self.grid(0, 2))
        self.send(req)

    def send_drawn(self, req):
        how = self.weighted([("whole", 3), ("pieces", 2)])
        if how == "pieces":
            self.send_pieces(req)
        else:
            self.send(req)

    def answer(self, req, bound, why=""):
        doc = req["conn"].wait_answer(req, bound)
        if doc is None and req["conn"].alive() and not req["optional"]:
            req["faulted"] = True
            self.tr.fault("%s %s got no answer within %.0f s%s" % (req["type"], req["id"], bound, why))
        return doc

    def answered_within(self, req, since, bound):
        """The answer, when it came, came at most `bound` s after `since`."""
        times = [t for t, d in req["conn"].docs if header(d) == (req["type"], req["id"])]
        limit = since - self.tr.t0 + bound
        if len(times) >= req["nth"] and times[req["nth"] - 1] > limit:
            self.tr.fault("%s %s answered %.1f s late" % (req["type"], req["id"], times[req["nth"] - 1] - limit))

    def expect_result(self, req, doc, result):
        if doc is not None and zsim.attr(doc, "OverallResult") != result:
            self.tr.fault("%s %s answered %s, not %s" % (req["type"], req["id"], zsim.attr(doc, "OverallResult"),
                                                         result))

    def payment_out(self, req, bound=None):
        """Waits for the payment's TRN_REQ; None when it was answered without
        one (a refusal)."""
        bound = bound or 5.0
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            trn = self.term.next_trn_req(0.2)
            if trn is not None:
                return trn
            if len(req["conn"].answers_to(req)) >= req["nth"]:
                return None
        self.tr.fault("%s %s neither reached the terminal nor was answered within %.0f s" %
                      (req["type"], req["id"], bound))
        return None

    # -- the episodes --
    def started_payment(self, ack=True):
        p = self.request("CardPayment")
        self.send_drawn(p)
        trn = self.payment_out(p)
        if trn is not None and ack:
            time.sleep(self.grid(0, 1))
            self.term.ack(trn)
        return p, trn

    def approve(self, p, trn, j=True, **kw):
        ok = self.term.send_result(trn, self.term.result(trn, 0, j=j, **kw), record=p)
        return ok

    def serve_payment(self, p, trn, rc=0):
        """A payment the terminal ACKed is answered by its result."""
        if trn is None:
            return
        self.term.send_result(trn, self.term.result(trn, rc, j=self.rng.random() < 0.8), record=p)
        doc = self.answer(p, 5.0)
        self.expect_result(p, doc, "Success" if rc == 0 else "Failure")
        if doc is not None:
            self.last_ended = ((p["type"], p["id"]), "Success" if rc == 0 else "Failure")

    def ep_pay(self):
        """A payment: dialogs of every kind, the device service as drawn, a
        result approved or declined; maybe a RepeatLastMessage in the same
        write, maybe the result sent twice."""
        p = self.request("CardPayment")
        repeat = None
        if self.rng.random() < 0.25:
            repeat = self.request("RepeatLastMessage")
            a, wa = self.send(p, write=False)
            b, wb = self.send(repeat, write=False)
            p["conn"].write(a + b, wa + " + " + wb + " in one write")
        else:
            self.send_drawn(p)
        trn = self.payment_out(p)
        if repeat is not None:
            self.answer(repeat, 5.0)
        if trn is None:
            return
        reaction = self.weighted([("ack", 8), ("silent", 1), ("nak", 1)])
        if reaction == "nak":
            self.term.send(zsim.NAK)
            self.expect_result(p, self.answer(p, 5.0), "Failure")
            self.last_ended = None
            return
        if reaction == "silent":
            self.term.mute = True
            self.expect_result(p, self.answer(p, 2 * self.tt + MARGIN), "Failure")
            self.term.mute = False
            self.last_ended = None
            self.term.drop_inbox()
            return
        self.term.ack(trn)
        self.dialogs()
        rc = self.weighted([(0, 3), (51, 1)])
        text = self.term.result(trn, rc, j=self.rng.random() < 0.8)
        self.term.send_result(trn, text, record=p)
        doc = self.answer(p, 5.0)
        self.expect_result(p, doc, "Success" if rc == 0 else "Failure")
        if doc is not None:
            self.last_ended = ((p["type"], p["id"]), "Success" if rc == 0 else "Failure")
        if self.rng.random() < 0.2:
            time.sleep(self.grid(0, 2))
            self.term.send(zsim.TRN_RES, text, note="  (the same result again)")
            self.term.take((zsim.ACK,), 5.0)

    def dialogs(self):
        bound = 2 * self.t3 + MARGIN + self.settings.get("timeout_opi_t2", 0)
        for _ in range(self.rng.randint(0, 3)):
            kind = self.weighted([("L", 2), ("T", 2), ("M", 1)])
            script = self.weighted([("answer", 6), ("late", 1), ("twice", 1), ("never", 1), ("fail", 1)])
            self.device.delay = self.grid(1, 12)
            self.device.plan.append(script)
            text = {"L": "Vlozte kartu", "M": "Potvrdit?", "T": "UCTENKA\nKARTA " + CARD + "\nCastka"}[kind]
            d = self.term.event(kind, text, bound)
            if kind != "L":
                # A menu has no time-out of its own but the one its event
                # carries (none here): one the POS never answers waits for
                # the terminal, and only a second EVENT_RES would be wrong.
                owed = not (kind == "M" and script == "never")
                self.check_dialog(d, self.term.event_res(d, bound, owed))
            else:
                time.sleep(self.grid(0, 2))
            self.device.plan = []

    def check_dialog(self, d, res):
        """A print answered whole, Success and in good time by its own
        DeviceRequest's answer must be answered u0 to the terminal."""
        if res is None or d["kind"] != "T":
            return
        mine = [r for r in self.device.requests if r["at"] >= d["at"] and "Printer" in r["doc"]]
        if len(mine) != 1:
            return
        r = mine[0]
        if r["conn"] in self.device.broken:
            return
        if r["script"] in ("answer", "twice") and r["whole_at"] is not None and r["whole_at"] - d["at"] < self.t3 - 1:
            if res != ESC + "eT" + ESC + "u0":
                self.tr.fault("a print answered Success at %.2f got EVENT_RES %s" % (r["whole_at"], shown(res)))

    def ep_cross_next(self):
        """Payment P is ACKed; the POS's next document has come in part
        when the terminal approves P; then the rest comes."""
        p, trn = self.started_payment()
        if trn is None:
            return
        kind = self.weighted([("AbortRequest", 2), ("CardPayment", 2), ("RepeatLastMessage", 1)])
        n = self.request(kind)
        # Mostly cut after the root's start tag: the engine must not see a
        # document before its last byte.
        root = n["data"].find(b"<" + (b"ServiceRequest" if kind == "RepeatLastMessage" else b"CardServiceRequest"))
        root_end = n["data"].find(b">", root) + 1
        cut = self.rng.randrange(root_end, len(n["data"])) if self.rng.random() < 0.85 else \
            self.rng.randrange(1, len(n["data"]))
        self.send(n, cut)
        time.sleep(self.grid(0, 4))
        approved = time.monotonic()
        self.approve(p, trn, j=self.rng.random() < 0.8)
        time.sleep(self.grid(0, 4))
        self.send(n)
        self.follow(n)
        doc = self.answer(p, max(0.5, 5.0 - (time.monotonic() - approved)))
        self.answered_within(p, approved, 5.0)
        self.expect_result(p, doc, "Success")
        if n["type"] != "CardPayment":
            self.last_ended = ((p["type"], p["id"]), "Success") if doc is not None else None

    def follow(self, n):
        """The next request after a crossing: answered for itself (a
        payment goes to the terminal and is served)."""
        if n["type"] == "CardPayment":
            trn = self.payment_out(n, self.tt + MARGIN)
            if trn is not None:
                self.term.ack(trn)
                self.serve_payment(n, trn, rc=self.weighted([(0, 3), (51, 1)]))
            return
        bound = self.tt + MARGIN if n["type"] == "AbortRequest" else 5.0
        self.answer(n, bound)

    def ep_reconnect_repeat(self):
        """Payment P is ACKed; the POS drops and connects again at once,
        before the result; the terminal approves P; the new connection asks
        RepeatLastMessage."""
        p, trn = self.started_payment()
        if trn is None:
            return
        time.sleep(self.grid(0, 2))
        old = self.pos
        self.pos_reconnect(wait_closed=self.rng.random() < 0.5)
        # The result comes once the program has seen the close: before
        # that, an answer written to the closed connection is its answer.
        if not e2e.wait_closed(self.pos_port, old.sock_port, 5.0):
            self.tr.add("check", "the program has not closed %s: its answer is not checked" % old.name)
            p["unseen_close"] = True
        time.sleep(self.grid(0, 4))
        before = self.rng.random() < 0.2
        if before:
            r0 = self.request("RepeatLastMessage")
            self.send(r0)
            self.answer(r0, 5.0)
        acked = self.approve(p, trn)
        time.sleep(self.grid(2, 6))
        self.last_ended = ((p["type"], p["id"]), "Success") if acked and not self.reversal else None
        r = self.request("RepeatLastMessage")
        self.send(r)
        self.check_repeat(r, self.answer(r, 5.0))

    def check_repeat(self, r, doc):
        if doc is None or self.last_ended is None or self.legacy and "<OriginalHeader" not in doc:
            return
        (kind, rid), result = self.last_ended
        at = doc.find("<OriginalHeader")
        original = doc[at:] if at >= 0 else ""
        got = (header(original), zsim.attr(original, "OverallResult"))
        if got != ((kind, rid), result):
            self.tr.fault("RepeatLastMessage %s reports %r, not the last payment that ended, %s %s %s"
                          % (r["id"], got, kind, rid, result))

    def ep_decline_twice(self):
        """A terminal that keeps its STAN and number for declines: P is
        declined; then a retry under P's RequestID, or the next payment, is
        declined with the same STAN and number."""
        p, trn = self.started_payment()
        if trn is None:
            return
        stan, number = "%06d" % self.rng.randrange(100, 999), "77%d" % self.rng.randrange(10, 99)
        self.term.send_result(trn, self.term.result(trn, 51, stan=stan, number=number), record=p)
        self.expect_result(p, self.answer(p, 5.0), "Failure")
        time.sleep(self.grid(0, 2))
        variant = self.weighted([("retry", 3), ("next_no_j", 1), ("next", 1)])
        q = self.request("CardPayment", p["id"] if variant == "retry" else None,
                         p["amount"] if variant == "retry" else None)
        self.send_drawn(q)
        trn2 = self.payment_out(q)
        if trn2 is None:
            return
        self.term.ack(trn2)
        time.sleep(self.grid(0, 2))
        self.term.send_result(trn2, self.term.result(trn2, self.rng.choice([51, 55]), j=variant != "next_no_j",
                                                     stan=stan, number=number), record=q)
        doc = self.answer(q, 5.0, " (a decline with the STAN and number of the last decline)")
        self.expect_result(q, doc, "Failure")
        self.last_ended = ((q["type"], q["id"]), "Failure") if doc is not None else None

    def ep_abort_cross(self):
        """AbortRequest A crosses P's approval; the abort reaches a terminal
        that ACKs it and never answers; a second later another request."""
        p, trn = self.started_payment()
        if trn is None:
            return
        a = self.request("AbortRequest")
        if self.rng.random() < 0.75:
            self.approve(p, trn)
            time.sleep(self.grid(0, 2))
            self.send(a)
        else:
            self.send(a)
            time.sleep(self.grid(0, 2))
            self.approve(p, trn)
        sent = time.monotonic()
        doc = self.answer(p, 5.0)
        self.last_ended = ((p["type"], p["id"]), zsim.attr(doc, "OverallResult")) if doc is not None else None
        time.sleep(self.grid(2, 5))
        n = self.request(self.weighted([("RepeatLastMessage", 1), ("CardPayment", 1)]))
        self.send(n)
        self.follow(n)
        self.answer(a, max(0.5, self.tt + MARGIN - (time.monotonic() - sent)),
                    " (an abort the terminal ACKed and never answered)")
        self.answered_within(a, sent, self.tt + MARGIN)

    def ep_late_login(self):
        """P ends without its result (no ACK and the give-up, or the LAN
        terminal reconnects); Login (legacy: ServiceCommand) goes to the
        terminal, which ACKs it and sends P's approval, then its own."""
        lan = self.kind == "LAN" and self.rng.random() < 0.6
        p, trn = self.started_payment(ack=lan)
        if trn is None:
            return
        if lan:
            time.sleep(self.grid(0, 2))
            self.reconnect_terminal()
            self.expect_result(p, self.answer(p, 5.0), "Failure")
        else:
            self.term.mute = True
            self.expect_result(p, self.answer(p, 2 * self.tt + MARGIN), "Failure")
            self.term.mute = False
            self.term.drop_inbox()
        self.last_ended = None
        login = self.request("ServiceCommand" if self.legacy else "Login")
        self.send(login)
        t = self.payment_out(login, 5.0)
        if t is None:
            return
        self.term.ack(t)
        time.sleep(self.grid(0, 2))
        late = self.term.result(trn, 0)
        self.term.open_trn = None
        self.term.send_result(trn, late, record=p)
        time.sleep(self.grid(1, 3))
        self.term.open_trn = t
        self.term.send_result(t, ESC + "X" + t.get("X", "") + ESC + "r000", record=login)
        self.answer(login, 5.0)

    def ep_half_device(self):
        """A print's answer comes in half (the connection then closed or
        kept); the print is given up, or the transaction ends; the next
        payment's print is answered whole and must get that answer."""
        p, trn = self.started_payment()
        if trn is None:
            return
        self.device.plan = [self.weighted([("cut", 1), ("cut_keep", 3)])]
        d = self.term.event("T", "UCTENKA 1", 2 * self.t3 + MARGIN)
        if self.rng.random() < 0.5:
            self.term.event_res(d, self.t3 + MARGIN)
        else:
            d["optional"] = True
        time.sleep(self.grid(0, 2))
        self.serve_payment(p, trn)
        self.device.plan = []
        time.sleep(self.grid(0, 4))
        q, trn2 = self.started_payment()
        if trn2 is None:
            return
        d2 = self.term.event("T", "UCTENKA 2", 2 * self.t3 + MARGIN)
        self.check_dialog(d2, self.term.event_res(d2, self.t3 + MARGIN))
        self.serve_payment(q, trn2)

    # -- the run --
    def run(self):
        self.draw_settings()
        plan = self.draw_episodes()
        self.tr.add("shift", "seed %d, episodes %s" % (self.seed, ", ".join(e.__name__[3:] for e in plan)))
        try:
            self.start()
            for ep in plan:
                self.tr.add("shift", "-- " + ep.__name__[3:])
                self.episodes.append(ep.__name__[3:])
                self.tr.episode = ep.__name__[3:]
                self.term.drop_inbox()
                ep(self)
                time.sleep(self.grid(0, 3))
                if self.z.proc.poll() is not None:
                    self.tr.fault("the program ended before its stop (exit %s)" % self.z.proc.returncode)
                    break
            time.sleep(1.5)
        except Failed as e:
            self.tr.fault(str(e))
        except Exception as e:  # a fault of the driver is shown as one
            import traceback
            self.tr.fault("driver error: %s\n%s" % (e, traceback.format_exc()))
        finally:
            self.finish()
        return not self.tr.faults

    def finish(self):
        self.tr.episode = "stop"
        for c in self.conns:
            c.open_at_stop = c.alive()
        alive = self.z is not None and self.z.proc.poll() is None
        self.stopping = True
        code = self.z.stop(10.0) if self.z is not None else None
        if self.z is not None:
            if alive and code != 0:
                self.tr.fault("the program exited %s on SIGTERM" % code)
            for check in (self.check_output, self.check_answers, self.check_approvals, self.check_dialog_counts):
                try:
                    check()
                except Exception as e:  # a fault of the driver is shown as one
                    self.tr.fault("driver error in %s: %r" % (check.__name__, e))
        for c in self.conns:
            if c.open:
                c.open = False
                try:
                    c.sock.close()
                except OSError:
                    pass
        if getattr(self, "term", None) is not None and self.term.link is not None:
            self.term.link.close()
        if getattr(self, "device", None) is not None:
            self.device.close()
        if self.pair is not None:
            self.pair.close()

    def files_written(self):
        for root, _, names in os.walk(self.z.dir):
            for name in names:
                path = os.path.join(root, name)
                if path != self.z.exe:
                    yield path

    def check_output(self):
        err = self.z.read(self.z.err_path)
        for mark in ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"):
            if mark in err:
                self.tr.fault("sanitizer report in standard error:\n" + err[-3000:])
                break
        for path in self.files_written():
            with open(path, "rb") as f:
                text = f.read().decode("latin-1")
            if CARD in text or CARD in re.sub(r"[ \-]", "", text):
                self.tr.fault("a whole card number in %s" % os.path.relpath(path, self.z.dir))

    def check_answers(self):
        for c in self.conns:
            still = c.open_at_stop
            groups = {}
            for q in self.requests:
                if q["conn"] is c and q["whole_at"] is not None:
                    groups.setdefault((q["type"], q["id"]), []).append(q)
            for key, qs in groups.items():
                got = len(c.answers_to(qs[0]))
                # (one already reported missing is not reported again)
                low = sum(1 for q in qs if not q["optional"] and not q.get("faulted")) if still else 0
                if not low <= got <= len(qs):
                    self.tr.fault("%d answers to %s %s on %s, which sent it %d times%s" %
                                  (got, key[0], key[1], c.name, len(qs), "" if still else " and was closed"))
            for _, doc in c.docs:
                if header(doc) not in groups:
                    self.tr.fault("%s got an answer to no request of its own: %s" % (c.name, header(doc)))

    def error_file(self):
        return e2e.error_file_text(self.z.dir)

    def check_approvals(self):
        errors = self.error_file()
        reversals = list(self.term.reversals)
        for stan, a in self.approvals.items():
            rec = a["record"]
            own = rec is not None and any(zsim.attr(d, "OverallResult") == "Success" and stan in d
                                          for d in rec["conn"].answers_to(rec))
            cents = a["amount"]
            if own or (rec is not None and rec.get("unseen_close")):
                pass
            elif cents in reversals:
                reversals.remove(cents)
            elif ("STAN " + stan) not in errors and stan not in errors:
                self.tr.fault("approval STAN %s (amount %s, of %s %s, sent in %s at %.2f) is neither answered to its "
                              "request, nor reversed, nor in ZANTHER.ERR" % (stan, cents, rec and rec["type"],
                                                                            rec and rec["id"], a["episode"], a["at"]))
            for c in self.conns:
                for _, doc in c.docs:
                    h = header(doc)
                    if stan in doc and (rec is None or h != (rec["type"], rec["id"])) and \
                            h[0] not in ("RepeatLastMessage", "GetLastTransaction"):
                        self.tr.fault("%s %s was answered with the STAN %s of %s %s (sent in %s)" %
                                      (h[0], h[1], stan, rec and rec["type"], rec and rec["id"], a["episode"]))

    def check_dialog_counts(self):
        for d in self.term.dialogs:
            if d["kind"] == "L":
                continue
            n = len(d["res"])
            if n > 1 or (n == 0 and not d["gone"] and not d.get("optional") and not self.tr.faults):
                self.tr.fault("EVENT_REQ %s of %.2f got %d EVENT_RES" % (d["kind"], d["at"], n))

    def report(self, out):
        out.write("=== shift seed %d FAILED (%s; episodes %s)\n" % (self.seed, "legacy" if self.legacy else "current",
                                                               ", ".join(self.episodes)))
        out.write("--- settings\n")
        for k, v in getattr(self, "cfg", {}).items():
            out.write("%s = %s\n" % (k, v))
        out.write("--- faults\n")
        for f in self.tr.faults:
            out.write(f + "\n")
        out.write("--- transcript\n")
        out.write("\n".join(self.tr.rows) + "\n")
        if self.z is not None:
            out.write("--- log tail\n")
            log = self.z.log()
            out.write(log[-5000:] + "\n")
            err = self.z.read(self.z.err_path)
            if err.strip():
                out.write("--- standard error tail\n" + err[-3000:] + "\n")
        out.write("=== replay: %s --bin %s%s --seed %d --shifts 1\n" % (
            sys.argv[0], e2e.PROGRAM, " --legacy" if self.legacy else "", self.seed))
        out.flush()

    def cleanup(self, keep):
        if self.z is not None and not keep:
            self.z.cleanup()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="the program to test")
    p.add_argument("--legacy", action="store_true", help="it is zanther-legacy (else told by its name)")
    p.add_argument("--seconds", type=float, default=90.0, help="start no shift after this long")
    p.add_argument("--seed", type=int, default=None, help="the first shift's seed (the next ones count up)")
    p.add_argument("--shifts", type=int, default=0, help="at most this many shifts (0: as time allows)")
    p.add_argument("--no-fixed", action="store_true", help="skip the fixed seeds")
    p.add_argument("--only", help="draw only these episodes (names joined by commas)")
    p.add_argument("--keep", action="store_true", help="keep the folders of failed shifts")
    a = p.parse_args(argv)
    e2e.PROGRAM = os.path.abspath(a.bin)
    Shift.ONLY = a.only.split(",") if a.only else None
    legacy = a.legacy or "legacy" in os.path.basename(a.bin)
    e2e.LEGACY = legacy
    seed = a.seed if a.seed is not None else int(time.time()) % 1000000000
    variant = "legacy" if legacy else "current"
    seeds = []
    if not a.no_fixed and not a.shifts:
        seeds = [s for s, v, _ in FIXED if v == variant]
    started = time.monotonic()
    run = failed = 0
    print("shifts: %s, base seed %d, %.0f s" % (a.bin, seed, a.seconds), flush=True)
    while True:
        if a.shifts and run >= a.shifts:
            break
        if seeds:
            s = seeds.pop(0)
        else:
            if not a.shifts and time.monotonic() - started >= a.seconds:
                break
            s = seed
            seed += 1
        shift = Shift(s, legacy)
        t0 = time.monotonic()
        ok = shift.run()
        run += 1
        print("shift %d: %s (%.1f s; %s%s)" % (s, "ok" if ok else "FAILED", time.monotonic() - t0,
                                               shift.kind if hasattr(shift, "kind") else "?",
                                               ", " + ", ".join(shift.episodes)), flush=True)
        if not ok:
            failed += 1
            print("  at %.0f s: %s" % (time.monotonic() - started, " | ".join(f.split("\n")[0][:160]
                                                                        for f in shift.tr.faults)), flush=True)
            shift.report(sys.stdout)
        shift.cleanup(a.keep and not ok)
    print("shifts %d, failed %d" % (run, failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
