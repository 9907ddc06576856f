#!/usr/bin/env python3
"""Simulators of Zanther's three peers, written from the wire formats alone.

Nothing here uses the project's own frame or XML code, so that a fault shared
by both sides cannot hide:

  terminal  a Dravik payment terminal: on a serial line (a pseudo-terminal
            made with socat), as a LAN terminal that connects to Zanther, or as
            a CLIENT terminal that listens for Zanther;
  pos       an OPI point of sale: sends a request on the main port, prints the
            answer, and plays the device channel (answers DeviceRequests);
  gateway   a payment gateway on plain TCP or TLS: acknowledges every frame
            and answers each SRV_REQ with a SRV_RES.

Each can be scripted: answer, NAK, stay silent, send garbage, split frames at
every byte, hang up, reconnect. Run with --help for the command line; the
end-to-end tests import the classes.
"""
import argparse
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time

STX, ETX = 0x02, 0x03
ESC, FS, GS = "\x1b", "\x1c", "\x1d"
ACK, NAK, CAN = 0x06, 0x15, 0x18
KEEPALIVE, DATABLOCK, CONNECT, DISCONNECT = 0x41, 0x42, 0x43, 0x44
SRV_REQ, SRV_RES = 0x45, 0x47
TRN_RES, EVENT_REQ, EVENT_RES, TRN_REQ = 0x63, 0x65, 0x68, 0x74


# ---------------------------------------------------------------- Dravik ----

def _crc_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc8(data):
    """CRC-8/MAXIM-DOW: reflected polynomial 0x31, initial 0, no final XOR."""
    crc = 0
    for b in data:
        crc = CRC_TABLE[crc ^ b]
    return crc


def frame(msg_type, data=b""):
    if isinstance(data, str):
        data = data.encode("latin-1")
    body = bytes([msg_type]) + struct.pack("<H", len(data)) + data
    return bytes([STX]) + body + bytes([crc8(body), ETX])


def fields(text):
    """ESC-letter-value fields of a terminal message into a dict (first wins)."""
    out = {}
    for part in text.split(ESC)[1:]:
        if part and part[0] not in out:
            out[part[0]] = part[1:]
    return out


class FrameReader:
    """Finds frames in a byte stream by their length; reports bad ones."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def next(self):
        """(type, data) of the next good frame, ('bad', raw) for a frame whose
        CRC or end byte is wrong, or None while more bytes are needed."""
        while self.buf and self.buf[0] != STX:
            del self.buf[0]
        if len(self.buf) < 4:
            return None
        length = self.buf[2] | (self.buf[3] << 8)
        if len(self.buf) < length + 6:
            return None
        raw = bytes(self.buf[: length + 6])
        del self.buf[: length + 6]
        body = raw[1: 4 + length]
        if raw[-1] != ETX or crc8(body) != raw[4 + length]:
            return ("bad", raw)
        return (raw[1], raw[4: 4 + length])


class Link:
    """One byte stream (socket or file descriptor) carrying frames."""

    def __init__(self, sock=None, fd=None, split=False):
        self.sock, self.fd, self.split = sock, fd, split
        self.reader = FrameReader()
        self.sent = []

    def write(self, data):
        pieces = [data[i: i + 1] for i in range(len(data))] if self.split else [data]
        for p in pieces:
            if self.sock is not None:
                self.sock.sendall(p)
            else:
                os.write(self.fd, p)
            if self.split:
                time.sleep(0.002)

    def send(self, msg_type, data=b""):
        raw = frame(msg_type, data)
        self.sent.append(raw)
        self.write(raw)

    def _read_some(self, timeout):
        handle = self.sock if self.sock is not None else self.fd
        ready, _, _ = select.select([handle], [], [], timeout)
        if not ready:
            return b""
        try:
            data = self.sock.recv(65536) if self.sock is not None else os.read(self.fd, 65536)
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            raise EOFError("peer closed")
        return data

    def recv(self, timeout=5.0):
        """The next frame, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.reader.next()
            if got is not None:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.reader.feed(self._read_some(left))

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
        elif self.fd is not None:
            os.close(self.fd)


# -------------------------------------------------------------- terminal ----

class Terminal:
    """A scripted payment terminal.

    behaviour: "answer" (ACK the request, run the events, send the result),
    "nak" (NAK every request), "silent" (never answer), "garbage" (answer
    with bytes that are no frame), "hangup" (close the line after the
    request), "hangup_mid" (send half a result, then close), "repeat" (send
    the result three times, as a terminal does that missed the ACK).
    Every TRN_REQ seen, also one that arrives while the terminal waits for
    an ACK, is kept in `requests`.
    events: a list of ("L", text) display, ("M", text, keys) menu,
    ("T", text[, flags]) print events sent before the result.
    rc: the result code of the answer; code: the transaction code answered.
    """

    def __init__(self, link, behaviour="answer", rc=0, events=(), log=None):
        self.link, self.behaviour, self.rc, self.events = link, behaviour, rc, list(events)
        self.log = log or (lambda *a: None)
        self.requests = []      # TRN_REQ field dicts received
        self.event_results = []  # EVENT_RES data received
        self.trn_number = 1000

    def serve_one(self, timeout=30.0):
        """Waits for one TRN_REQ and plays the script. Returns its fields."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.link.recv(deadline - time.monotonic())
            if got is None:
                return None
            msg_type, data = got
            if msg_type == "bad":
                self.link.send(NAK)
                continue
            if msg_type != TRN_REQ:
                continue
            req = fields(data.decode("latin-1"))
            self.requests.append(req)
            self.log("terminal <- TRN_REQ", req)
            self._play(req)
            return req
        return None

    def _play(self, req):
        b = self.behaviour
        if b == "silent":
            return
        if b == "nak":
            self.link.send(NAK)
            return
        if b == "garbage":
            self.link.write(b"\x7f\x00garbage\x02\x99")
            return
        self.link.send(ACK)
        if b == "hangup":
            self.link.close()
            return
        for ev in self.events:
            self._event(ev)
        result = self.result_text(req)
        if b == "hangup_mid":
            raw = frame(TRN_RES, result)
            self.link.write(raw[: len(raw) // 2])
            self.link.close()
            return
        self.link.send(TRN_RES, result)
        self._wait_ack()
        if b == "repeat":
            for _ in range(2):
                self.link.send(TRN_RES, result)
                self._wait_ack()

    def result_text(self, req):
        code = req.get("X", "A")
        self.trn_number += 1
        parts = [ESC + "X" + code, ESC + "r%03d" % self.rc]
        if "A" in req:
            parts.append(ESC + "A" + req["A"])
        if "j" in req:  # the RequestID the request named, as a terminal echoes it
            parts.append(ESC + "j" + req["j"])
        parts += [ESC + "N%d" % self.trn_number, ESC + "s%06d" % self.trn_number,
                  ESC + "P" + "4*** **** **** 1234", ESC + "t" + time.strftime("%y%m%d%H%M%S"),
                  ESC + "K" + "VISA"]
        return "".join(parts)

    def _event(self, ev):
        kind = ev[0]
        if kind == "L":
            self.link.send(EVENT_REQ, ESC + "eL" + FS + "L" + ev[1])
            self._wait_ack()
        elif kind == "M":
            self.link.send(EVENT_REQ, ESC + "eM" + FS + "M" + ev[2] + FS + "L" + ev[1])
            self._wait_ack()
            self._wait_event_res()
        elif kind == "T":
            # Field e: kind T, sub-field t the receipt flags (1: customer
            # copy), sub-field T the receipt text; the transaction's fields
            # ride beside it as top-level fields.
            flags = ev[2] if len(ev) > 2 else "1"
            self.link.send(EVENT_REQ, ESC + "eT" + FS + "t" + flags + FS + "T" + ev[1]
                           + ESC + "N%d" % self.trn_number + ESC + "r%03d" % self.rc)
            self._wait_ack()
            self._wait_event_res()

    def _wait_ack(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.link.recv(deadline - time.monotonic())
            if got is None:
                return False
            if got[0] == ACK:
                return True
            if got[0] == EVENT_RES:
                self._take_event_res(got[1])
            self._note_trn_req(got)
        return False

    def _note_trn_req(self, got):
        """A TRN_REQ that comes while the terminal waits for something
        else is kept too: a second one for one request is a fault."""
        if got[0] == TRN_REQ:
            req = fields(got[1].decode("latin-1"))
            self.requests.append(req)
            self.log("terminal <- TRN_REQ (unexpected)", req)

    def _wait_event_res(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.link.recv(deadline - time.monotonic())
            if got is None:
                return None
            if got[0] == EVENT_RES:
                return self._take_event_res(got[1])
            self._note_trn_req(got)
        return None

    def _take_event_res(self, data):
        text = data.decode("latin-1")
        self.event_results.append(text)
        self.log("terminal <- EVENT_RES", repr(text))
        self.link.send(ACK)
        return text


def lan_terminal(host, port, **kw):
    sock = socket.create_connection((host, port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Terminal(Link(sock=sock, split=kw.pop("split", False)), **kw)


def serial_terminal(path, **kw):
    import termios
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return Terminal(Link(fd=fd, split=kw.pop("split", False)), **kw)


# ------------------------------------------------------------------- POS ----

def opi_frame(xml):
    data = xml.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def read_opi(sock, timeout=30.0):
    """One OPI document (length-prefixed) from the socket, or None."""
    sock.settimeout(timeout)
    try:
        head = _recv_exact(sock, 4)
        if head is None:
            return None
        (length,) = struct.unpack(">I", head)
        body = _recv_exact(sock, length)
        return None if body is None else body.decode("utf-8", "replace")
    except (socket.timeout, OSError):
        return None


def _recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def attr(xml, name):
    m = re.search(r'\b%s="([^"]*)"' % re.escape(name), xml or "")
    return m.group(1) if m else None


def card_request(request_type="CardPayment", amount="12.50", request_id="1", currency="CZK"):
    amount_xml = '<TotalAmount Currency="%s">%s</TotalAmount>' % (currency, amount) if amount else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<CardServiceRequest RequestType="%s" ApplicationSender="SIMPOS" WorkstationID="1" '
            'RequestID="%s"><POSdata><POSTimeStamp>%s</POSTimeStamp></POSdata>%s'
            '</CardServiceRequest>' % (request_type, request_id,
                                       time.strftime("%Y-%m-%dT%H:%M:%S"), amount_xml))


def service_request(request_type, request_id="1"):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<ServiceRequest RequestType="%s" ApplicationSender="SIMPOS" WorkstationID="1" '
            'RequestID="%s"><POSdata><POSTimeStamp>%s</POSTimeStamp></POSdata></ServiceRequest>'
            % (request_type, request_id, time.strftime("%Y-%m-%dT%H:%M:%S")))


class Pos:
    """The POS main connection: sends requests, collects answers."""

    def __init__(self, host, port, split=False):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.split = split

    def send(self, xml):
        data = opi_frame(xml)
        if self.split:
            for i in range(len(data)):
                self.sock.sendall(data[i: i + 1])
                time.sleep(0.001)
        else:
            self.sock.sendall(data)

    def answer(self, timeout=30.0):
        return read_opi(self.sock, timeout)

    def answers_until_closed(self, timeout=5.0):
        """Every document until the peer closes or nothing comes in time."""
        out = []
        while True:
            doc = read_opi(self.sock, timeout)
            if doc is None:
                return out
            out.append(doc)

    def close(self):
        self.sock.close()


class LoopbackServer(threading.Thread):
    """A server on 127.0.0.1 (port 0: any free port, then in .port) that
    serves every connection it accepts in a thread of its own (_serve)."""

    def __init__(self, port=0):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stop = False

    def run(self):
        try:
            self.listener.settimeout(0.2)
        except OSError:  # closed before the thread began
            return
        while not self.stop:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def close(self):
        self.stop = True
        self.listener.close()


def small_buffers(listener, rcvbuf=None, maxseg=None):
    """Makes the connections a listener accepts slow to take data: a small
    receive buffer, and a small segment size, which keeps the connecting
    side's send buffer small too. Set before any connection comes."""
    if rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if maxseg:
        listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, maxseg)


class DeviceChannel(LoopbackServer):
    """The POS's device port: accepts Zanther's connections and answers each
    DeviceRequest by the script: "answer" (Success), "never" (no answer),
    "late" (answer after `delay` seconds), "stray" (first the documents of
    `STRAYS`, which are no DeviceResponse, then the answer), "fail" (answer
    Failure), "close" (close the connection without answering), "hold" (the
    answer goes out just before the answer to the next request). `plan`, a
    list of such scripts, takes the place of `script` for the first requests,
    one each. Menu requests are answered with the item index `menu_choice`.
    `out_target`, when set, is the OutDeviceTarget every Output answer names
    (a POS that answers a print for "PrinterReceipt" as "Printer").
    The first `deaf` connections are never read: each stays open, unread,
    until the server closes (`deaf_seen` counts them).
    Two more scripts: "hold_over" (like "hold", but the answer waits on the
    channel, not on its connection: it goes out just before the answer to
    the next request on whatever connection that comes, as a POS answers
    late after the device connection was closed and opened anew) and
    "foreign" (first an answer naming another request, RequestID
    `FOREIGN_REQUEST_ID` from WorkstationID `FOREIGN_WORKSTATION`, with the
    menu item `foreign_choice` or, for an Output, Failure; then the
    answer). And two that break documents: "foreign_broken" (like
    "foreign", but the other request's answer breaks off after its last
    element, its end tag never written) and "hold_broken" (like "hold", but
    what goes out before the next answer is this answer broken off so).
    `conns` holds every connection served, in order, so that a test can put
    bytes of its own on one (half a document, as a POS on a slow network
    sends it)."""

    # What a faulty POS may put on the device channel: no XML, a document of
    # the main connection, an unknown root, a request.
    STRAYS = [
        "this is not XML at all",
        '<?xml version="1.0"?><CardServiceResponse RequestType="CardPayment" RequestID="1" '
        'OverallResult="Success"/>',
        '<?xml version="1.0"?><Unknown RequestType="CardPayment" RequestID="1"/>',
        '<?xml version="1.0"?><CardServiceRequest RequestType="CardPayment" RequestID="77" '
        'WorkstationID="1"><TotalAmount Currency="CZK">99.00</TotalAmount></CardServiceRequest>',
    ]

    FOREIGN_REQUEST_ID = "999"
    FOREIGN_WORKSTATION = "OTHERPOS"

    def __init__(self, port=0, script="answer", delay=0.0, menu_choice="1", plan=(), out_target=None,
                 deaf=0, foreign_choice="0"):
        super().__init__(port)
        self.script, self.delay, self.menu_choice = script, delay, menu_choice
        self.out_target = out_target
        self.plan = list(plan)
        self.requests = []
        self.deaf, self.deaf_seen = deaf, 0
        self.foreign_choice = foreign_choice
        self.held_over = []  # answers of "hold_over", for the next request on any connection
        self.conns = []

    def _serve(self, conn):
        self.conns.append(conn)
        if self.deaf_seen < self.deaf:
            self.deaf_seen += 1
            while not self.stop:
                time.sleep(0.1)
            conn.close()
            return
        held = []
        while not self.stop:
            doc = read_opi(conn, 1.0)
            if doc is None:
                try:
                    conn.settimeout(0.0)
                    if conn.recv(1, socket.MSG_PEEK) == b"":
                        return
                except BlockingIOError:
                    continue
                except OSError:
                    return
                continue
            self.requests.append(doc)
            script = self.plan.pop(0) if self.plan else self.script
            if script == "close":
                conn.close()
                return
            if script == "never":
                continue
            if script in ("hold", "hold_broken"):
                answer = self.response_to(doc)
                held.append(broken(answer) if script == "hold_broken" else answer)
                continue
            if script == "hold_over":
                self.held_over.append(self.response_to(doc))
                continue
            if script == "late":
                time.sleep(self.delay)
            try:
                for answer in held:
                    conn.sendall(opi_frame(answer))
                held = []
                while self.held_over:
                    conn.sendall(opi_frame(self.held_over.pop(0)))
                if script in ("foreign", "foreign_broken"):
                    foreign = self.foreign_response_to(doc)
                    conn.sendall(opi_frame(broken(foreign) if script == "foreign_broken" else foreign))
                if script == "stray":
                    for stray in self.STRAYS:
                        conn.sendall(opi_frame(stray))
                conn.sendall(opi_frame(self.response_to(doc, "Failure" if script == "fail" else "Success")))
            except OSError:
                return

    def response_to(self, doc, result="Success"):
        rt = attr(doc, "RequestType") or "Output"
        seq = attr(doc, "SequenceID")
        seq_attr = ' SequenceID="%s"' % seq if seq else ""
        head = ('<?xml version="1.0" encoding="UTF-8"?><DeviceResponse RequestType="%s" '
                'WorkstationID="1" RequestID="%s"%s OverallResult="%s">'
                % (rt, attr(doc, "RequestID") or "1", seq_attr, result))
        if rt == "Input" or "InDeviceTarget" in doc:
            return head + ('<Input InDeviceTarget="CashierKeyboard" InResult="%s">'
                           '<InNumber>%s</InNumber></Input></DeviceResponse>' % (result, self.menu_choice))
        target = self.out_target or attr(doc, "OutDeviceTarget") or "CashierDisplay"
        return head + '<Output OutDeviceTarget="%s" OutResult="%s"/></DeviceResponse>' % (target, result)

    def foreign_response_to(self, doc):
        """An answer to `doc` as another request's: the root names the
        foreign RequestID and WorkstationID (and no SequenceID), and it
        carries the foreign menu choice, or Failure for an Output."""
        rt = attr(doc, "RequestType") or "Output"
        head = ('<?xml version="1.0" encoding="UTF-8"?><DeviceResponse RequestType="%s" '
                'WorkstationID="%s" RequestID="%s" OverallResult="%s">'
                % (rt, self.FOREIGN_WORKSTATION, self.FOREIGN_REQUEST_ID,
                   "Success" if rt == "Input" or "InDeviceTarget" in doc else "Failure"))
        if rt == "Input" or "InDeviceTarget" in doc:
            return head + ('<Input InDeviceTarget="CashierKeyboard" InResult="Success">'
                           '<InNumber>%s</InNumber></Input></DeviceResponse>' % self.foreign_choice)
        target = self.out_target or attr(doc, "OutDeviceTarget") or "CashierDisplay"
        return head + '<Output OutDeviceTarget="%s" OutResult="Failure"/></DeviceResponse>' % target

def broken(document):
    """A DeviceResponse broken off after its last element: its end tag
    is never written, and an unfinished tag follows."""
    return document[:document.rindex("</DeviceResponse>")] + "<broken"


# --------------------------------------------------------------- gateway ----

class Gateway(LoopbackServer):
    """A payment gateway: ACKs every frame, answers SRV_REQ with SRV_RES.
    script "drop" closes the connection at the first SRV_REQ; "block" sends a
    DATABLOCK after it ACKed the CONNECT; "echo" answers each SRV_REQ with a
    SRV_RES that carries the request's whole data back; "stall" ACKs the
    CONNECT and then reads nothing until `resume` is set, and from then on
    keeps every byte that comes in `raw` until the connection closes
    (`closed`) or 3 s pass quietly; "pieces" answers each SRV_REQ with a
    SRV_RES of `answer_size` data bytes sent `piece` bytes at a time (each
    piece its own TLS record under TLS), `pause` seconds apart. `rcvbuf` and
    `maxseg` make its connections slow to take data (small_buffers)."""

    def __init__(self, port=0, certfile=None, keyfile=None, script="answer", rcvbuf=None, maxseg=None,
                 answer_size=1000, piece=64, pause=0.0):
        super().__init__(port)
        small_buffers(self.listener, rcvbuf, maxseg)
        self.resume = threading.Event()
        self.raw = b""
        self.closed = False
        self.answer_size, self.piece, self.pause = answer_size, piece, pause
        self.ctx = None
        if certfile:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # Zanther offers only the plain-RSA AES-SHA suites: a gateway it
            # talks to must accept them (this library's default refuses them).
            # The legacy program speaks only TLS 1.0.
            self.ctx.set_ciphers("DEFAULT:AES256-SHA:AES128-SHA:@SECLEVEL=0")
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1
            self.ctx.load_cert_chain(certfile, keyfile)
        self.script = script
        self.frames = []

    def _serve(self, conn):
        try:
            if self.ctx is not None:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            link = Link(sock=conn)
            while not self.stop:
                got = link.recv(1.0)
                if got is None:
                    continue
                self.frames.append(got)
                if got[0] == SRV_REQ:
                    if self.script == "drop":
                        conn.close()
                        return
                    if self.script == "pieces":
                        self._answer_in_pieces(conn)
                        continue
                    link.send(SRV_RES, got[1] if self.script == "echo" else b"\x1bGOK" + got[1][:16])
                elif got[0] not in (ACK, NAK):
                    link.send(ACK)
                    if got[0] == CONNECT and self.script == "block":
                        link.send(DATABLOCK, b"\x1bBblock")
                    if got[0] == CONNECT and self.script == "stall":
                        self._stall(conn, bytes(link.reader.buf))
                        return
        except (EOFError, OSError, ssl.SSLError):
            pass

    def _answer_in_pieces(self, conn):
        data = bytes((0x20 + i % 90) for i in range(self.answer_size))
        raw = frame(SRV_RES, data)
        for at in range(0, len(raw), self.piece):
            conn.sendall(raw[at: at + self.piece])
            time.sleep(self.pause)

    def _stall(self, conn, held):
        self.resume.wait(120)
        got = bytearray(held)
        conn.settimeout(3.0)
        while True:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            got += data
        self.raw = bytes(got)

# ------------------------------------------------------------------ main ----

def _print(*args):
    print(*args, flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("terminal", help="a scripted payment terminal")
    where = t.add_mutually_exclusive_group(required=True)
    where.add_argument("--lan", metavar="HOST:PORT", help="connect to Zanther's terminal listener")
    where.add_argument("--serial", metavar="PATH", help="a serial line (a socat pseudo-terminal)")
    where.add_argument("--listen", metavar="PORT", type=int, help="CLIENT terminal: wait for Zanther")
    t.add_argument("--behaviour", default="answer",
                   choices=["answer", "nak", "silent", "garbage", "hangup", "hangup_mid", "repeat"])
    t.add_argument("--rc", type=int, default=0, help="result code of the answers (0 approved)")
    t.add_argument("--display", action="append", default=[], help="display text sent before the result")
    t.add_argument("--split", action="store_true", help="write frames one byte at a time")
    t.add_argument("--count", type=int, default=0, help="transactions to serve (0: no end)")
    pos = sub.add_parser("pos", help="send one request from a POS and print the answer")
    pos.add_argument("--host", default="127.0.0.1")
    pos.add_argument("--port", type=int, default=11143)
    pos.add_argument("--device-port", type=int, default=0,
                     help="also play the device channel on this port (0: not)")
    pos.add_argument("--type", default="CardPayment")
    pos.add_argument("amount", nargs="?", default="12.50")
    g = sub.add_parser("gateway", help="a payment gateway")
    g.add_argument("--port", type=int, default=11142)
    g.add_argument("--cert")
    g.add_argument("--key")
    a = p.parse_args(argv)

    if a.cmd == "terminal":
        events = [("L", text) for text in a.display]
        served = 0
        while a.count == 0 or served < a.count:
            try:
                if a.lan:
                    host, port = a.lan.rsplit(":", 1)
                    term = lan_terminal(host, int(port), behaviour=a.behaviour, rc=a.rc,
                                        events=events, log=_print, split=a.split)
                elif a.serial:
                    term = serial_terminal(a.serial, behaviour=a.behaviour, rc=a.rc, events=events,
                                           log=_print, split=a.split)
                else:
                    ls = socket.socket()
                    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    ls.bind(("127.0.0.1", a.listen))
                    ls.listen(1)
                    conn, _ = ls.accept()
                    ls.close()
                    term = Terminal(Link(sock=conn, split=a.split), behaviour=a.behaviour, rc=a.rc,
                                    events=events, log=_print)
                while a.count == 0 or served < a.count:
                    if term.serve_one(timeout=3600) is not None:
                        served += 1
            except (EOFError, ConnectionError, OSError) as e:
                _print("terminal: %s; connecting again" % e)
                time.sleep(1)
        return 0
    if a.cmd == "pos":
        dev = None
        if a.device_port:
            dev = DeviceChannel(a.device_port)
            dev.start()
        req = service_request(a.type) if a.type in ("GetLastTransaction", "Administration", "Login",
                                                    "Logoff") else card_request(a.type, a.amount)
        pos_ = Pos(a.host, a.port)
        pos_.send(req)
        ans = pos_.answer(timeout=120)
        if ans is None:
            _print("no answer")
            return 1
        _print("OverallResult=%s ResponseCode=%s" % (attr(ans, "OverallResult"), attr(ans, "ResponseCode")
                                                     or ""))
        return 0 if attr(ans, "OverallResult") == "Success" else 2
    if a.cmd == "gateway":
        gw = Gateway(a.port, a.cert, a.key)
        gw.start()
        _print("gateway on port %d" % gw.port)
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            gw.close()
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
