#!/usr/bin/env python3
"""The lab's game server page: answers every GET with the address the request
came from, as a small page at "/" and as plain text at "/whoami".

    labgame.py ADDRESS PORT
"""
import html
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        peer = self.client_address[0]
        if self.path == "/whoami":
            body = (peer + "\n").encode()
            kind = "text/plain; charset=utf-8"
        else:
            body = ("<!doctype html><title>dizizadoruz lab game server</title>"
                    "<h1>Game server</h1><p>You came from <b>%s</b>.</p>\n"
                    % html.escape(peer)).encode()
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stdout.write("game server: %s %s\n" % (self.client_address[0], fmt % args))
        sys.stdout.flush()


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.stderr.write("usage: labgame.py ADDRESS PORT\n")
        return 2
    server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
