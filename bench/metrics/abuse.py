#!/usr/bin/env python3
"""Measures what abuse of /metrics costs a running daemon, one kind at a time.

For each kind (large POSTs, a huge header, slow clients, idle connections) it prints the
daemon's resident memory and open descriptors at their highest (sampled every 50 ms from
/proc, against the figure before) and the scrapes that a separate client made meanwhile, one
every 100 ms with a 5 s limit: how many, the median and slowest answer, how many failed.

    abuse.py --pid PID --port PORT [--only NAME...]

The daemon must serve metrics on 127.0.0.1:PORT. Traffic goes to 127.0.0.1 only, and each
kind ends within about 30 s.
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import threading
import time


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(port, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def scrape(port):
    """Seconds one GET /metrics took, or None when it failed or took over 5 s."""
    start = time.monotonic()
    try:
        with connect(port) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            return None
        return time.monotonic() - start
    except OSError:
        return None


def send_body(port, total, head):
    """Sends a request head and then up to `total` bytes, for at most 20 s."""
    chunk = b"x" * (1 << 20)
    try:
        with connect(port, timeout=20) as sock:
            sock.sendall(head)
            end = time.monotonic() + 20
            sent = 0
            while sent < total and time.monotonic() < end:
                sock.sendall(chunk)
                sent += len(chunk)
            sock.recv(100)
    except OSError:
        pass


def posts(port, count, size):
    head = (f"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: {size}\r\n\r\n").encode()
    threads = [threading.Thread(target=send_body, args=(port, size, head)) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def header(port, size):
    send_body(port, size, b"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: ")


def slow(port, count, seconds):
    """`count` clients that send a request one header byte a second for `seconds`."""
    clients = []
    for _ in range(count):
        try:
            sock = connect(port)
            sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            clients.append(sock)
        except OSError:
            pass
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(1)
        for sock in clients:
            try:
                sock.send(b"s")
            except OSError:
                pass
    for sock in clients:
        sock.close()


def idle(port, count, seconds):
    clients = []
    for _ in range(count):
        try:
            clients.append(connect(port))
        except OSError:
            pass
    time.sleep(seconds)
    for sock in clients:
        sock.close()


def four_posts(port):
    posts(port, 4, 100 << 20)


def one_big_post(port):
    posts(port, 1, 1 << 30)


def big_header(port):
    header(port, 100 << 20)


def eight_slow(port):
    slow(port, 8, 20)


def fifty_slow(port):
    slow(port, 50, 20)


def many_idle(port):
    idle(port, 2000, 10)


KINDS = {
    "4 POSTs of 100 MB": four_posts,
    "1 POST of 1 GB": one_big_post,
    "100 MB header": big_header,
    "8 slow clients, 20 s": eight_slow,
    "50 slow clients, 20 s": fifty_slow,
    "2000 idle connections, 10 s": many_idle,
}


def measure(pid, port, name, run):
    before_mb, before_fds = resident_mb(pid), descriptors(pid)
    peak = {"mb": before_mb, "fds": before_fds}
    latencies, failures = [], [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak["mb"] = max(peak["mb"], resident_mb(pid))
                peak["fds"] = max(peak["fds"], descriptors(pid))
            except OSError:
                pass
            time.sleep(0.05)

    def scraper():
        while not done.is_set():
            took = scrape(port)
            if took is None:
                failures[0] += 1
            else:
                latencies.append(took)
            time.sleep(0.1)

    helpers = [threading.Thread(target=sample), threading.Thread(target=scraper)]
    for helper in helpers:
        helper.start()
    # A process of its own: the abuse does not hold up the scraper's thread as a thread would.
    abuser = multiprocessing.Process(target=run, args=(port,))
    abuser.start()
    abuser.join()
    done.set()
    for helper in helpers:
        helper.join()
    median = statistics.median(latencies) * 1000 if latencies else float("nan")
    slowest = max(latencies) * 1000 if latencies else float("nan")
    print(
        f"| {name} | {before_mb:.1f} → {peak['mb']:.1f} MB | {before_fds} → {peak['fds']} | "
        f"{len(latencies)} ok, {failures[0]} failed | {median:.1f} ms | {slowest:.1f} ms |",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--only", nargs="*", default=[])
    args = parser.parse_args()
    print("| abuse | RSS before → peak | descriptors before → peak | scrapes | median | slowest |")
    print("|---|---|---|---|---|---|")
    for name, run in KINDS.items():
        if args.only and name not in args.only:
            continue
        measure(args.pid, args.port, name, run)
        time.sleep(6)  # connections the daemon still holds end before the next kind


if __name__ == "__main__":
    main()
