"""A real browser on the browser channel: headless Chromium loads a page from
a local development server, and the page opens the WebSocket to the agent
and writes what happened into itself, which --dump-dom gives back.

The page's server holds the document open until the page reports that it is
done (or a time limit passes), so the dump, taken once the document has
loaded, always holds the whole story."""

import html
import http.server
import os
import re
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import urllib.parse

from harness import agent, checks

agent.enter_private_network()

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
PAGE_WAIT = 20  # seconds a page may take before its document is closed anyway

PAGE = """<!doctype html><html><head><title>agent</title></head><body><pre id="log"></pre><script>
const params = new URLSearchParams(location.search);
const log = (t) => { document.getElementById('log').textContent += t + '\\n'; };
let finished = false;
const finish = () => { if (!finished) { finished = true; fetch('/done'); } };
setTimeout(() => { log('gave up'); finish(); }, 15000);
const ws = new WebSocket(params.get('ws'));
ws.onopen = () => log('open');
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  log('message ' + m.type);
  if (m.type === 'welcome')
    ws.send(JSON.stringify({type: 'hello', protocol_version: 4, token: params.get('token')}));
  if (m.type === 'ready') { log('can_launch ' + m.can_launch); ws.close(); }
};
ws.onerror = () => log('error');
ws.onclose = (e) => { log('close'); finish(); };
</script>
"""


class Pages(http.server.BaseHTTPRequestHandler):
    done = threading.Event()

    def do_GET(self):
        if self.path.startswith("/done"):
            Pages.done.set()
            self.send_response(204)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(PAGE.encode())
        self.wfile.flush()
        Pages.done.wait(PAGE_WAIT)
        self.wfile.write(b"</body></html>")

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_pages(port):
    server = Server(("127.0.0.1", port), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browse(page, ws, token, resolver_rules=None):
    """What the page wrote, one entry per line."""
    Pages.done.clear()
    url = page + "?" + urllib.parse.urlencode({"ws": ws, "token": token})
    with tempfile.TemporaryDirectory(prefix="nimbrel-chromium-") as profile:
        argv = ["timeout", "60", CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}"]
        if resolver_rules:
            argv.append(f"--host-resolver-rules={resolver_rules}")
        result = subprocess.run(argv + ["--dump-dom", url], capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    found = re.search(r'<pre id="log">(.*?)</pre>', result.stdout, re.S)
    assert found, result.stdout
    return html.unescape(found.group(1)).splitlines()


def refused(lines):
    return "open" not in lines and "error" in lines and "close" in lines and "gave up" not in lines


def raw_upgrade(host, origin):
    request = (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    with socket.create_connection(("127.0.0.1", 34333), timeout=10) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if length and len(body) >= int(length.group(1)):
                    return head.decode().split("\r\n")[0], body.decode()
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError(f"no whole answer: {data!r}")
            data += chunk


def main():
    if not os.path.exists(CHROMIUM):
        agent.skip("chromium is not installed (scripts/install-deps installs it)")
    serve_pages(5173)
    serve_pages(5174)
    with agent.Home() as home:
        a = home.start(["--dev-origins", "--no-discovery"])
        token = home.token()

        def a_dev_page_is_welcomed_and_greeted():
            lines = browse("http://localhost:5173/", "ws://127.0.0.1:34333/ws", token)
            assert lines[:4] == ["open", "message welcome", "message ready", "can_launch true"], lines

        def another_dev_port_is_refused():
            lines = browse("http://localhost:5174/", "ws://127.0.0.1:34333/ws", token)
            assert refused(lines), lines

        def a_rebound_name_is_refused():
            lines = browse("http://rebind.test:5173/", "ws://rebind.test:34333/ws", token,
                           resolver_rules="MAP rebind.test 127.0.0.1")
            assert refused(lines), lines
            status, body = raw_upgrade("rebind.test:34333", "http://rebind.test:5173")
            assert status == "HTTP/1.1 403 Forbidden", status
            assert body == "host `rebind.test:34333` is not this agent's loopback address (possible DNS rebinding)", body

        checks.run([a_dev_page_is_welcomed_and_greeted, another_dev_port_is_refused, a_rebound_name_is_refused])
        a.interrupt()

    with agent.Home() as home:
        home.start(["--no-discovery"])

        def without_the_flag_the_dev_page_is_refused():
            lines = browse("http://localhost:5173/", "ws://127.0.0.1:34333/ws", home.token())
            assert refused(lines), lines

        checks.run([without_the_flag_the_dev_page_is_refused])


main()
