#!/usr/bin/env python3
"""A CONNECT proxy on loopback that makes the station seem far away, for the benchmark.

    far_proxy.py --rtt-ms 150 --route api.radioparadise.com:443=127.0.0.1:PORT

The first line on stdout is "ready PORT". The client is taken to sit next to the proxy and the
station one round trip away: the CONNECT is answered one round trip after it arrives (the
proxy's TCP handshake with the station), and every byte after it reaches the other side half
a round trip after the proxy read it, either way. Bandwidth is not limited. Only the routed
targets are served; anything else gets a 403. Ends when its parent goes away or after
--lifetime seconds.
"""

import argparse
import collections
import socket
import sys
import threading
import time
from pathlib import Path

# The fixtures' watch that ends a server with its parent.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fixtures"))
from lifetime import end_with_parent  # noqa: E402

routes = {}


def readHead(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece or len(data) > 64 * 1024:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode("latin-1"), rest


def carry(source, sink, delay, early=b""):
    """Copies source to sink, each piece delay seconds after it was read; the end likewise."""
    pieces = collections.deque()
    ready = threading.Condition()

    def put(data):
        with ready:
            pieces.append((time.monotonic() + delay, data))
            ready.notify()

    def receive():
        if early:
            put(early)
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            put(data)
            if not data:
                return

    threading.Thread(target=receive, daemon=True).start()
    try:
        while True:
            with ready:
                while not pieces:
                    ready.wait()
                due, data = pieces.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                sink.shutdown(socket.SHUT_WR)
                return
            sink.sendall(data)
    except OSError:
        pass


def handle(client, roundTrip):
    upstream = None
    try:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line, early = readHead(client)
        if line is None:
            return
        method, target, _ = line.split(" ", 2)
        destination = routes.get(target)
        if method != "CONNECT" or destination is None:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(destination, timeout=10)
        upstream.settimeout(None)
        # Small pieces go out at once, or Nagle's wait would add to the delay.
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(roundTrip)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=carry, args=(upstream, client, roundTrip / 2), daemon=True)
        back.start()
        carry(client, upstream, roundTrip / 2, early)
        back.join(120)
    except (OSError, ValueError):
        pass
    finally:
        for sock in (client, upstream):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rtt-ms", type=float, required=True, help="the round trip to the station")
    parser.add_argument("--route", action="append", default=[], metavar="HOST:PORT=127.0.0.1:PORT", required=True)
    parser.add_argument("--lifetime", type=float, default=7200, help="seconds before it ends by itself")
    options = parser.parse_args()
    for route in options.route:
        target, _, destination = route.partition("=")
        host, _, port = destination.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            parser.error(f"--route {route}: only loopback destinations")
        routes[target] = ("127.0.0.1", int(port))

    listener = socket.create_server(("127.0.0.1", 0), backlog=64)
    end_with_parent(options.lifetime)
    print(f"ready {listener.getsockname()[1]}", flush=True)
    roundTrip = options.rtt_ms / 1000
    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client, roundTrip), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
