"""An HTTP server on 127.0.0.1 that reads every request body and throws it
away: the local target of the benchmarks' uploads. Its own process, so that
its reading does not share an interpreter with the benchmark's relay.

Usage: python3 bench/upload_sink.py PORT"""

import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def discard(self):
        length = self.headers.get("Content-Length")
        if length is None:
            self.send_error(411)
            return
        left = int(length)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                return
            left -= len(chunk)
        body = f"{length}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_PUT = do_POST = discard

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
