# A webhook receiver of the probe's tests, written apart from the runtime's code: it answers
# each signed preview over HTTPS with the reply signed by Python's own HMAC.
#   webhook_receiver.py SECRET ENDPOINT CONNECTION CERT KEY ADDRESS
# Prints "ready" once it listens on ADDRESS:443.
import base64
import hashlib
import hmac
import http.server
import json
import ssl
import sys

secret, endpoint, connection, cert, key, address = sys.argv[1:7]


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        challenge = json.loads(body)["challenge"]
        event = self.headers["x-vok-event"]
        text = "\n".join(["vok-webhook-preview-response-v1", endpoint, connection, event,
                          challenge]) + "\n"
        tag = hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()
        reply = json.dumps({"endpoint": endpoint, "connection": connection,
                            "challenge": challenge,
                            "signature": base64.urlsafe_b64encode(tag).rstrip(b"=").decode()})
        out = reply.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer((address, 443), Receiver)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
