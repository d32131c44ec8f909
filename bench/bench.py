#!/usr/bin/env python3
"""Measures deckwarden on this machine against a local broker and a timing console.

Runs the built service against a mosquitto it starts on a free loopback port and a console of
its own on a loopback address of its own: the console answers the status requests as a
healthy console does and notes when each request arrives. Prints one table; each figure
stands beside its reference, measured in the same run. Progress goes to standard error.

    bench.py BUILD_DIR

Beside the service, for the whole healthy run, a second service and the floor program
(bench_floor: the poll's requests and answers, nothing else) each work against a wingsim on a
loopback address of its own; the second service's CPU per tick is judged as a ratio to the
floor's.

BENCH_SECONDS (default 60): length of the healthy run; BENCH_ALERTS (default 3): alerts timed
at the broker; BENCH_FLOOD (default 500000): answers per flood; BENCH_FLOOD_RUNS (default 3):
floods at each receiver (the bare loop's best is the reference, every flood at the service must
reach half of it); BENCH_FLOOD_THREADS (default 2): sending threads; BENCH_BIRTH_SECONDS
(default 20): the flood of Home Assistant birth messages at the discovering service;
BENCH_FLEET_SECONDS (default 30): 24 services side by side, each against a wingsim of its own.
"""

import fcntl
import json
import os
import random
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
SECONDS = int(os.environ.get("BENCH_SECONDS", "60"))
ALERTS = int(os.environ.get("BENCH_ALERTS", "3"))
FLOOD = int(os.environ.get("BENCH_FLOOD", "500000"))
FLOOD_RUNS = int(os.environ.get("BENCH_FLOOD_RUNS", "3"))
FLOOD_THREADS = int(os.environ.get("BENCH_FLOOD_THREADS", "2"))
BIRTH_SECONDS = int(os.environ.get("BENCH_BIRTH_SECONDS", "20"))
FLEET = 24  # a festival's consoles, each with a service of its own
FLEET_SECONDS = int(os.environ.get("BENCH_FLEET_SECONDS", "30"))
TOPIC = "bench/alert"


def console_port():
    """The console's fixed port, read from the one header that defines it for the service,
    wingsim and the C++ benchmarks."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "console", "port.h")
    with open(header) as f:
        match = re.search(r"\bkPort\s*=\s*(\d+)\s*;", f.read())
    if not match:
        raise RuntimeError(f"no kPort = NUMBER; in {header}")
    return int(match.group(1))


CONSOLE_PORT = console_port()
# Kernel receive time stamps (CLOCK_REALTIME, taken when a packet arrives), so that the
# harness's own scheduling does not enter the figures.
SO_TIMESTAMPNS = 35
SO_TIMESTAMPING = 37
SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3
SOF_TIMESTAMPING_SOFTWARE = 1 << 4


def say(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def four_digit_udp_port():
    """A free UDP port with four digits, so that every request is 40 bytes long as with the
    default port; below the tests' leased ports and outside the ephemeral range."""
    for port in random.sample(range(3000, 10000), 7000):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free four-digit UDP port")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.005)
    raise RuntimeError(f"timed out waiting for {what}")


# --- OSC, just enough for the console's answers ----------------------------------------


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, tags, *args):
    out = osc_string(address) + osc_string("," + tags)
    for tag, arg in zip(tags, args):
        if tag == "s":
            out += osc_string(arg)
        elif tag == "i":
            out += struct.pack(">i", arg)
        elif tag == "f":
            out += struct.pack(">f", arg)
    return out


def osc_address(datagram):
    end = datagram.find(b"\0")
    return datagram[:end].decode(errors="replace") if end >= 0 else ""


def state_answer(slot, state):
    return osc_message(f"/cards/wlive/{slot}/$stat/state", "s", state)


# --- The timing console ------------------------------------------------------------------


class Console:
    """Answers the status requests on ADDRESS:CONSOLE_PORT and notes the start of every poll."""

    def __init__(self):
        self.socket = None
        for last in range(200, 251):
            address = f"127.0.0.{last}"
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((address, CONSOLE_PORT))
            except OSError:
                s.close()
                continue
            self.socket, self.address = s, address
            break
        if self.socket is None:
            raise RuntimeError(f"no loopback address with a free port {CONSOLE_PORT} for the console")
        self.mode = "REC"  # the state both slots report; None answers nothing
        # The kernel's arrival stamp and the monotonic clock for the first request of each poll.
        self.polls = []
        self.lock = threading.Lock()
        self._last = None
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.settimeout(0.2)
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _answer(self, path, slot):
        value = path.rsplit("/", 1)[-1]
        if value == "state":
            return state_answer(slot, self.mode)
        if value == "sdfree":
            return osc_message(f"/cards/wlive/{slot}/$stat/sdfree", "sif", "2:00:00", 7200, 7200000.0)
        if value == "etime":
            return osc_message(f"/cards/wlive/{slot}/$stat/etime", "si", "0:01:00", 60)
        if value == "tracks":
            return osc_message(f"/cards/wlive/{slot}/$stat/tracks", "i", 32)
        return None

    def _run(self):
        while not self._stop:
            try:
                datagram, ancillary, _, sender = self.socket.recvmsg(65535, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            stamp = kernel_stamp(ancillary, SO_TIMESTAMPNS)
            with self.lock:
                # Eight requests come within a few milliseconds; a gap starts the next poll.
                if self._last is None or stamp - self._last > 0.3:
                    self.polls.append((stamp, now))
                self._last = stamp
            if self.mode is None:
                continue
            address = osc_address(datagram)
            if not address.startswith("/%"):
                continue
            port_text, _, path = address[2:].partition("/")
            parts = path.split("/")
            if len(parts) != 5 or parts[2] not in ("1", "2") or not port_text.isdigit():
                continue
            answer = self._answer(path, int(parts[2]))
            if answer:
                self.socket.sendto(answer, (sender[0], int(port_text)))

    def poll_times(self):
        with self.lock:
            return [stamp for stamp, _ in self.polls]

    def last_poll_monotonic(self):
        with self.lock:
            return self.polls[-1][1]

    def wait_polls(self, n, timeout):
        start = len(self.poll_times())
        wait_for(lambda: len(self.poll_times()) >= start + n, timeout, f"{n} polls")
        return self.poll_times()

    def close(self):
        self._stop = True
        self.socket.close()


def kernel_stamp(ancillary, kind):
    for level, type_, data in ancillary:
        if level == socket.SOL_SOCKET and type_ == kind:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            return seconds + nanoseconds / 1e9
    raise RuntimeError("the kernel gave no receive time stamp")


# --- A subscriber that notes when each message arrives -----------------------------------


def mqtt_string(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def mqtt_packet(first, body):
    length, encoded = len(body), b""
    while True:
        byte, length = length % 128, length // 128
        encoded += bytes([byte | (0x80 if length else 0)])
        if not length:
            return bytes([first]) + encoded + body


class Subscriber:
    def __init__(self, port, topic):
        self.messages = []  # (the kernel's arrival stamp, payload)
        self.lock = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Before anything can arrive: every segment from here on carries its stamp.
        self.sock.setsockopt(
            socket.SOL_SOCKET, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE
        )
        # MQTT 3.1.1, clean session, no keep-alive.
        self.sock.sendall(mqtt_packet(0x10, mqtt_string("MQTT") + b"\x04\x02\x00\x00" + mqtt_string("bench-sub")))
        self.buffer = b""
        self.stamp = None  # of the bytes that completed the buffer's first packet
        self._read_packet()  # CONNACK
        self.sock.sendall(mqtt_packet(0x82, b"\x00\x01" + mqtt_string(topic) + b"\x00"))
        self._read_packet()  # SUBACK
        self.sock.settimeout(None)
        threading.Thread(target=self._run, daemon=True).start()

    def _read_packet(self):
        while True:
            if len(self.buffer) >= 2:
                length, multiplier, at = 0, 1, 1
                while at < len(self.buffer):
                    byte = self.buffer[at]
                    length += (byte & 0x7F) * multiplier
                    multiplier *= 128
                    at += 1
                    if not byte & 0x80:
                        if len(self.buffer) >= at + length:
                            packet = (self.buffer[0], self.buffer[at : at + length])
                            self.buffer = self.buffer[at + length :]
                            return packet
                        break
            data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(48))
            if not data:
                raise EOFError
            self.stamp = kernel_stamp(ancillary, SO_TIMESTAMPING)
            self.buffer += data

    def _run(self):
        try:
            while True:
                first, body = self._read_packet()
                now = self.stamp
                if first >> 4 == 3:
                    topic_length = struct.unpack(">H", body[:2])[0]
                    with self.lock:
                        self.messages.append((now, body[2 + topic_length :]))
        except (OSError, EOFError):
            return

    def count(self):
        with self.lock:
            return len(self.messages)

    def wait_message(self, after_count, timeout):
        wait_for(lambda: self.count() > after_count, timeout, "a message at the subscriber")
        with self.lock:
            return self.messages[after_count]


# --- Processes -----------------------------------------------------------------------------


class Processes:
    def __init__(self):
        self.running = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.running.append(process)
        return process

    def stop(self, process):
        process.terminate()
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop_all(self):
        for process in reversed(self.running):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.running):
            try:
                process.wait(timeout=3)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Log:
    """The service's standard output, each line with the time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def find(self, text, after=0.0):
        with self.lock:
            for t, line in self.lines:
                if t >= after and text in line:
                    return t, line
        return None


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def pss_kib(pid):
    """The proportional set size: each shared page divided among the processes that map it, so
    that the sum over many processes of one program is what they take together."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def peak_rss(pid):
    """The peak resident size so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def birth_flood(broker_port, pid, log, seconds):
    """"online" on Home Assistant's birth topic at full speed for `seconds`: the service's peak
    memory, its CPU per second during the flood and in the 5 s after it, the messages sent,
    and the log lines it caused."""
    lines_before = len(log.lines)
    cpu_before = cpu_ns(pid)[0]
    started = time.monotonic()
    publisher = subprocess.Popen(
        ["sh", "-c", f"yes online | head -n 10000000 | timeout {seconds} mosquitto_pub -h 127.0.0.1 "
         f"-p {broker_port} -t homeassistant/status -l; true"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    peak = peak_rss(pid)
    while publisher.poll() is None:
        time.sleep(0.05)
        peak = max(peak, peak_rss(pid))
    flood_seconds = time.monotonic() - started
    cpu_during = (cpu_ns(pid)[0] - cpu_before) / 1e9 / flood_seconds
    # The broker still delivers what it queued for the service during the flood: idle is two
    # seconds in a row under 1 % of a core, and the 5 s after that are measured.
    ended, quiet = time.monotonic(), 0
    while quiet < 2 and time.monotonic() - ended < 60:
        before = cpu_ns(pid)[0]
        time.sleep(1)
        quiet = quiet + 1 if cpu_ns(pid)[0] - before < 1e7 else 0
    idle_after = time.monotonic() - ended - 2
    after_start = cpu_ns(pid)[0]
    time.sleep(5)
    cpu_after = (cpu_ns(pid)[0] - after_start) / 1e9 / 5
    return peak, cpu_during, cpu_after, flood_seconds, len(log.lines) - lines_before, idle_after


def cpu_ns(pid):
    """CPU time of all live threads in nanoseconds, utime+stime in clock ticks, and the
    nanoseconds of each thread by thread id."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                threads[int(tid)] = int(f.read().split()[0])
        except OSError:
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(threads.values()), int(fields[11]) + int(fields[12]), threads


def context_switches(pid):
    """Voluntary and involuntary context switches of every live thread, by thread id."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            threads[int(tid)] = (int(fields["voluntary_ctxt_switches"]), int(fields["nonvoluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass
    return threads


class Usage:
    """CPU time and context switches of one process, sampled twice; figures per tick."""

    def __init__(self, pid):
        self.pid = pid
        self.start = (cpu_ns(pid), context_switches(pid))

    def finish(self, ticks):
        self.end = (cpu_ns(self.pid), context_switches(self.pid))
        self.ticks = ticks
        return self

    def cpu_ms(self):
        return (self.end[0][0] - self.start[0][0]) / self.ticks / 1e6

    def jiffy_ms(self):
        return (self.end[0][1] - self.start[0][1]) * 1000 / os.sysconf("SC_CLK_TCK") / self.ticks

    def thread_cpu_ms(self):
        before, after = self.start[0][2], self.end[0][2]
        return [(after[tid] - before.get(tid, 0)) / self.ticks / 1e6 for tid in sorted(after)]

    def thread_switches(self):
        """(voluntary, involuntary) per tick of each thread, in the order they were started."""
        before, after = self.start[1], self.end[1]
        return [
            tuple((after[tid][k] - before.get(tid, (0, 0))[k]) / self.ticks for k in (0, 1)) for tid in sorted(after)
        ]

    def switches(self):
        per_thread = self.thread_switches()
        return sum(v for v, _ in per_thread), sum(i for _, i in per_thread)


def start_wingsim(processes, *state):
    """The simulated console on a loopback address of its own, port CONSOLE_PORT; state, such as
    "-slot1", "STOP", as wingsim takes it."""
    for last in range(150, 200):
        address = f"127.0.0.{last}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((address, CONSOLE_PORT))
            except OSError:
                continue
        # Standard input stays open: it takes commands, and answers on until it is stopped.
        process = processes.start(
            [f"{BUILD}/wingsim", "-listen", address, "-port", str(CONSOLE_PORT), *state],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        log = Log(process.stdout)
        wait_for(lambda: log.find("wingsim listening") or process.poll() is not None, 5, "wingsim")
        if process.poll() is None:
            return address
    raise RuntimeError(f"no loopback address with a free port {CONSOLE_PORT} for wingsim")


def udp_socket_counters(port):
    """Queued bytes and drops of the IPv4 UDP socket bound to 127.0.0.1:port."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    raise RuntimeError(f"no UDP socket on 127.0.0.1:{port}")


# --- The measurements ------------------------------------------------------------------------


def grid_deviation(polls):
    """Lateness of each poll against the one-second grid, and the drift over the run.

    Polls are never early, so the grid's phase is taken from the earliest poll. The drift is
    the Theil-Sen slope (the median of all pairwise slopes), so that one late poll cannot
    pass for drift.
    """
    n = len(polls)
    offset = min(t - i for i, t in enumerate(polls))
    deviation_ms = [(t - i - offset) * 1000 for i, t in enumerate(polls)]
    slope = statistics.median((polls[j] - polls[i]) / (j - i) for i in range(n) for j in range(i + 1, n))
    drift_ms = (slope - 1.0) * (n - 1) * 1000
    return statistics.median(deviation_ms), max(deviation_ms), drift_ms


def flood(console, port, marker_sender, wait_line):
    """Floods 127.0.0.1:port with console answers, then sends a marker behind them.

    An answer counts as handled when the kernel did not drop it; the time runs from the first
    answer sent until the receiver reports the marker, which it takes after all the others
    (one socket, one dispatch queue, in order). Returns (handled per second, handled, sent,
    drops, seconds, answers sent per second).
    """
    _, drops_before = udp_socket_counters(port)
    result = subprocess.run(
        [f"{BUILD}/bench/bench_flood", console.address, "127.0.0.1", str(port), str(FLOOD), str(FLOOD_THREADS)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    words = result.stdout.split()
    start, end, sent = int(words[1]) / 1e9, int(words[3]) / 1e9, int(words[5])
    wait_for(lambda: udp_socket_counters(port)[0] == 0, 30, "the socket queue to drain")
    _, drops_after = udp_socket_counters(port)
    marker_sent = time.monotonic()
    marker_sender()
    marker_seen = wait_line(marker_sent)
    drops = drops_after - drops_before
    handled = sent - drops
    return handled / (marker_seen - start), handled, sent, drops, marker_seen - start, sent / (end - start)


def hostile_flood(address, port, pid, log):
    """Floods 127.0.0.1:port from the console's address as anyone on the venue network can:
    2,000 each of bundles a year ahead holding 5,400 tiny messages, bundles 50 s ahead holding
    100 longer ones, unknown messages of 60 KB, and damaged packets. Returns the peak resident
    memory in KiB (sampled every 10 ms), the bytes the floods added to the log and the seconds
    the floods took."""
    def ntp_in(seconds):
        t = time.time() + 2208988800 + seconds
        return (int(t) << 32) | int((t - int(t)) * 2**32)

    def bundle(tag, elements):
        return osc_string("#bundle") + struct.pack(">Q", tag) + b"".join(
            struct.pack(">i", len(e)) + e for e in elements)

    floods = [
        bundle(ntp_in(365 * 86400), [osc_message("/t", "")] * 5400),
        bundle(ntp_in(50), [osc_message("/s", "s", "s" * 600)] * 100),
        osc_message("/" + "u" * 60000, ""),
        b"/cards",
    ]
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], proc_status(pid)[0])
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    started = time.monotonic()
    sampler.start()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.bind((address, 0))
        for datagram in floods:
            for _ in range(2000):
                sender.sendto(datagram, ("127.0.0.1", port))
                if len(datagram) > 1000:
                    time.sleep(0.0002)  # so the receiver, not the kernel, meets most of them
    took = time.monotonic() - started
    time.sleep(1)
    done.set()
    sampler.join()
    with log.lock:
        logged = sum(len(line) + 1 for t, line in log.lines if t >= started and not line.startswith("Not alerting"))
    return peak[0], logged, took


def micro_benchmarks():
    """CPU nanoseconds per iteration of the in-process benchmarks, by name."""
    result = subprocess.run(
        [f"{BUILD}/bench/bench_reply", "--benchmark_min_time=0.2", "--benchmark_format=json"],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    return {b["name"]: b["cpu_time"] for b in json.loads(result.stdout)["benchmarks"]}


def main():
    for tool in ("deckwarden", "wingsim", "bench/bench_flood", "bench/bench_recv_loop", "bench/bench_floor"):
        if not os.access(f"{BUILD}/{tool}", os.X_OK):
            raise RuntimeError(f"{BUILD}/{tool} is not built")
    processes = Processes()
    work = tempfile.TemporaryDirectory(prefix="deckwarden-bench-")
    console = None
    try:
        broker_port = free_port(socket.SOCK_STREAM)
        recv_port = free_port(socket.SOCK_DGRAM)
        with open(f"{work.name}/mosquitto.conf", "w") as f:
            f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n")
        processes.start(
            ["mosquitto", "-c", f"{work.name}/mosquitto.conf"],
            stdout=subprocess.DEVNULL,
            stderr=open(f"{work.name}/broker.log", "w"),
        )

        def broker_up():
            try:
                socket.create_connection(("127.0.0.1", broker_port), timeout=0.2).close()
                return True
            except OSError:
                return False

        wait_for(broker_up, 10, "the broker")
        subscriber = Subscriber(broker_port, TOPIC)
        console = Console()
        say(f"broker on 127.0.0.1:{broker_port}, console on {console.address}:{CONSOLE_PORT}")

        # The references for memory, idle beside the service for the whole healthy run.
        mosquitto_sub = processes.start(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", "bench/idle"],
            stdout=subprocess.DEVNULL,
        )
        oscdump = processes.start(["oscdump", str(free_port(socket.SOCK_DGRAM))], stdout=subprocess.DEVNULL)

        # CPU per tick against its floor: a second service and the floor program, side by side
        # for the whole healthy run, each against a wingsim of its own. With one wingsim for
        # both, each one's cost depended on whether the other's poll came at the same moment:
        # the ratio wandered between 1.1 and 2.3 from run to run.
        sim_address = start_wingsim(processes)
        floor_sim_address = start_wingsim(processes)
        floor_port = four_digit_udp_port()
        floor = processes.start(
            [f"{BUILD}/bench/bench_floor", floor_sim_address, "127.0.0.1", str(floor_port)], stdout=subprocess.PIPE
        )
        floor_log = Log(floor.stdout)
        wait_for(lambda: floor_log.find("ready"), 5, "the floor program")
        paired = processes.start(
            [f"{BUILD}/deckwarden", "-wing", sim_address, "-recvIP", "127.0.0.1", "-recv",
             str(four_digit_udp_port()), "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqtttopic", TOPIC,
             "-mqttclientid", "deckwarden-paired"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        paired_log = Log(paired.stdout)
        # The same with a status topic and Home Assistant discovery: its subscriptions, the
        # retained status and the configs after every connection.
        discovering_sim_address = start_wingsim(processes)
        discovering = processes.start(
            [f"{BUILD}/deckwarden", "-wing", discovering_sim_address, "-recvIP", "127.0.0.1", "-recv",
             str(four_digit_udp_port()), "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqtttopic", TOPIC,
             "-mqttclientid", "deckwarden-discovering", "-mqttstatustopic", "bench/discovering/status",
             "-mqttdiscovery", "bench-homeassistant"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        discovering_log = Log(discovering.stdout)
        # Confirmed alerts: -mqttqos 1 against a console that records on neither slot, so that
        # it alerts during the run and each alert waits for its PUBACK.
        confirming_sim_address = start_wingsim(processes, "-slot1", "STOP", "-slot2", "STOP")
        confirming = processes.start(
            [f"{BUILD}/deckwarden", "-wing", confirming_sim_address, "-recvIP", "127.0.0.1", "-recv",
             str(four_digit_udp_port()), "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqtttopic",
             "bench/confirming/alert", "-mqttclientid", "deckwarden-confirming", "-mqttqos", "1"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        confirming_log = Log(confirming.stdout)
        # The log on each kind of standard output: three services whose console never answers,
        # so that every tick prints its routine lines (three or four), with standard output on a
        # pipe that is read, on a file, and on a pipe of one page that nobody reads.
        def logging_service(name, stdout):
            return processes.start(
                [f"{BUILD}/deckwarden", "-wing", "127.0.0.1", "-recvIP", "127.0.0.1", "-recv",
                 str(four_digit_udp_port()), "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqtttopic",
                 "bench/logging", "-mqttclientid", f"deckwarden-log-{name}"],
                stdout=stdout,
                stderr=subprocess.DEVNULL,
            )

        to_pipe = logging_service("pipe", subprocess.PIPE)
        pipe_log = Log(to_pipe.stdout)
        log_file = open(f"{work.name}/service.log", "wb")
        to_file = logging_service("file", log_file)
        unread, unread_end = os.pipe()
        fcntl.fcntl(unread_end, 1031, 4096)  # F_SETPIPE_SZ: one page
        to_unread = logging_service("unread", unread_end)
        os.close(unread_end)
        say(f"a second service against wingsim on {sim_address}:{CONSOLE_PORT}, the floor program against "
            f"one on {floor_sim_address}:{CONSOLE_PORT}")

        service_start = time.monotonic()
        service = processes.start(
            [f"{BUILD}/deckwarden", "-wing", console.address, "-recvIP", "127.0.0.1", "-recv", str(recv_port),
             "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqtttopic", TOPIC],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        log = Log(service.stdout)

        # 1. The healthy run: memory, threads, CPU per tick and the poll's grid.
        say(f"healthy console for {SECONDS} s")
        console.wait_polls(2, 15)
        # The first tick finds the table still empty; after that a healthy console is quiet.
        settled = console.last_poll_monotonic() + 0.5
        time.sleep(0.5)
        first_poll_index = len(console.poll_times())
        cpu_start = cpu_ns(service.pid)
        window_start = time.monotonic()
        paired_usage, floor_usage = Usage(paired.pid), Usage(floor.pid)
        discovering_usage = Usage(discovering.pid)
        log_usages = {name: Usage(p.pid) for name, p in (("pipe", to_pipe), ("file", to_file), ("unread", to_unread))}
        pipe_lines_start = len(pipe_log.lines)
        # The ratio measured again in each third of the window, to show how much it wanders.
        part_length = max(1.0, (SECONDS - (window_start - service_start)) / 3)
        parts = [(cpu_ns(paired.pid)[0], cpu_ns(floor.pid)[0])]
        while time.monotonic() - service_start < SECONDS:
            time.sleep(0.1)
            if len(parts) < 3 and time.monotonic() - window_start >= len(parts) * part_length:
                parts.append((cpu_ns(paired.pid)[0], cpu_ns(floor.pid)[0]))
            if service.poll() is not None or paired.poll() is not None:
                raise RuntimeError("deckwarden ended during the healthy run")
        # Sampled half-way between two polls, as at the start.
        time.sleep(max(0.0, console.last_poll_monotonic() + 0.5 - time.monotonic()))
        polls = console.poll_times()
        cpu_end = cpu_ns(service.pid)
        # Both tick once a second on grids of their own: a window of whole seconds holds as
        # many ticks of each, give or take a part of one.
        paired_ticks = max(1, round(time.monotonic() - window_start))
        paired_usage.finish(paired_ticks)
        floor_usage.finish(paired_ticks)
        discovering_usage.finish(paired_ticks)
        for usage in log_usages.values():
            usage.finish(paired_ticks)
        lines_per_tick = (len(pipe_log.lines) - pipe_lines_start) / paired_ticks
        unread_rss, unread_threads = proc_status(to_unread.pid)
        parts.append((paired_usage.end[0][0], floor_usage.end[0][0]))
        part_ratios = [(b[0] - a[0]) / max(1, b[1] - a[1]) for a, b in zip(parts, parts[1:])]
        ticks = len(polls) - first_poll_index
        cpu_per_tick_ms = (cpu_end[0] - cpu_start[0]) / ticks / 1e6
        jiffy_per_tick_ms = (cpu_end[1] - cpu_start[1]) * 1000 / os.sysconf("SC_CLK_TCK") / ticks
        rss, threads = proc_status(service.pid)
        paired_rss, paired_threads = proc_status(paired.pid)
        discovering_rss, discovering_threads = proc_status(discovering.pid)
        confirming_rss, confirming_threads = proc_status(confirming.pid)
        confirming_sent = sum(1 for _, line in confirming_log.lines if "Sending alert" in line)
        confirming_errors = sum(1 for _, line in confirming_log.lines if "Error sending MQTT alert" in line)
        processes.stop(confirming)
        floor_rss, _ = proc_status(floor.pid)
        sub_rss, sub_threads = proc_status(mosquitto_sub.pid)
        dump_rss, dump_threads = proc_status(oscdump.pid)
        healthy_lines = [line for t, line in log.lines + paired_log.lines if settled <= t]
        processes.stop(paired)
        say(f"{BIRTH_SECONDS} s of Home Assistant birth messages at the discovering service")
        birth = birth_flood(broker_port, discovering.pid, discovering_log, BIRTH_SECONDS)
        if discovering.poll() is not None:
            raise RuntimeError("deckwarden ended during the birth flood")
        processes.stop(discovering)
        for p in (to_pipe, to_file, to_unread):
            processes.stop(p)
        os.close(unread)
        processes.stop(floor)

        # 1b. A festival's fleet: 24 services side by side, each against a wingsim of its own, with
        # a status topic, discovery and -mqttqos 1, as scripts/festival starts them.
        say(f"{FLEET} services against {FLEET} wingsims for {FLEET_SECONDS} s")
        started_before = len(processes.running)
        fleet = []
        for n in range(1, FLEET + 1):
            fleet_sim = start_wingsim(processes)
            fleet.append(processes.start(
                [f"{BUILD}/deckwarden", "-wing", fleet_sim, "-recvIP", "127.0.0.1", "-recv",
                 str(four_digit_udp_port()), "-mqttbroker", f"127.0.0.1:{broker_port}", "-mqttqos", "1",
                 "-mqtttopic", "bench/fleet/alert", "-mqttclientid", f"deckwarden-fleet-{n:02}",
                 "-mqttstatustopic", f"bench/fleet/{n:02}/status", "-mqttdiscovery", "bench-fleet"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            ))
        time.sleep(5)  # connected, discovery sent, the first ticks past
        fleet_start = time.monotonic()
        fleet_usage = [Usage(p.pid) for p in fleet]
        time.sleep(FLEET_SECONDS)
        fleet_ticks = max(1, round(time.monotonic() - fleet_start))
        for usage in fleet_usage:
            usage.finish(fleet_ticks)
        if any(p.poll() is not None for p in fleet):
            raise RuntimeError("a service of the fleet ended")
        fleet_pss = sum(pss_kib(p.pid) for p in fleet)
        fleet_rss = sum(proc_status(p.pid)[0] for p in fleet)
        fleet_cpu = sum(u.cpu_ms() for u in fleet_usage)
        for p in processes.running[started_before:]:
            processes.stop(p)
        del processes.running[started_before:]

        # 2. Alerts: the console stops recording; the alert goes out on the 15th failing tick.
        latencies = []
        for n in range(ALERTS):
            say(f"alert {n + 1} of {ALERTS}: recording stops (about 16 s)")
            before = subscriber.count()
            console.mode = "STOP"
            arrival, payload = subscriber.wait_message(before, 30)
            json.loads(payload)
            due_poll = max(t for t in console.poll_times() if t <= arrival)
            latencies.append((arrival - due_poll) * 1000)
            console.mode = "REC"
            console.wait_polls(3, 10)  # answered REC, then one evaluation that resets the count
        # The grid over the first 61 polls (60 ticks apart): the healthy run and what followed.
        grid_polls = console.poll_times()[:61]
        grid_median, grid_max, grid_drift = grid_deviation(grid_polls)
        pub_times = []
        for n in range(5):
            before = subscriber.count()
            launched = time.time()
            subprocess.run(
                ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", TOPIC, "-m", "{}"], check=True
            )
            arrival, _ = subscriber.wait_message(before, 10)
            pub_times.append((arrival - launched) * 1000)

        # 3. Floods of console answers: first at the bare receive loop, then at the service.
        say(f"flood of {FLOOD} answers at the bare receive loop")
        loop_port = free_port(socket.SOCK_DGRAM)
        loop = processes.start(
            [f"{BUILD}/bench/bench_recv_loop", "127.0.0.1", str(loop_port)], stdout=subprocess.PIPE
        )
        loop_log = Log(loop.stdout)
        wait_for(lambda: loop_log.find("ready"), 5, "the receive loop")
        marker = osc_message("/bench/marker", "")
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((console.address, 0))
        references = []
        for _ in range(FLOOD_RUNS):
            seen = len(loop_log.lines)
            references.append(
                flood(
                    console,
                    loop_port,
                    lambda: sender.sendto(marker, ("127.0.0.1", loop_port)),
                    lambda after: int(
                        wait_for(lambda: loop_log.find("marker", after), 30, "the marker")[1].split()[2]
                    )
                    / 1e9,
                )
            )
        reference = max(references)

        say(f"flood of {FLOOD} answers at deckwarden")
        console.mode = None  # only the flood writes the table now
        console.wait_polls(2, 10)

        def last_answers():
            # The table must end on these: no recording, which the next tick reports.
            sender.sendto(state_answer(1, "PAUSE"), ("127.0.0.1", recv_port))
            sender.sendto(state_answer(2, "PAUSE"), ("127.0.0.1", recv_port))
            sender.sendto(marker, ("127.0.0.1", recv_port))

        measures = [
            flood(
                console,
                recv_port,
                last_answers,
                lambda after: wait_for(lambda: log.find("/bench/marker", after), 60, "the marker in the log")[0],
            )
            for _ in range(FLOOD_RUNS)
        ]
        measured = max(measures)
        marker_seen = time.monotonic()
        current = wait_for(lambda: log.find("NOT_RECORDING", marker_seen - 0.5), 5, "the flood's last answers")
        if service.poll() is not None:
            raise RuntimeError("deckwarden ended during the flood")
        flood_rss, _ = proc_status(service.pid)
        say("hostile floods from the console's address")
        hostile_peak, hostile_log, hostile_seconds = hostile_flood(console.address, recv_port, service.pid, log)
    finally:
        processes.stop_all()
        if console:
            console.close()
        work.cleanup()

    micro = micro_benchmarks()

    # --- The table -------------------------------------------------------------------------
    def verdict(ok):
        return "met" if ok else "MISSED"

    cpu_ratio = paired_usage.cpu_ms() / floor_usage.cpu_ms()
    paired_switches, floor_switches = paired_usage.switches(), floor_usage.switches()
    weakest = min(measures)
    rows = [
        (
            f"resident memory and threads after {SECONDS} s, healthy console",
            f"{rss / 1024:.1f} MiB, {threads} threads (beside wingsim: {paired_rss / 1024:.1f} MiB, "
            f"{paired_threads} threads)",
            f"mosquitto_sub {sub_rss / 1024:.1f} MiB + oscdump {dump_rss / 1024:.1f} MiB = "
            f"{(sub_rss + dump_rss) / 1024:.1f} MiB ({sub_threads} and {dump_threads} threads)",
            "RSS at most 4.8 MiB and at most theirs added together; 1 thread",
            verdict(
                max(rss, paired_rss) <= min(4.8 * 1024, sub_rss + dump_rss) and max(threads, paired_threads) == 1
            ),
        ),
        (
            f"CPU time per tick against wingsim (over {paired_usage.ticks} ticks)",
            f"{paired_usage.cpu_ms():.3f} ms = {cpu_ratio:.2f} x the floor (utime+stime: "
            f"{paired_usage.jiffy_ms():.2f} ms; in each part of the run "
            + ", ".join(f"{r:.2f}" for r in part_ratios)
            + " x)",
            f"floor program {floor_usage.cpu_ms():.3f} ms (utime+stime: {floor_usage.jiffy_ms():.2f} ms)",
            "at most 1.2 x the floor",
            verdict(cpu_ratio <= 1.2),
        ),
        (
            "with -mqttqos 1, alerting (recording stopped): memory and threads",
            f"{confirming_rss / 1024:.1f} MiB, {confirming_threads} thread(s); {confirming_sent} alerts sent, "
            f"{confirming_errors} error lines",
            f"the same at QoS 0, healthy, beside wingsim: {paired_rss / 1024:.1f} MiB",
            "RSS at most 4.8 MiB; 1 thread; an alert sent and no error line",
            verdict(
                confirming_rss <= 4.8 * 1024
                and confirming_threads == 1
                and confirming_sent >= 1
                and confirming_errors == 0
            ),
        ),
        (
            "with a status topic and Home Assistant discovery: memory, threads, CPU per tick",
            f"{discovering_rss / 1024:.1f} MiB, {discovering_threads} threads, "
            f"{discovering_usage.cpu_ms():.3f} ms = {discovering_usage.cpu_ms() / floor_usage.cpu_ms():.2f} x the floor",
            f"floor program {floor_usage.cpu_ms():.3f} ms",
            "RSS under 5 MiB; 1 thread; at most 1.2 x the floor",
            verdict(
                discovering_rss < 5 * 1024
                and discovering_threads == 1
                and discovering_usage.cpu_ms() <= 1.2 * floor_usage.cpu_ms()
            ),
        ),
        (
            f"Home Assistant birth flood: {birth[3]:.0f} s of \"online\" at full speed",
            f"peak {birth[0] / 1024:.1f} MiB; CPU {birth[1] * 100:.1f} % of a core during; idle "
            f"{birth[5]:.1f} s after it (the broker's backlog), then {birth[2] * 100:.2f} % over 5 s; "
            f"{birth[4]} log lines",
            f"quiet: {discovering_rss / 1024:.1f} MiB, {discovering_usage.cpu_ms() / 10:.2f} % of a core",
            "peak under 16 MiB; idle within 15 s, then at most 1.2 x quiet + 0.1 %",
            verdict(
                birth[0] < 16 * 1024
                and birth[5] < 15
                and birth[2] * 100 <= 1.2 * discovering_usage.cpu_ms() / 10 + 0.1
            ),
        ),
        (
            f"CPU time per tick with {lines_per_tick:.1f} log lines a tick, standard output on a pipe",
            f"read: {log_usages['pipe'].cpu_ms():.3f} ms = "
            f"{log_usages['pipe'].cpu_ms() / log_usages['file'].cpu_ms():.2f} x the file; nobody reading "
            f"(one page, lines dropped): {log_usages['unread'].cpu_ms():.3f} ms, {unread_rss / 1024:.1f} MiB, "
            f"{unread_threads} thread",
            f"on a file {log_usages['file'].cpu_ms():.3f} ms",
            "read pipe at most 1.2 x the file; unread pipe as little",
            verdict(
                log_usages["pipe"].cpu_ms() <= 1.2 * log_usages["file"].cpu_ms()
                and log_usages["unread"].cpu_ms() <= 1.2 * log_usages["file"].cpu_ms()
            ),
        ),
        (
            f"{FLEET} services side by side, each against its own wingsim, with a status topic, discovery and "
            f"-mqttqos 1 (over {fleet_ticks} ticks): PSS and CPU per tick, summed",
            f"PSS {fleet_pss / 1024:.1f} MiB ({fleet_pss / 1024 / FLEET:.2f} MiB each; RSS summed "
            f"{fleet_rss / 1024:.1f} MiB); CPU {fleet_cpu:.3f} ms per tick = {fleet_cpu / 10:.2f} % of a core",
            f"{FLEET} x the discovering service alone: RSS {FLEET * discovering_rss / 1024:.1f} MiB, "
            f"{FLEET * discovering_usage.cpu_ms():.3f} ms ({fleet_cpu / (FLEET * discovering_usage.cpu_ms()):.2f} x "
            f"that); {FLEET} x the floor {FLEET * floor_usage.cpu_ms():.3f} ms",
            f"PSS at most {FLEET} x 4.8 MiB; CPU at most 1.2 x {FLEET} x the discovering service alone",
            verdict(fleet_pss <= FLEET * 4.8 * 1024 and fleet_cpu <= 1.2 * FLEET * discovering_usage.cpu_ms()),
        ),
        (
            "context switches per tick, voluntary + involuntary",
            f"{paired_switches[0]:.1f} + {paired_switches[1]:.2f} ("
            + ", ".join(f"{v:.1f} + {i:.2f}" for v, i in paired_usage.thread_switches())
            + " by thread)",
            f"floor program {floor_switches[0]:.1f} + {floor_switches[1]:.2f}",
            "—",
            "",
        ),
        (
            f"receiver throughput: answers per second handled, table still current ({FLOOD_RUNS} floods)",
            f"weakest flood {weakest[0]:,.0f}/s = {weakest[0] / reference[0]:.2f} of the bare loop "
            f"({weakest[1]:,} of {weakest[2]:,} handled, {weakest[3]:,} dropped by the kernel, "
            f"{weakest[4]:.3f} s to the marker)",
            f"bare recvfrom loop, best flood {reference[0]:,.0f}/s ({reference[1]:,} of {reference[2]:,}, "
            f"{reference[3]:,} dropped); sent at {weakest[5]:,.0f}/s",
            "every flood at least half of it",
            verdict(all(m[0] >= reference[0] / 2 for m in measures) and current is not None),
        ),
        (
            "peak resident memory under hostile floods (8,000 datagrams from the console's address)",
            f"{hostile_peak / 1024:.1f} MiB; {hostile_log / 1024:.1f} KiB of log in {hostile_seconds:.1f} s",
            f"healthy {rss / 1024:.1f} MiB",
            "under 8 MiB",
            verdict(hostile_peak < 8 * 1024),
        ),
        (
            f"deviation of the poll from the one-second grid over {len(grid_polls) - 1} ticks",
            f"median {grid_median:.3f} ms, max {grid_max:.3f} ms, drift {grid_drift:+.3f} ms over the run",
            "—",
            "median under 2 ms, no drift",
            verdict(grid_median < 2 and abs(grid_drift) < 1),
        ),
        (
            f"due tick to PUBLISH at a real broker ({len(latencies)} alerts)",
            f"median {statistics.median(latencies):.3f} ms, max {max(latencies):.3f} ms",
            f"mosquitto_pub connect and publish: median {statistics.median(pub_times):.3f} ms",
            "under 5 ms",
            verdict(max(latencies) < 5),
        ),
    ]
    print("| figure | measured | reference in the same run | target | |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    print("Answers per second handled in each flood: bare loop "
          + ", ".join(f"{r[0]:,.0f}" for r in references) + "; deckwarden "
          + ", ".join(f"{r[0]:,.0f}" for r in measures) + ".")
    print("CPU per tick by thread, in the order they were started (ms): beside wingsim "
          + ", ".join(f"{ms:.3f}" for ms in paired_usage.thread_cpu_ms())
          + f"; beside the timing console {(cpu_end[0] - cpu_start[0]) / ticks / 1e6:.3f} in all ("
          + ", ".join(f"{(cpu_end[2][tid] - cpu_start[2].get(tid, 0)) / ticks / 1e6:.3f}" for tid in sorted(cpu_end[2]))
          + f") over {ticks} ticks.")
    print(f"The floor program's resident memory: {floor_rss / 1024:.1f} MiB.")
    print(
        f"In-process, CPU per call: the poll of one tick {micro['BM_StatusPoll'] / 1000:.0f} us; one request "
        f"as sent {micro['BM_ServiceSend'] / 1000:.1f} us, through a bare socket of its own "
        f"{micro['BM_BareSocketSend'] / 1000:.1f} us, through one kept socket {micro['BM_KeptSocketSend'] / 1000:.1f} us; "
        f"decoding and handling one answer {micro['BM_DecodeAndHandle/state']:.0f} ns (state), "
        f"{micro['BM_DecodeAndHandle/sdfree']:.0f} ns (sdfree); one log line to a read pipe "
        f"{micro['BM_LogLineToPipe']:.0f} ns, as a plain write(2) {micro['BM_PlainWriteToPipe']:.0f} ns; "
        f"to a read terminal {micro['BM_LogLineToTerminal']:.0f} ns, as a plain write(2) "
        f"{micro['BM_PlainWriteToTerminal']:.0f} ns."
    )
    print(f"After the flood: {flood_rss / 1024:.1f} MiB resident; the next tick reported the flood's last "
          f"answers: {current[1]!r}.")
    unexpected = [line for line in healthy_lines if line]
    if unexpected:
        print(f"The healthy run logged {len(unexpected)} lines, the first: {unexpected[0]!r}")


def interrupted(*_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    try:
        main()
    except KeyboardInterrupt:
        say("interrupted; everything started is stopped")
        sys.exit(130)
    except RuntimeError as error:
        say(f"failed: {error}")
        sys.exit(1)
