#!/usr/bin/env python3
"""One attack of one client on the others, at full size, against a running
service; bench/web/abuse.sh starts the service and runs every attack in turn.

  abuse.py ATTACK PORT PID SCHEME SECONDS WAIT_AFTER USERNAME BASE_PROOF

ATTACK is one of json, workers, caps, proxy, idle, polls, tls (abuse.sh says
what each sends). The attacker runs in a process of its own, so that its
threads do not slow down the measuring ones. While it runs, other clients
make 100 requests of the same kind, spread over SECONDS, each from a fresh
loopback address (behind the proxy, a fresh forwarded address) so that their
own per-client limits never count; a probe asks /health on a new connection
every 50 ms; the service's resident size is sampled every 100 ms. After the
attack its connections are closed and, WAIT_AFTER seconds later, the resident
size is read again.

Prints a block of figures and, last, one line for abuse.sh's summary:
  RESULT <attack> <other ok> <other total> <health failures> <p50 ms> <p99 ms>
         <before kB> <peak kB> <after kB>
"""
import json
import multiprocessing
import os
import selectors
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ATTACK = sys.argv[1]
PORT = int(sys.argv[2])
PID = sys.argv[3]
SCHEME = sys.argv[4]
SECONDS = float(sys.argv[5])
WAIT_AFTER = float(sys.argv[6])
USERNAME = sys.argv[7]
BASE_PROOF = sys.argv[8]

OTHERS = 100
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
UNKNOWN_CODE = "f" * 64


# --- HTTP by hand, from any loopback address -------------------------------------------------

def connect(source, timeout=60):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
    if SCHEME == "https":
        s = CONTEXT.wrap_socket(s)
    return s


def send_request(s, method, path, body=None, headers=""):
    data = body.encode() if isinstance(body, str) else (body or b"")
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s" % (method, path, PORT, headers)
    if method != "GET":
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
    s.sendall(head.encode() + b"\r\n" + data)


def read_reply(s):
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the service")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the service")
        rest += chunk
    return int(head[9:12]), rest[:length]


def exchange(s, method, path, body=None, headers=""):
    send_request(s, method, path, body, headers)
    return read_reply(s)


def once(source, method, path, body=None, headers="", timeout=60):
    """One request on a connection of its own: (status, body), status 0 when none came."""
    try:
        s = connect(source, timeout)
        try:
            return exchange(s, method, path, body, headers)
        finally:
            s.close()
    except (OSError, ConnectionError, ValueError) as error:
        return 0, str(error).encode()


def member(body, name):
    try:
        value = json.loads(body)
        return value.get(name, "") if isinstance(value, dict) else ""
    except ValueError:
        return ""


def poll_admitted(source, code, headers=""):
    """A poll that is still waiting after a second was admitted (then left)."""
    try:
        s = connect(source, 10)
        try:
            send_request(s, "POST", "/api/server/poll", json.dumps({"code": code}), headers)
            s.settimeout(1)
            try:
                status, _ = read_reply(s)
                return status == 200
            except socket.timeout:
                return True
        finally:
            s.close()
    except (OSError, ConnectionError, ValueError):
        return False


def init_body(peer):
    return json.dumps({"username": USERNAME, "server_addr": peer})


# --- A ZELK stand-in that answers every sign-in callback 200 --------------------------------

class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_peer():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Peer)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "127.0.0.1:%d" % server.server_address[1]


# --- The attacks (run in the attacker's process) ---------------------------------------------

def forever(stop, count, work):
    """Runs work(connection) on one keep-alive connection until `stop`,
    opening another whenever the service closes one."""
    def run():
        s = None
        while not stop.is_set():
            try:
                if s is None:
                    s = work.connect()
                work(s)
                with count.get_lock():
                    count.value += 1
            except (OSError, ConnectionError, ValueError):
                if s is not None:
                    s.close()
                s = None
                time.sleep(0.01)
        if s is not None:
            s.close()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class Sender:
    """Sends one kind of request from one address, again and again."""

    def __init__(self, source, method, path, body, headers="", on_status=None):
        self.source, self.method, self.path, self.body = source, method, path, body
        self.headers, self.on_status = headers, on_status

    def connect(self):
        return connect(self.source)

    def __call__(self, s):
        status, _ = exchange(s, self.method, self.path, self.body, self.headers)
        if self.on_status:
            self.on_status(status)


def attack_json(stop, ready, count, note):
    members = []
    size = 2
    i = 10000
    while size < (1 << 20) - 16:
        members.append('"%d":0' % i)
        size += len(members[-1]) + 1
        i += 1
    flood = ("{" + ",".join(members) + "}").encode()
    note("2 senders x 2 connections, bodies of %d bytes (%d members) to /api/server/setup "
         "and /api/auth/cancel" % (len(flood), len(members)))
    threads = [forever(stop, count, Sender(source, "POST", path, flood))
               for source in ("127.0.0.2", "127.0.0.3")
               for path in ("/api/server/setup", "/api/auth/cancel")]
    while count.value < 2 and not stop.is_set():
        time.sleep(0.01)
    ready.set()
    return threads


def attack_workers(stop, ready, count, note):
    peer = start_peer()
    busy = multiprocessing.Value("i", 0)

    def on_status(status):
        if status == 503:
            with busy.get_lock():
                busy.value += 1
    threads = []
    for a in range(40):
        source = "127.0.3.%d" % (1 + a)
        code = member(once(source, "POST", "/api/auth/init", init_body(peer))[1], "code")
        wrong = json.dumps({"code": code, "proof": "ab" * 32, "username": USERNAME,
                            "fingerprint": "0" * 16, "base_proof": "7" * 64})
        for sender in range(3):
            if sender % 2 == 0:
                work = Sender(source, "POST", "/api/auth/approve", wrong, on_status=on_status)
            else:
                guess = json.dumps({"master_secret": "guess %d of %s" % (sender, source),
                                    "passphrase": ""})
                work = Sender(source, "POST", "/verify/%s?user=%s" % (code, USERNAME), guess,
                              on_status=on_status)
            threads.append(forever(stop, count, work))
    note("40 addresses x 3 connections: wrong approvals and master-secret guesses for their "
         "own sign-ins")
    start = time.monotonic()
    while busy.value == 0 and time.monotonic() - start < 10 and not stop.is_set():
        time.sleep(0.01)
    ready.set()
    stop.wait()
    note("attackers' requests refused busy (503): %d" % busy.value)
    return threads


def attack_caps(stop, ready, count, note):
    peer = start_peer()
    opened = [0]
    opened_lock = threading.Lock()

    def flood(source):
        s = connect(source)
        got = 0
        for _ in range(1001):
            if exchange(s, "POST", "/api/server/setup", "{}")[0] == 200:
                got += 1
        for _ in range(1001):
            status, _ = exchange(s, "POST", "/api/auth/init", init_body(peer))
            if status == 200:
                got += 1
        s.close()
        with opened_lock:
            opened[0] += got
        with count.get_lock():
            count.value += 2002
    threads = [threading.Thread(target=flood, args=("127.0.5.%d" % (1 + a),), daemon=True)
               for a in range(11)]
    for thread in threads:
        thread.start()
    ready.set()
    start = time.monotonic()
    for thread in threads:
        thread.join()
    note("11 addresses x (1 001 setups + 1 001 sign-ins) in %.1f s; %d opened, all held"
         % (time.monotonic() - start, opened[0]))
    return []


def attack_proxy(stop, ready, count, note):
    peer = start_peer()
    headers = "X-Forwarded-For: 198.51.100.1\r\n"
    s = connect("127.0.0.1")
    setups, sign_ins, code = 0, 0, ""
    for _ in range(1000):
        status, body = exchange(s, "POST", "/api/server/setup", "{}", headers)
        if status == 200:
            setups += 1
            code = member(body, "code")
    for _ in range(1000):
        sign_ins += exchange(s, "POST", "/api/auth/init", init_body(peer), headers)[0] == 200
    s.close()
    polls = []
    for _ in range(256):
        p = connect("127.0.0.1")
        send_request(p, "POST", "/api/server/poll", json.dumps({"code": code}), headers)
        polls.append(p)
    count.value = 2256
    ready.set()
    stop.wait()
    refused = 0
    for p in polls:
        p.setblocking(False)
        try:
            refused += p.recv(64).startswith(b"HTTP/1.1 503")
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        p.close()
    note("one client behind the proxy (127.0.0.1, X-Forwarded-For 198.51.100.1): 1 000 setups "
         "(%d opened), 1 000 sign-ins (%d opened), 256 polls kept open (%d refused at once)"
         % (setups, sign_ins, refused))
    return []


def hold_idle(sources, per_source, stop, ready, count, note, what):
    """Opens per_source idle keep-alive connections from each source (one
    request each, then nothing) and holds them until `stop`."""
    held = []
    lock = threading.Lock()
    failed = [0]

    def open_from(source):
        mine = []
        for _ in range(per_source):
            try:
                s = connect(source, 30)
                exchange(s, "GET", "/health")
                mine.append(s)
            except (OSError, ConnectionError, ValueError):
                with lock:
                    failed[0] += 1
        with lock:
            held.extend(mine)
    start = time.monotonic()
    threads = [threading.Thread(target=open_from, args=(source,)) for source in sources]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    count.value = len(held)
    # How many the service has closed meanwhile (idle time-outs, room for others).
    selector = selectors.DefaultSelector()
    for s in held:
        selector.register(s, selectors.EVENT_READ)
    closed = len(selector.select(timeout=0))
    note("%s: %d opened in %.1f s (%d failed), %d of them already closed by the service"
         % (what, len(held), time.monotonic() - start, failed[0], closed))
    ready.set()
    stop.wait()
    closed = len(selector.select(timeout=0))
    note("closed by the service by the end of the attack: %d of %d" % (closed, len(held)))
    selector.close()
    for s in held:
        s.close()
    return []


def attack_idle(stop, ready, count, note):
    return hold_idle(["127.0.4.%d" % (1 + a) for a in range(40)], 256, stop, ready, count, note,
                     "40 addresses x 256 idle keep-alive connections")


def attack_tls(stop, ready, count, note):
    return hold_idle(["127.0.7.%d" % (1 + a) for a in range(40)], 250, stop, ready, count, note,
                     "40 addresses x 250 idle TLS connections (handshake and one request)")


def attack_polls(stop, ready, count, note):
    """40 addresses keep 1 000 polls abandoned: each sends 25 polls for its
    registration and closes their connections at once, again and again."""
    sources = ["127.0.6.%d" % (1 + a) for a in range(40)]
    codes = {source: member(once(source, "POST", "/api/server/setup", "{}")[1], "code")
             for source in sources}
    refused = multiprocessing.Value("i", 0)

    def abandon(source):
        body = json.dumps({"code": codes[source]})
        while not stop.is_set():
            sent = []
            for _ in range(25):
                try:
                    s = connect(source, 10)
                    send_request(s, "POST", "/api/server/poll", body)
                    sent.append(s)
                except (OSError, ConnectionError):
                    pass
            time.sleep(0.2)
            for s in sent:
                s.setblocking(False)
                try:
                    if s.recv(64).startswith(b"HTTP/1.1 503"):
                        with refused.get_lock():
                            refused.value += 1
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                except OSError:
                    pass
                s.close()
            with count.get_lock():
                count.value += len(sent)
            time.sleep(0.8)
    threads = [threading.Thread(target=abandon, args=(source,), daemon=True) for source in sources]
    for thread in threads:
        thread.start()
    note("40 addresses x 25 polls sent and abandoned every second")
    while count.value < 1000 and not stop.is_set():
        time.sleep(0.01)
    ready.set()
    stop.wait()
    for thread in threads:
        thread.join()
    note("attackers' polls: %d sent, %d refused at once (503)" % (count.value, refused.value))
    return []


ATTACKS = {"json": attack_json, "workers": attack_workers, "caps": attack_caps,
           "proxy": attack_proxy, "idle": attack_idle, "polls": attack_polls, "tls": attack_tls}


def attacker(name, stop, ready, finished, count, notes):
    def note(text):
        notes.put(text)
    try:
        threads = ATTACKS[name](stop, ready, count, note)
        stop.wait()
        for thread in threads:
            thread.join(timeout=120)
    except Exception as error:  # reported, then the measurement ends
        note("attack failed: %r" % (error,))
        ready.set()
    finished.set()


# --- What other clients get meanwhile --------------------------------------------------------

class Refused(Exception):
    """What an other client's request got instead of success."""


def expect(reply, status=200, **members):
    """The reply's body when it has `status` and `members`; else Refused."""
    got, body = reply
    if got != status or any(member(body, k) != v for k, v in members.items()):
        text = member(body, "error") or body.decode(errors="replace")[:60]
        raise Refused("%d %s" % (got, text) if got else "no answer (%s)" % text)
    return body


def other_request(i, peer):
    source = "127.0.2.%d" % (1 + i % 250)
    if ATTACK == "json":
        if i % 2 == 0:
            expect(once(source, "POST", "/api/server/setup", "{}"))
            return
        code = member(expect(once(source, "POST", "/api/auth/init", init_body(peer))), "code")
        expect(once(source, "POST", "/api/auth/cancel", json.dumps({"code": code})))
    elif ATTACK == "workers":
        code = member(expect(once(source, "POST", "/api/auth/init", init_body(peer))), "code")
        approve = json.dumps({"code": code, "proof": "ab" * 32, "username": USERNAME,
                              "fingerprint": "0" * 16, "base_proof": BASE_PROOF})
        expect(once(source, "POST", "/api/auth/approve", approve),
               message="Authentication successful")
    elif ATTACK == "caps":
        expect(once(source, "POST", "/api/server/setup", "{}"))
        expect(once(source, "POST", "/api/auth/init", init_body(peer)))
    elif ATTACK == "proxy":
        headers = "X-Forwarded-For: 198.51.100.%d\r\n" % (2 + i % 250)
        body = expect(once("127.0.0.1", "POST", "/api/server/setup", "{}", headers))
        expect(once("127.0.0.1", "POST", "/api/auth/init", init_body(peer), headers))
        if not poll_admitted("127.0.0.1", member(body, "code"), headers):
            raise Refused("poll refused")
    elif ATTACK == "idle":
        expect(once(source, "GET", "/api/auth/status?code=" + UNKNOWN_CODE))
    elif ATTACK == "polls":
        body = expect(once(source, "POST", "/api/server/setup", "{}"))
        if not poll_admitted(source, member(body, "code")):
            raise Refused("poll refused")
    elif ATTACK == "tls":
        expect(once(source, "POST", "/api/auth/init", init_body(peer)))
    else:
        raise SystemExit("unknown attack " + ATTACK)


OTHER_KIND = {
    "json": "setup, or init + cancel",
    "workers": "init + approval with the owner's base proof",
    "caps": "setup + init",
    "proxy": "setup + init + poll, each under a forwarded address of its own",
    "idle": "a request on a new connection",
    "polls": "setup + poll",
    "tls": "init over a new TLS connection",
}


# --- Measuring ---------------------------------------------------------------------------------

def rss():
    with open("/proc/%s/status" % PID) as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def descriptors():
    return len(os.listdir("/proc/%s/fd" % PID))


class Sampler(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.peak = 0
        self.peak_descriptors = 0

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss())
            self.peak_descriptors = max(self.peak_descriptors, descriptors())
            self.stop.wait(0.1)


class Prober(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.latencies = []
        self.failures = 0

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            status, _ = once("127.0.0.250", "GET", "/health", timeout=60)
            if status == 200:
                self.latencies.append(time.monotonic() - start)
            else:
                self.failures += 1
            self.stop.wait(0.05)


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def warm_up(peer):
    """A few requests of each kind first, so that the figure before counts
    what any running service holds."""
    for i in range(20):
        source = "127.0.0.%d" % (200 + i % 10)
        once(source, "GET", "/health")
        once(source, "POST", "/api/auth/cancel", json.dumps({"code": UNKNOWN_CODE}))
        once(source, "POST", "/api/server/poll", json.dumps({"code": UNKNOWN_CODE}))
    time.sleep(1)


def main():
    peer = start_peer()
    warm_up(peer)
    before = rss()
    sampler = Sampler()
    sampler.start()
    stop, ready, finished = (multiprocessing.Event(), multiprocessing.Event(),
                             multiprocessing.Event())
    count = multiprocessing.Value("i", 0)
    notes = multiprocessing.Queue()
    process = multiprocessing.Process(target=attacker,
                                      args=(ATTACK, stop, ready, finished, count, notes))
    prober = Prober()
    started = time.monotonic()
    process.start()
    prober.start()
    ready.wait()
    ramp = time.monotonic() - started

    # Each other client on a thread of its own, at its time, whatever the
    # earlier ones still wait for.
    outcomes = [""] * OTHERS  # empty: success, else what came instead

    def other(i):
        try:
            other_request(i, peer)
        except Refused as refusal:
            outcomes[i] = str(refusal)
    others = []
    first = time.monotonic()
    for i in range(OTHERS):
        due = first + i * SECONDS / OTHERS
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        others.append(threading.Thread(target=other, args=(i,)))
        others[-1].start()
    for thread in others:
        thread.join()
    ok = outcomes.count("")
    stop.set()
    finished.wait()
    process.join()
    prober.stop.set()
    prober.join()
    attack_time = time.monotonic() - started
    time.sleep(1)
    sampler.stop.set()
    sampler.join()
    closed = rss()
    time.sleep(WAIT_AFTER)
    after = rss()

    while not notes.empty():
        print("attack: " + notes.get())
    print("attack ran %.1f s (%.1f s to reach full force), %d requests or connections"
          % (attack_time, ramp, count.value))
    print("other clients: %d/%d ok (%s)" % (ok, OTHERS, OTHER_KIND[ATTACK]))
    for refusal in sorted(set(outcomes) - {""}):
        print("  %3d x %s" % (outcomes.count(refusal), refusal))
    p50, p99 = percentile(prober.latencies, 0.5) * 1000, percentile(prober.latencies, 0.99) * 1000
    print("/health during the attack: %d answered, %d failed, p50 %.1f ms, p99 %.1f ms"
          % (len(prober.latencies), prober.failures, p50, p99))
    print("service descriptors at peak: %d" % sampler.peak_descriptors)
    print("resident: before %.1f MB, peak %.1f MB, 1 s after %.1f MB, %d s after %.1f MB (%+.0f %%)"
          % (before / 1024, sampler.peak / 1024, closed / 1024, WAIT_AFTER, after / 1024,
             100.0 * (after - before) / before))
    print("RESULT %s %d %d %d %.1f %.1f %d %d %d"
          % (ATTACK, ok, OTHERS, prober.failures, p50, p99, before, sampler.peak, after))


if __name__ == "__main__":
    main()
