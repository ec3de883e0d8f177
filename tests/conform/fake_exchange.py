#!/usr/bin/env python3
"""A telephone exchange written from docs/protocol.md alone, for testing the
conformance kit: it shares no code and no reading with the kit's judge.

It listens on TCP, answers every hotel message (sections 3 and 5.8), and
sends a stream of distinct events (section 6), keeping each one until the
hotel acknowledges it positively (sections 3.2 and 8.3): at most 256 out at
once, sent again with its number after 30 s (--ack-timeout) without an
answer on the same connection, never again after a refusal, and again at
once, oldest first, on the next connection after answering the hotel's
keep-alive. Its numbers run 0 to 16380 and wrap, on across connections.
A new connection replaces an old one not heard from for longer than the
keep-alive period (section 1.1); otherwise it is refused.

--variant NAME makes it break or bend exactly one statement (VARIANTS).
"""
import argparse
import re
import select
import socket
import sys
import time

KEEP_ALIVE_PERIOD = 140.0  # the hotel's keep-alive after 121 s of silence, and a margin
WINDOW = 256
LAST_NUMBER = 16380

# name: what the variant does to the faithful exchange.
VARIANTS = {
    "faithful": "keeps every statement",
    "header-any": "header bytes FF 41 (any byte but STX and ETX)",
    "two-in-frame": "two events in one frame",
    "resend-new": "events sent again after a reconnect take new numbers",
    "comma": "prices with a decimal comma",
    "wrap": "its numbers start at 16370 and wrap at 16380",
    "equal-fields": "three alarmSet of 104 at 05:30, new numbers each, again and again",
    "no-type": "no Type attribute anywhere",
    "header-stx": "header bytes 02 02",
    "no-header": "frames without their two header bytes",
    "outside": "a CR LF after every frame",
    "broken-off": "one message broken off by the next one's start",
    "close-link": "closes the connection after its sixth event",
    "unquoted": "a value without quotes",
    "raw-lt": "a raw < in a value",
    "upper-names": "names in capitals",
    "type-string": "price typed String",
    "bad-reference": "a reference with a capital X",
    "utf8": "texts in UTF-8",
    "zeros": "sequence numbers with leading zeros",
    "gap": "every fifth new event skips a number",
    "backward": "its numbers jump back by seven after the twelfth event",
    "reuse": "one number for two different events on one connection",
    "restart": "numbers from 1 again on every connection",
    "range": "numbers from 16378 on, past 16380",
    "other-number": "answers the hotel with another number",
    "no-errormsg": "answers without ErrorMsg",
    "no-window": "300 more events whenever three are unanswered",
    "early-resend": "sends an unanswered event again after 0.3 s",
    "resend-refused": "sends a refused event again on the same connection",
    "no-resend": "never sends an event again",
    "refuse-commands": "refuses every hotel message",
    "accept-no-time": "accepts the wake-up call without a time",
    "unknown-word": "every seventh event has the word wakeUpDone",
    "no-exten": "a callInfo without exten",
    "empty-exten": "a callInfo with an empty exten",
    "thousands": "a price with a thousands separator",
    "exponent": "a price with an exponent",
    "bad-date": "a callDate of 30 February",
    "date-only": "a callDate without its time",
    "long-exten": "an extension of nine digits",
    "no-answers": "never answers the hotel",
    "wrong-after-wrap": "answers with the right numbers except after the hotel's numbers wrap",
    "silent": "accepts the connection and sends nothing",
}


def now():
    return time.monotonic()


def attribute(text, name):
    found = re.search(name + r'="([^"]*)"', text)
    return found.group(1) if found else None


def field(text, name):
    found = re.search(r'<Data Field="' + name + r'" Value="([^"]*)"', text)
    return found.group(1) if found else None


class Event:
    def __init__(self, word, fields, number):
        self.word = word
        self.fields = fields  # [(name, value, type)]
        self.number = number
        self.sent_at = None
        self.connection = None


class Exchange:
    def __init__(self, variant, ack_timeout, pace):
        self.variant = variant
        self.ack_timeout = ack_timeout
        self.pace = pace
        self.listener = None
        self.link = None
        self.connection = 0
        self.heard_at = 0
        self.rx = b""
        self.hotel_spoke = False  # the hotel's first message on this connection
        self.waiting = []  # events not yet acknowledged positively
        self.next_number = {"wrap": 16370, "range": 16378}.get(variant, 0)
        self.count = 0  # events originated
        self.next_event_at = 0
        self.hotel_wrapped = False
        self.last_hotel_number = -1

    # ------------------------------------------------------------ wire

    def frame(self, texts):
        header = {"header-any": b"\xffA", "header-stx": b"\x02\x02", "no-header": b""}.get(self.variant, b"00")
        tail = b"\r\n" if self.variant == "outside" else b""
        payload = b"".join(t.encode("utf-8" if self.variant == "utf8" else "cp1250") for t in texts)
        return b"\x02" + header + payload + b"\x03" + tail

    def write(self, data):
        if self.link is None:
            return
        try:
            self.link.sendall(data)
        except OSError:
            self.close()

    def message(self, word, number, fields):
        names = ("MSG", "COMMAND", "SEQUENCE", "DATA", "FIELD", "VALUE", "TYPE") if self.variant == "upper-names" else (
            "Msg", "Command", "Sequence", "Data", "Field", "Value", "Type")
        shown = "%05d" % number if self.variant == "zeros" else str(number)
        out = '<%s %s="%s" %s="%s">' % (names[0], names[1], word, names[2], shown)
        for name, value, kind in fields:
            if self.variant == "no-type":
                out += '<%s %s="%s" %s="%s"/>' % (names[3], names[4], name, names[5], value)
            elif self.variant == "unquoted" and name == "billsec":
                out += '<%s %s="%s" %s=%s %s="%s"/>' % (names[3], names[4], name, names[5], value, names[6], kind)
            else:
                out += '<%s %s="%s" %s="%s" %s="%s"/>' % (names[3], names[4], name, names[5], value, names[6], kind)
        return out + "</%s>" % names[0]

    # ------------------------------------------------------------ the hotel's messages

    def answer(self, text):
        word = attribute(text, "Command") or ""
        number = int(attribute(text, "Sequence") or "0")
        if word == "*Acknowledgement*":
            self.acknowledged(number, (field(text, "Success") or "").upper() == "TRUE")
            return
        if self.variant == "silent":
            return
        if self.variant == "no-answers":
            if not self.hotel_spoke:  # it still sends its events
                self.hotel_spoke = True
                self.send_again_after_reconnect()
            return
        if self.last_hotel_number == LAST_NUMBER and number == 0:
            self.hotel_wrapped = True
        self.last_hotel_number = number
        refuse = word == "setAlarm" and field(text, "timestamp") == ""
        if self.variant == "accept-no-time":
            refuse = False
        if self.variant == "refuse-commands":
            refuse = True
        fields = [("Success", "FALSE" if refuse else "TRUE", "Boolean"),
                  ("ErrorCode", "1" if refuse else "0", "Numerical")]
        if self.variant != "no-errormsg":
            fields.append(("ErrorMsg", "no wake-up time" if refuse else "OK", "String"))
        shown = number
        if self.variant == "other-number" or (self.variant == "wrong-after-wrap" and self.hotel_wrapped):
            shown = number + 1
        self.write(self.frame([self.message("*Acknowledgement*", shown, fields)]))
        if not self.hotel_spoke:
            self.hotel_spoke = True
            self.send_again_after_reconnect()

    def acknowledged(self, number, positive):
        for event in self.waiting:
            if event.number == number and event.connection == self.connection:
                if positive or self.variant != "resend-refused":
                    self.waiting.remove(event)
                else:
                    event.refused = True
                return

    # ------------------------------------------------------------ events

    def take_number(self):
        number = self.next_number
        self.next_number = 0 if number >= LAST_NUMBER and self.variant != "range" else number + 1
        if self.variant == "gap" and self.count % 5 == 4:
            self.next_number += 1
        if self.variant == "backward" and self.count == 11:
            self.next_number = max(0, self.next_number - 8)
        return number

    def new_event(self):
        i = self.count
        room = str(100 + i % 90)
        price = "%d.%02d" % (1 + i % 7, i % 100)
        date = "2026-12-23 %02d:%02d:%02d" % (8 + i // 3600 % 12, i // 60 % 60, i % 60)
        kinds = [
            ("callInfo", [("exten", room, "String"), ("dst", "0981%06d" % i, "String"), ("callDate", date, "String"),
                          ("billsec", str(10 + i), "Numerical"), ("price", price, "Numerical")]),
            ("roomStatus", [("exten", room, "String"), ("statusCode", "\u010dist %d" % i, "String")]),
            ("alarmSet", [("exten", room, "String"), ("timestamp", "2026-12-24 %02d:%02d:00" % (5 + i % 4, i % 60),
                                                        "String")]),
            ("alarmStatus", [("exten", room, "String"), ("status", "\u0110uri\u0107 %d" % i, "String")]),
            ("doNotDisturb", [("exten", room, "String"), ("flag", "TRUE" if i % 2 else "FALSE", "Boolean")]),
            ("alarmUnset", [("exten", room, "String")]),
            ("callInfo", [("exten", room, "String"), ("dst", "0915%06d" % i, "String"), ("callDate", date, "String"),
                          ("billsec", str(5 + i), "Numerical"), ("price", price, "Numerical")]),
        ]
        word, fields = kinds[i % len(kinds)]
        calls = i % len(kinds) in (0, 6)
        if self.variant == "equal-fields" and i % 10 in (3, 4, 5):
            word, fields = "alarmSet", [("exten", "104", "String"), ("timestamp", "2026-12-24 05:30:00", "String")]
        elif self.variant == "unknown-word" and i % 7 == 3:
            word = "wakeUpDone"
        elif calls:
            changes = {
                "comma": ("price", price.replace(".", ",")),
                "thousands": ("price", "1,234.56"),
                "exponent": ("price", "1.5e2"),
                "bad-date": ("callDate", "2026-02-30 10:00:00"),
                "date-only": ("callDate", "2026-12-23"),
                "empty-exten": ("exten", ""),
                "long-exten": ("exten", "123456789"),
                "bad-reference": ("dst", "&#X30;981"),
                "raw-lt": ("dst", "0981<2"),
            }
            if self.variant in changes and i % 7 == 0:
                name, value = changes[self.variant]
                fields = [(n, value if n == name else v, t) for n, v, t in fields]
            if self.variant == "no-exten" and i % 7 == 0:
                fields = fields[1:]
            if self.variant == "type-string" and i % 7 == 0:
                fields = [(n, v, "String" if n == "price" else t) for n, v, t in fields]
        self.count += 1
        return Event(word, fields, self.take_number())

    def send(self, events):
        texts = [self.message(e.word, e.number, e.fields) for e in events]
        for e in events:
            e.sent_at = now()
            e.connection = self.connection
        if self.variant == "two-in-frame" or len(texts) == 1:
            self.write(self.frame(texts))
        else:
            self.write(b"".join(self.frame([t]) for t in texts))  # in one write: the second before any answer

    def originate(self):
        out = sum(1 for e in self.waiting if e.connection == self.connection)
        if self.variant == "no-window" and out >= 3 and self.count < 2000:
            burst = [self.new_event() for _ in range(300)]
            self.waiting.extend(burst)
            self.send(burst)
            return
        if out >= WINDOW:
            return
        count = 2 if self.variant in ("two-in-frame", "reuse") else 1
        events = [self.new_event() for _ in range(count)]
        if self.variant == "reuse" and self.count % 14 == 0:
            events[1].number = events[0].number
            self.next_number -= 1
        if self.variant == "broken-off" and self.count == 6:
            # The start of the event's message, broken off by the whole one.
            self.write(self.frame([self.message(events[0].word, events[0].number, events[0].fields)[:30]]))
        self.waiting.extend(events)
        self.send(events)
        if self.variant == "close-link" and self.count == 6:
            self.close()

    def send_again_after_reconnect(self):
        if self.variant == "no-resend":
            self.waiting = [e for e in self.waiting if e.connection == self.connection]
            return
        again = [e for e in self.waiting if e.connection != self.connection]
        for e in again:
            if self.variant == "resend-new":
                e.number = self.take_number()
            self.send([e])

    def resend_overdue(self):
        limit = 0.3 if self.variant == "early-resend" else self.ack_timeout
        for e in self.waiting:
            if e.connection != self.connection or e.sent_at is None:
                continue
            if getattr(e, "refused", False) and self.variant == "resend-refused":
                if now() - e.sent_at >= 0.5:
                    e.refused = False
                    self.send([e])
                continue
            if now() - e.sent_at >= limit:
                if self.variant == "no-resend":
                    continue
                self.send([e])

    # ------------------------------------------------------------ connections

    def close(self):
        if self.link is not None:
            self.link.close()
        self.link = None
        self.rx = b""

    def accept(self):
        sock, _ = self.listener.accept()
        if self.link is not None and select.select([self.link], [], [], 0)[0]:
            self.read()  # the old connection may have ended meanwhile
        if self.link is not None and now() - self.heard_at <= KEEP_ALIVE_PERIOD:
            sock.close()
            return
        self.close()
        self.link = sock
        self.connection += 1
        self.heard_at = now()
        self.hotel_spoke = False
        self.hotel_wrapped = False
        self.last_hotel_number = -1
        if self.variant == "restart":
            self.next_number = 1

    def read(self):
        try:
            data = self.link.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.close()
            return
        self.heard_at = now()
        self.rx += data
        while b"\n" in self.rx:
            line, self.rx = self.rx.split(b"\n", 1)
            self.answer(line.decode("cp1250"))

    def run(self, port_file):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        with open(port_file, "w") as f:
            f.write("%d\n" % self.listener.getsockname()[1])
        while True:
            wait = max(0.0, self.next_event_at - now())
            ready, _, _ = select.select([self.listener] + ([self.link] if self.link else []), [], [], min(wait, 0.05))
            if self.link is not None and self.link in ready:
                self.read()
            if self.listener in ready:
                self.accept()
            if self.link is None or not self.hotel_spoke or self.variant == "silent":
                continue
            self.resend_overdue()
            if now() >= self.next_event_at:
                self.next_event_at = now() + self.pace
                self.originate()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--variant", default="faithful", choices=sorted(VARIANTS))
    parser.add_argument("--ack-timeout", type=float, default=30.0)
    parser.add_argument("--pace", type=float, default=0.15, help="seconds between new events")
    args = parser.parse_args()
    try:
        Exchange(args.variant, args.ack_timeout, args.pace).run(args.port_file)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
