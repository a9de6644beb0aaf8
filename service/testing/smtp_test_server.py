#!/usr/bin/python3
"""A real SMTP server for tgservice's e-mail tests (aiosmtpd).

It requires STARTTLS and, when --user is given, a login over TLS. Every message it accepts is
written whole to OUT/N.eml and, as Python's e-mail library reads it, to OUT/N.json: the envelope,
the decoded header fields, the defects the parser found, the parts and the links of the HTML part.
While OUT/refuse holds an SMTP reply ("451 busy", "550 no such user") every message is answered
with it instead. Prints "port N" once it listens; runs until terminated.
"""

import argparse
import email
import email.policy
import email.utils
import html.parser
import json
import logging
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "a":
            self.links.append(dict(attrs).get("href", ""))


def summary(raw, envelope):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [str(d) for part in message.walk() for d in part.defects]
    headers = []
    for name, value in message.items():
        defects += [str(d) for d in getattr(value, "defects", [])]
        headers.append([name, str(value)])
    raw_headers = raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace")
    try:
        date_ok = email.utils.parsedate_to_datetime(message["Date"]) is not None
    except (TypeError, ValueError):
        date_ok = False
    parts = []
    links = []
    tags = []
    for part in message.iter_parts():
        content = part.get_content()
        parts.append({"type": part.get_content_type(), "charset": part.get_content_charset(),
                      "transferEncoding": part.get("Content-Transfer-Encoding", ""),
                      "content": content})
        if part.get_content_type() == "text/html":
            parser = Links()
            parser.feed(content)
            links = parser.links
            tags = parser.tags
    return {"mailFrom": envelope.mail_from, "rcptTos": envelope.rcpt_tos, "headers": headers,
            "rawHeaders": raw_headers, "subject": str(message["Subject"]),
            "contentType": message.get_content_type(), "defects": defects, "dateOk": date_ok,
            "parts": parts, "links": links, "tags": tags}


class Handler:
    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        try:
            with open(os.path.join(self.out, "refuse")) as f:
                refusal = f.read().strip()
            if refusal:
                return refusal
        except FileNotFoundError:
            pass
        raw = envelope.original_content or envelope.content
        with self.lock:
            existing = [n for n in os.listdir(self.out) if n.endswith(".eml")]
            number = len(existing) + 1
            base = os.path.join(self.out, str(number))
            with open(base + ".eml.tmp", "wb") as f:
                f.write(raw)
            with open(base + ".json.tmp", "w") as f:
                json.dump(summary(raw, envelope), f)
            os.rename(base + ".json.tmp", base + ".json")
            os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    # aiosmtpd warns of its own deprecated attribute on every login.
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    os.makedirs(args.out, exist_ok=True)
    port = args.port
    if port == 0:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and
              auth_data.login.decode() == args.user and
              auth_data.password.decode() == args.password)
        return AuthResult(success=ok)

    options = {}
    if args.user:
        options = {"authenticator": authenticate, "auth_required": True,
                   "auth_require_tls": True}
    controller = Controller(Handler(args.out), hostname="127.0.0.1", port=port,
                            tls_context=context, require_starttls=True, **options)
    controller.start()
    print("port %d" % port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    sys.exit(0)


if __name__ == "__main__":
    main()
