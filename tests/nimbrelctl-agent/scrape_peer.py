"""HTTP peers for the metrics scrape tests, on 127.0.0.1 only.

    scrape_peer.py engine      the prometheus_client exposition server with
                               the engine's metric names
    scrape_peer.py raw CASE    a hand-written answer (see ANSWERS), for the
                               shapes an exposition server never sends

Prints the bound port on the first line of standard output, then serves.
Every peer ends by itself after LIFETIME seconds, so a test that dies
leaves nothing running for long.
"""
import signal
import socket
import sys
import time

LIFETIME = 30


def engine():
    from wsgiref.simple_server import make_server

    from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, make_wsgi_app
    from prometheus_client.exposition import ThreadingWSGIServer, _SilentHandler

    registry = CollectorRegistry()
    Counter("nimbrel_requests", "Requests served", registry=registry).inc(7)
    Gauge("nimbrel_requests_active", "Requests in flight", registry=registry).set(2)
    verify = Counter("nimbrel_spec_decode_verify", "Draft tokens verified", ["outcome"], registry=registry)
    verify.labels(outcome="accept").inc(30)
    verify.labels(outcome="reject").inc(10)
    Gauge("nimbrel_prefix_cache_hit_rate", "Prefix cache hits", registry=registry).set(0.5)
    Counter("nimbrel_generation_tokens", "Tokens generated", registry=registry).inc(1500)
    Counter("nimbrel_prompt_tokens", "Prompt tokens", registry=registry).inc(900)
    ttft = Histogram("nimbrel_time_to_first_token_seconds", "Time to first token",
                     buckets=(0.1, 0.5, 1.0), registry=registry)
    for seconds in (0.05, 0.05, 0.3, 0.3):
        ttft.observe(seconds)

    server = make_server("127.0.0.1", 0, make_wsgi_app(registry), ThreadingWSGIServer,
                         handler_class=_SilentHandler)
    print(server.server_port, flush=True)
    server.serve_forever()


OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
ANSWERS = {
    "chunked": OK + b"Transfer-Encoding: chunked\r\n\r\n"
    + b"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
    "bad-size": OK + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "short-chunk": OK + b"Transfer-Encoding: chunked\r\n\r\na\r\nabc",
    "not-found": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    "bare-line-feeds": b"HTTP/1.0 200 OK\nContent-Type: text/plain\n\nnimbrel_requests_total 3\n",
    "no-header-end": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
    # 2 MiB of samples: more than a scrape reads.
    "huge": OK + b"\r\n" + b"nimbrel_requests_total 1\n" * (2 * 1024 * 1024 // 25),
}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data


def raw(case):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        request = read_request(conn)
        try:
            if case == "echo":
                conn.sendall(OK + b"\r\n" + request)
            elif case == "silent":
                time.sleep(LIFETIME)
            else:
                conn.sendall(ANSWERS[case])
        except OSError:
            pass  # the scraper stopped reading; that is the point of "huge"
        conn.close()


def main():
    signal.alarm(LIFETIME)
    if sys.argv[1] == "engine":
        engine()
    else:
        raw(sys.argv[2])


if __name__ == "__main__":
    main()
