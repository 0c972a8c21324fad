# List sources on 127.0.0.1 in a process of their own, as outside sites are: they never wait for
# the browser, and an endless page writes as fast as the socket takes it.
#
# Prints "ready PORT", then reads one JSON command per line on standard input and answers each
# with one JSON line:
#   {"cmd": "page", "target": T, "body": BASE64, "delayMs": N, "gzip": bool}   a whole page
#       (kept alive, with a length; sent gzip-compressed with "gzip"; its head held back N ms)
#   {"cmd": "endless", "target": T}      rows without end (also every target never set)
#   {"cmd": "stalled", "target": T}      a head and the start of a table, then nothing
#   {"cmd": "silent", "target": T}       no answer at all
#   {"cmd": "redirect", "target": T, "location": L}
#   {"cmd": "bomb", "target": T, "bytes": N}   a gzip body that inflates to N bytes of rows
#   {"cmd": "clear"}                     every target back to endless
#   {"cmd": "stats"}   {"streamed": bytes sent on endless pages, "requests": {T: n},
#                       "acceptEncoding": {T: last value asked}}
import base64, gzip, http.server, json, socketserver, sys, threading, time, zlib

lock = threading.Lock()
routes = {}
requests = {}
accept_encoding = {}
streamed = [0]
bombs = {}

def rows_chunk(start, count):
    out = []
    for i in range(start, start + count):
        out.append("<tr class=Even><td>10.%d.%d.%d</td><td>80</td></tr>" % ((i >> 16) & 255, (i >> 8) & 255, i & 255))
    return "".join(out).encode()

ENDLESS_CHUNK = rows_chunk(0, 30000)  # about 1 MiB

def bomb_body(size):
    with lock:
        if size in bombs:
            return bombs[size]
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [compressor.compress(b"<html><body><table>")]
    block = ENDLESS_CHUNK
    left = size
    while left > 0:
        piece = block[:left]
        parts.append(compressor.compress(piece))
        left -= len(piece)
    parts.append(compressor.flush())
    body = b"".join(parts)
    with lock:
        bombs[size] = body
    return body

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        target = self.path
        with lock:
            requests[target] = requests.get(target, 0) + 1
            accept_encoding[target] = self.headers.get("Accept-Encoding", "")
            route = routes.get(target, {"cmd": "endless"})
        kind = route["cmd"]
        try:
            if kind == "page":
                body = route["body"]
                if route.get("delayMs"):
                    time.sleep(route["delayMs"] / 1000.0)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                if route.get("gzip"):
                    body = gzip.compress(body)
                    self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "redirect":
                self.send_response(302)
                self.send_header("Location", route["location"])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif kind == "bomb":
                body = bomb_body(route["bytes"])
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "silent":
                while True:
                    time.sleep(3600)
            else:
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"<html><body><table>")
                self.wfile.flush()
                if kind == "stalled":
                    while True:
                        time.sleep(3600)
                while True:
                    self.wfile.write(ENDLESS_CHUNK)
                    with lock:
                        streamed[0] += len(ENDLESS_CHUNK)
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A browser that ends a connection mid-answer is no fault of the peer's.
        pass

server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready %d" % server.server_address[1], flush=True)

for line in sys.stdin:
    command = json.loads(line)
    answer = {"ok": True}
    with lock:
        kind = command["cmd"]
        if kind == "page":
            command["body"] = base64.b64decode(command["body"])
            routes[command["target"]] = command
        elif kind in ("endless", "stalled", "silent", "redirect", "bomb"):
            routes[command["target"]] = command
        elif kind == "clear":
            routes.clear()
        elif kind == "stats":
            answer = {"streamed": streamed[0], "requests": dict(requests), "acceptEncoding": dict(accept_encoding)}
    if command["cmd"] == "bomb":
        bomb_body(command["bytes"])
    print(json.dumps(answer), flush=True)
