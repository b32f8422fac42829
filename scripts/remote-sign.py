#!/usr/bin/env python3
"""Signs one request to Quillary's web remote, for curl and other tools.

The remote never takes its pairing token over the network; a request proves it with a signature
(HMAC-SHA256 keyed by the token) that is good once and for about a minute. This prints what to
send, signed by the host's own clock (asked at /time):

  header form (any request; the body must be the one given here):
    curl -H "Authorization: $(scripts/remote-sign.py GET http://HOST:41110/state)" http://HOST:41110/state
    curl -H "Authorization: $(scripts/remote-sign.py POST http://HOST:41110/cmd '{"op":"startstop"}')" \\
         -H 'Content-Type: application/json' -d '{"op":"startstop"}' http://HOST:41110/cmd
  URL form (--url, a GET only: the event stream, an image, a download):
    curl -N "$(scripts/remote-sign.py --url http://HOST:41110/events)"

The token is read from the environment variable QUILLARY_REMOTE_TOKEN (the part after "#t=" in the
"Phone remote:" link), never from the command line, where other users could see it.
"""
import hashlib
import hmac
import json
import os
import re
import secrets
import sys
import urllib.parse
import urllib.request

SCHEME = "QSIG1"


def host_clock_ms(base):
    with urllib.request.urlopen(base + "/time", timeout=10) as answer:
        return int(json.load(answer)["now"])


def sign(token, method, target, body, page, count, time_ms):
    digest = hashlib.sha256(body.encode("utf-8")).hexdigest()
    message = "\n".join([SCHEME, method, target, digest, page, str(count), str(time_ms)])
    mac = hmac.new(token.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()
    return digest, mac


def main(argv):
    url_form = len(argv) > 1 and argv[1] == "--url"
    args = argv[2:] if url_form else argv[1:]
    if url_form:
        args = ["GET"] + args
    if len(args) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    method, url = args[0].upper(), args[1]
    body = args[2] if len(args) == 3 else ""
    token = os.environ.get("QUILLARY_REMOTE_TOKEN", "")
    if not token:
        sys.stderr.write("remote-sign: set QUILLARY_REMOTE_TOKEN to the token after \"#t=\" in the Phone remote link\n")
        return 2
    if not re.fullmatch(r"[0-9a-fA-F]{32,128}", token):
        sys.stderr.write("remote-sign: QUILLARY_REMOTE_TOKEN is not a token: a token is 32 to 128 hex digits (0-9, a-f), "
                         "as after \"#t=\" in the Phone remote link\n")
        return 2
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or not parts.netloc:
        sys.stderr.write("remote-sign: give the remote's address as http://HOST:PORT/PATH\n")
        return 2
    base = "http://" + parts.netloc
    target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    page = "cli" + secrets.token_hex(8)
    time_ms = host_clock_ms(base)
    digest, mac = sign(token, method, target, body, page, 1, time_ms)
    if url_form:
        mark = "&" if "?" in target else "?"
        print(f"{base}{target}{mark}sig={page}.1.{time_ms}.{mac}")
    else:
        print(f"{SCHEME} page={page},n=1,ts={time_ms},body={digest},sig={mac}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
