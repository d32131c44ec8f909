#!/usr/bin/env python3
"""A festival on one machine: 24 consoles and 24 services, on a RabbitMQ cluster of three nodes
and, as the reference, on one mosquitto.

    festival.py BUILD_DIR

Runs in a network namespace of its own (scripts/festival enters it), so that every address of
127.0.0.0/8 is its own: the nodes on 127.0.1.1-3, mosquitto on 127.0.1.10, the consoles on
127.0.2.1-24. Each service has its own console, client ID, alert topic, status topic and
discovery, and all of them know every broker of the run (-mqttqos 1). A quarter of the
consoles stop recording, a quarter fill their cards, a quarter go dark, a quarter stay well.
On the cluster, the node that most services use is killed and started again, and then the node
that most use then is frozen (SIGSTOP, its packets dropped) and thawed. A subscriber on every
broker stamps each alert as it arrives. Prints one table; progress goes to standard error.

FESTIVAL_SECONDS (default 180): length of each run (the cluster's faults end 155 s in); FESTIVAL_NET_TICK (default 10): the
cluster's Erlang net tick time, in seconds; FESTIVAL_RUNS (default "cluster mosquitto");
FESTIVAL_LOGS: a folder to keep each service's output in, each line with its second in the run.
"""

import json
import os
import re
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
SECONDS = int(os.environ.get("FESTIVAL_SECONDS", "180"))
NET_TICK = int(os.environ.get("FESTIVAL_NET_TICK", "10"))
RUNS = os.environ.get("FESTIVAL_RUNS", "cluster mosquitto").split()
LOGS = os.environ.get("FESTIVAL_LOGS")
INSTANCES = 24
MQTT_PORT = 1883
NODES = ["127.0.1.1", "127.0.1.2", "127.0.1.3"]
MOSQUITTO = "127.0.1.10"
SCRIPTS = "/usr/lib/rabbitmq/bin/"
LATE = 15.0  # s after an alert fell due
LOST = 60.0  # s without it: lost
# What each quarter of the consoles does, in order; the last quarter stays well.
FAILURES = ["recording stopped", "card filling", "console dark", None]


def say(text):
    print(f"[festival] {text}", file=sys.stderr, flush=True)


# --- Processes -----------------------------------------------------------------------------


class Stamped:
    """A process's standard output, each line stamped (time.time()) as it is read."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append((time.time(), raw.decode(errors="replace").rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in line for _, line in self.snapshot()):
                return True
            time.sleep(0.05)
        return False


class Processes:
    """Everything the festival started, each in a process group of its own; stop_all ends them
    all, also after a failure or Ctrl-C."""

    def __init__(self):
        self.running = []

    def start(self, argv, env=None, stdin=subprocess.DEVNULL, log=None):
        process = subprocess.Popen(
            argv,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=log if log is not None else subprocess.STDOUT,
            env={**os.environ, **(env or {})},
            start_new_session=True,
        )
        self.running.append(process)
        return process, Stamped(process)

    def kill(self, process):
        try:
            os.killpg(process.pid, signal.SIGCONT)
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    def stop_all(self):
        for process in reversed(self.running):
            if process.poll() is None:
                self.kill(process)
        self.running = []


def run(argv, env=None, timeout=60):
    return subprocess.run(argv, env={**os.environ, **(env or {})}, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout).returncode == 0


def wait_tcp(address, port, timeout):
    import socket

    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


# --- Brokers -------------------------------------------------------------------------------


class Rules:
    """An nftables table of the festival's own namespace: drops every packet of one address."""

    TABLE = "festival"

    def __init__(self):
        self.apply("")

    def apply(self, rules):
        script = (f"table inet {self.TABLE} {{}}\ndelete table inet {self.TABLE}\n"
                  f"table inet {self.TABLE} {{\n chain input {{\n  type filter hook input priority 0; "
                  f"policy accept;\n{rules} }}\n}}\n")
        subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)

    def cut(self, address):
        self.apply(f"  ip daddr {address} drop\n  ip saddr {address} drop\n")

    def heal(self):
        self.apply("")


class Cluster:
    """Three RabbitMQ nodes with the MQTT plugin, one cookie made for this run (mode 0600)."""

    def __init__(self, processes, work):
        self.processes, self.work = processes, work
        self.home = os.path.join(work, "rabbit")
        os.makedirs(self.home)
        cookie = os.path.join(self.home, ".erlang.cookie")
        fd = os.open(cookie, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, secrets.token_hex(16).encode())
        os.close(fd)
        open(os.path.join(self.home, "rabbitmq-env.conf"), "w").close()
        self.epmd, _ = processes.start(["epmd", "-address", ",".join(["127.0.0.1"] + NODES)])
        if not wait_tcp("127.0.0.1", 4369, 10):
            raise RuntimeError("epmd did not start")
        self.servers = [None] * len(NODES)
        self.vms = [0] * len(NODES)
        for i, address in enumerate(NODES):
            d = self.dir(i)
            os.makedirs(d)
            with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
                f.write(f"listeners.tcp.1 = {address}:5672\nmqtt.listeners.tcp.1 = {address}:{MQTT_PORT}\n"
                        "mqtt.allow_anonymous = true\ncluster_partition_handling = autoheal\n"
                        "log.console = false\n")
            with open(os.path.join(d, "enabled_plugins"), "w") as f:
                f.write("[rabbitmq_mqtt].\n")
        started = time.time()
        for i in range(len(NODES)):
            self.launch(i)
        for i in range(len(NODES)):
            self.await_running(i)
        joins = [threading.Thread(target=self.join, args=(i,)) for i in range(1, len(NODES))]
        for t in joins:
            t.start()
        for t in joins:
            t.join()
        for i in range(len(NODES)):
            self.await_running(i)
        self.start_seconds = time.time() - started
        self.rules = Rules()

    def dir(self, i):
        return os.path.join(self.home, f"node{i + 1}")

    def name(self, i):
        return f"rabbit{i + 1}@{NODES[i]}"

    def env(self, i):
        d, tick = self.dir(i), f"-kernel net_ticktime {NET_TICK}"
        erlang_address = "{" + NODES[i].replace(".", ",") + "}"
        return {
            "HOME": self.home, "RABBITMQ_CONF_ENV_FILE": os.path.join(self.home, "rabbitmq-env.conf"),
            "RABBITMQ_NODENAME": self.name(i), "RABBITMQ_USE_LONGNAME": "true",
            "RABBITMQ_NODE_IP_ADDRESS": NODES[i], "RABBITMQ_NODE_PORT": "5672",
            "RABBITMQ_DIST_PORT": str(25672 + i), "RABBITMQ_MNESIA_BASE": os.path.join(d, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(d, "log"), "RABBITMQ_CONFIG_FILE": os.path.join(d, "rabbitmq.conf"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(d, "enabled_plugins"),
            "RABBITMQ_PID_FILE": os.path.join(d, "pid"), "ERL_CRASH_DUMP": os.path.join(d, "erl_crash.dump"),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": f"{tick} -kernel inet_dist_use_interface {erlang_address}",
            "RABBITMQ_CTL_ERL_ARGS": tick,
        }

    def ctl(self, i, *args, timeout=60):
        return run([SCRIPTS + "rabbitmqctl", "-q", "-n", self.name(i), *args], self.env(i), timeout)

    def launch(self, i):
        pid_file = os.path.join(self.dir(i), "pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        self.servers[i], _ = self.processes.start([SCRIPTS + "rabbitmq-server"], self.env(i),
                                                  log=subprocess.DEVNULL)

    def await_running(self, i):
        pid_file = os.path.join(self.dir(i), "pid")
        if not self.ctl(i, "wait", "--timeout", "90", pid_file, timeout=100) or not wait_tcp(NODES[i], MQTT_PORT, 30):
            raise RuntimeError(f"{self.name(i)} did not start; its log is in {self.dir(i)}/log")
        with open(pid_file) as f:
            self.vms[i] = int(f.read().strip())

    def join(self, i):
        for step in (["stop_app"], ["join_cluster", self.name(0)], ["start_app"]):
            if not self.ctl(i, *step):
                raise RuntimeError(f"{self.name(i)}: rabbitmqctl {step[0]} failed")

    def kill(self, i):
        self.processes.kill(self.servers[i])

    def start(self, i):
        self.launch(i)
        self.await_running(i)

    def freeze(self, i):
        os.kill(self.vms[i], signal.SIGSTOP)
        self.rules.cut(NODES[i])

    def thaw(self, i):
        self.rules.heal()
        os.kill(self.vms[i], signal.SIGCONT)


class Mosquitto:
    def __init__(self, processes, work):
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {MQTT_PORT} {MOSQUITTO}\nallow_anonymous true\nuser root\n")
        started = time.time()
        self.process, _ = processes.start(["mosquitto", "-c", conf], log=subprocess.DEVNULL)
        if not wait_tcp(MOSQUITTO, MQTT_PORT, 10):
            raise RuntimeError("mosquitto did not start")
        self.start_seconds = time.time() - started


class Watch:
    """A subscriber to every alert topic on each broker, started again when its broker is."""

    def __init__(self, processes, addresses):
        self.processes, self.logs = processes, []
        for address in addresses:
            self.subscribe(address)

    def subscribe(self, address):
        process, log = self.processes.start(
            ["mosquitto_sub", "-h", address, "-p", str(MQTT_PORT), "-q", "1", "-t", "festival/+/alert",
             "-i", f"watch-{len(self.logs)}", "-F", "%U %t %p"])
        self.logs.append(log)
        probe = f"festival/probe{len(self.logs)}/alert"
        deadline = time.time() + 20
        while time.time() < deadline:
            run(["mosquitto_pub", "-h", address, "-p", str(MQTT_PORT), "-t", probe, "-m", "probe"], timeout=5)
            if log.wait(probe, 1):
                return
        raise RuntimeError(f"no subscription on {address}")

    def arrivals(self, topic):
        """(time, alert text) of each message on `topic`, earliest first, from every broker."""
        found = []
        for log in self.logs:
            for _, line in log.snapshot():
                fields = line.split(" ", 2)
                if len(fields) == 3 and fields[1] == topic:
                    try:
                        found.append((float(fields[0]), json.loads(fields[2])["msg"]))
                    except (ValueError, KeyError, TypeError):
                        found.append((float(fields[0]), fields[2]))
        return sorted(found)


# --- The services and their consoles ---------------------------------------------------------


def node_of(pid, addresses):
    """The broker address of the established MQTT connection that `pid` holds, from the socket
    table of this namespace and the process's descriptors."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return None
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if fields[3] != "01" or fields[9] not in inodes:
                continue
            host, port = fields[2].split(":")
            if int(port, 16) != MQTT_PORT:
                continue
            a = int(host, 16)
            address = f"{a & 255}.{(a >> 8) & 255}.{(a >> 16) & 255}.{a >> 24}"
            if address in addresses:
                return address
    return None


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Fleet:
    """24 wingsims and 24 services against `brokers`; instance n (1-based) has console 127.0.2.n."""

    def __init__(self, processes, brokers, qos="1"):
        self.consoles, self.services, self.logs = [], [], []
        broker_list = ",".join(f"tcp://{b}:{MQTT_PORT}" for b in brokers)
        for n in range(1, INSTANCES + 1):
            console, console_log = processes.start(
                [os.path.join(BUILD, "wingsim"), "-listen", f"127.0.2.{n}"], stdin=subprocess.PIPE)
            if not console_log.wait("wingsim listening on", 5):
                raise RuntimeError(f"wingsim on 127.0.2.{n} did not start")
            self.consoles.append(console)
        for n in range(1, INSTANCES + 1):
            service, log = processes.start([
                os.path.join(BUILD, "deckwarden"), "-wing", f"127.0.2.{n}", "-recvIP", "127.0.0.1",
                "-recv", str(20000 + n), "-mqttbroker", broker_list, "-mqttqos", qos,
                "-mqttclientid", f"festival-{n:02}", "-mqtttopic", f"festival/{n:02}/alert",
                "-mqttstatustopic", f"festival/{n:02}/status", "-mqttdiscovery", "homeassistant"])
            self.services.append(service)
            self.logs.append(log)
        self.cpu_start = [cpu_seconds(s.pid) for s in self.services]

    def command(self, n, *lines):
        stream = self.consoles[n].stdin
        stream.write("".join(line + "\n" for line in lines).encode())
        stream.flush()

    def fail(self):
        """A quarter of the consoles each: recording stopped, card filling, console dark."""
        quarter = INSTANCES // len(FAILURES)
        for n in range(INSTANCES):
            failure = FAILURES[n // quarter]
            if failure == "recording stopped":
                self.command(n, "slot1 STOP", "slot2 STOP")
            elif failure == "card filling":
                self.command(n, "free1 300000", "free2 420000")  # under the 10 minutes
            elif failure == "console dark":
                self.command(n, "silent on")

    def in_use(self, addresses):
        return [node_of(s.pid, addresses) for s in self.services]


# --- One run ---------------------------------------------------------------------------------


def busiest(in_use, candidates):
    counts = {a: in_use.count(a) for a in candidates}
    return max(candidates, key=lambda a: counts[a])


def one_run(kind, processes, work):
    os.makedirs(work)
    say(f"{kind}: starting the brokers")
    if kind == "cluster":
        brokers = Cluster(processes, work)
        addresses = NODES
    else:
        brokers = Mosquitto(processes, work)
        addresses = [MOSQUITTO]
    watch = Watch(processes, addresses)
    say(f"{kind}: brokers up in {brokers.start_seconds:.1f} s; 24 consoles and 24 services")
    fleet = Fleet(processes, addresses)
    begun = time.time()
    events = []

    def at(second):
        while time.time() - begun < second:
            time.sleep(0.05)

    at(5)
    fleet.fail()
    first_nodes = fleet.in_use(addresses)
    if kind == "cluster":
        # The STOP alerts fall due about 20 s, 80 s and 140 s in, the full cards' 65 s and 125 s:
        # each fault begins a few seconds before alerts are due.
        at(78)
        killed = NODES.index(busiest(fleet.in_use(addresses), NODES))
        events.append((time.time() - begun, f"killed {NODES[killed]}"))
        brokers.kill(killed)
        at(95)
        brokers.start(killed)
        watch.subscribe(NODES[killed])
        events.append((time.time() - begun, f"restarted {NODES[killed]}"))
        at(121)
        frozen = NODES.index(busiest(fleet.in_use(addresses), [a for a in NODES if a != NODES[killed]]))
        events.append((time.time() - begun, f"froze {NODES[frozen]}"))
        brokers.freeze(frozen)
        at(155)
        brokers.thaw(frozen)
        events.append((time.time() - begun, f"thawed {NODES[frozen]}"))
    at(SECONDS)
    last_nodes = fleet.in_use(addresses)
    duration = time.time() - begun
    result = {
        "kind": kind, "start": brokers.start_seconds, "events": events,
        "first": first_nodes, "last": last_nodes,
        "pss": [pss_kib(s.pid) for s in fleet.services],
        "cpu": [(cpu_seconds(s.pid) - c) / duration * 100 for s, c in zip(fleet.services, fleet.cpu_start)],
        "alive": sum(s.poll() is None for s in fleet.services),
    }
    # An alert due near the end has its time to arrive; those due later do not count.
    time.sleep(LATE)
    for service in fleet.services:
        processes.kill(service)
    expected = received = lost = late = 0
    lateness, reconnections, errors, noticed = [], [], {}, {}
    for n, log in enumerate(fleet.logs, start=1):
        lines = log.snapshot()
        if LOGS:
            os.makedirs(os.path.join(LOGS, kind), exist_ok=True)
            with open(os.path.join(LOGS, kind, f"{n:02}.log"), "w") as f:
                f.writelines(f"{stamp - begun:7.2f} {line}\n" for stamp, line in lines)
        arrived = watch.arrivals(f"festival/{n:02}/alert")
        for stamp, line in lines:
            if line.startswith("Sending alert: ") and stamp - begun <= SECONDS:
                # The first arrival of the same text not taken by an earlier alert; a second
                # copy (a resend) stays untaken.
                expected += 1
                text = line[len("Sending alert: "):]
                first = next((k for k, (t, msg) in enumerate(arrived)
                              if msg == text and stamp - 2 <= t <= stamp + LOST), None)
                if first is None:
                    lost += 1
                    continue
                received += 1
                delay = max(0.0, arrived[first][0] - stamp)
                del arrived[first]
                lateness.append(delay)
                late += delay > LATE
            if "rror" in line or line.startswith(("Lost the connection", "Cannot connect")):
                key = re.sub(r"festival-\d\d", "festival-NN", line)
                errors[key] = errors.get(key, 0) + 1
        lost_at = None
        for stamp, line in lines:
            if line.startswith("Lost the connection"):
                lost_at = stamp
                # How long after the latest fault the instance noticed it.
                faults = [e for e in events if e[0] <= stamp - begun and not e[1].startswith(("restarted", "thawed"))]
                if faults:
                    noticed.setdefault(faults[-1][1], []).append(stamp - begun - faults[-1][0])
            elif line.startswith("Connected to the MQTT broker at ") and lost_at is not None:
                reconnections.append((stamp - lost_at, line[len("Connected to the MQTT broker at "):]))
                lost_at = None
    result.update(expected=expected, received=received, lost=lost, late=late, lateness=lateness,
                  reconnections=reconnections, errors=errors, noticed=noticed)
    processes.stop_all()
    return result


def spread(addresses):
    counts = {}
    for a in addresses:
        counts[a or "none"] = counts.get(a or "none", 0) + 1
    return ", ".join(f"{a} ×{c}" for a, c in sorted(counts.items()))


def figures(values, unit, digits=1):
    if not values:
        return "-"
    return (f"min {min(values):.{digits}f}, median {statistics.median(values):.{digits}f}, "
            f"max {max(values):.{digits}f} {unit}")


def report(results):
    print("\n| run | brokers up | alerts expected | received | lost | late (>15 s) | worst delay |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        worst = f"{max(r['lateness']):.1f} s" if r["lateness"] else "-"
        print(f"| {r['kind']} | {r['start']:.1f} s | {r['expected']} | {r['received']} | {r['lost']} "
              f"| {r['late']} | {worst} |")
    for r in results:
        print(f"\n{r['kind']}:")
        for second, what in r["events"]:
            print(f"  +{second:5.1f} s  {what}")
        print(f"  instances per broker at the start: {spread(r['first'])}")
        print(f"  instances per broker at the end:   {spread(r['last'])}")
        for fault, delays in r["noticed"].items():
            print(f"  {fault}: {len(delays)} instances said they lost it, {figures(delays, 's after it')}")
        times = [t for t, _ in r["reconnections"]]
        print(f"  reconnections: {len(times)}, each from the lost line to the next connection: {figures(times, 's', 2)}")
        print(f"  reconnected to: {spread(a for _, a in r['reconnections'])}")
        pss = [p / 1024 for p in r["pss"]]
        print(f"  PSS per instance: {figures(pss, 'MiB', 2)}; sum {sum(pss):.1f} MiB")
        print(f"  CPU per instance: {figures(r['cpu'], '% of a core', 2)}; sum {sum(r['cpu']):.2f} %")
        print(f"  services still running at the end: {r['alive']} of {INSTANCES}")
        print(f"  error and connection lines: {sum(r['errors'].values())}")
        for line, count in sorted(r["errors"].items(), key=lambda e: -e[1])[:12]:
            print(f"    {count:3} × {line[:150]}")


def main():
    if os.geteuid() != 0:
        sys.exit("festival: needs root, for the namespace, its nftables rules and the nodes")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    processes = Processes()

    def interrupted(*_):
        processes.stop_all()
        sys.exit(130)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    results = []
    with tempfile.TemporaryDirectory(prefix="deckwarden-festival-") as work:
        try:
            for i, kind in enumerate(RUNS):
                results.append(one_run(kind, processes, os.path.join(work, f"{i}-{kind}")))
        finally:
            processes.stop_all()
    report(results)


if __name__ == "__main__":
    main()
