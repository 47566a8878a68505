# A release server on loopback for the updater's tests: serves the files of a folder over TLS; the path
# "/truncated" promises more bytes than it sends; "/held" sends the first half of release.bin, then waits
# for the file "held.go" to appear in the folder before it sends the rest; "/unsized" sends release.bin
# without a length. Prints its port, then serves until killed.
import http.server, ssl, sys, os, time

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path == '/truncated':
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'part of a release')
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path == '/unsized':
            # No length: the body ends when the connection closes.
            with open(os.path.join(root, 'release.bin'), 'rb') as f:
                body = f.read()
            self.send_response(200)
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        if self.path == '/held':
            with open(os.path.join(root, 'release.bin'), 'rb') as f:
                body = f.read()
            half = len(body) // 2
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body[:half])
            self.wfile.flush()
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(root, 'held.go')) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.wfile.write(body[half:])
            return
        path = os.path.join(root, self.path.lstrip('/'))
        if '..' in self.path or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
