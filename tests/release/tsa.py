#!/usr/bin/python3
"""A local RFC 3161 time-stamping authority for the signing tests.

    tsa.py CONFIG LIFETIME-SECONDS

Answers each POST on 127.0.0.1 with `openssl ts -reply` under CONFIG (an
`openssl ts` configuration: the authority's signer, key, chain, serial file)
as application/timestamp-reply. Once its socket is bound it prints one line,
"PORT PID", and closes its standard output: whoever started it reads that
line to know that it is ready, and where. It serves one request at a time,
so the serial file sees one writer, and it ends by itself after
LIFETIME-SECONDS, should the fixture that started it never stop it.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

QUERY_LIMIT = 64 * 1024


class Authority(http.server.BaseHTTPRequestHandler):
    config = None

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 < length <= QUERY_LIMIT:
            self.send_error(400, "a time-stamp query of 1 to %d bytes" % QUERY_LIMIT)
            return
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as out:
                out.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", self.config, "-queryfile", query_file, "-out", reply_file],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                timeout=30,
            )
            if done.returncode != 0:
                self.log_message("openssl ts -reply failed: %s", done.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_file, "rb") as reply:
                body = reply.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    config, lifetime = sys.argv[1], float(sys.argv[2])
    Authority.config = os.path.abspath(config)
    server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(server.server_address[1], os.getpid(), flush=True)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    server.serve_forever()


if __name__ == "__main__":
    main()
