#!/usr/bin/python3
"""The shipped Node-RED flow in a real Node-RED, against a real mosquitto, wingsim and
deckwarden: what reaches the "deckwarden notification" link-out over a show's mishaps.

Usage: nodered_test.py DECKWARDEN WINGSIM FLOW NODE_RED_DIR
Exits 77 (skipped) when Node-RED is not installed in NODE_RED_DIR (scripts/install-deps
--test installs it there with npm ci). Every process it starts dies with it.
"""
import ctypes
import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

DECKWARDEN, WINGSIM, FLOW, NODE_RED_DIR = sys.argv[1:5]
RED = os.path.join(NODE_RED_DIR, "node_modules", "node-red", "red.js")
SKIP = 77

CONSOLE = "FOH"
ALERT_TOPIC = "venue/foh/alert"
STATUS_TOPIC = "venue/foh/status"
OFFLINE_AFTER = 5  # seconds; the shipped flow says 60
NOT_RECORDING = "No backup recording is running. Please check the WING immediately!"

children = []


def die_with_parent():
    # PR_SET_PDEATHSIG: a test killed by its time-out leaves nothing behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def start(argv, **kwargs):
    process = subprocess.Popen(argv, preexec_fn=die_with_parent, start_new_session=True,
                               **kwargs)
    children.append(process)
    return process


def stop(process, sig=signal.SIGKILL):
    if process.poll() is None:
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lease_loopback():
    """A 127.0.0.N of this test's own, under the lock the other tests take too."""
    folder = os.path.join(tempfile.gettempdir(), "deckwarden-test-leases")
    os.makedirs(folder, exist_ok=True)
    for _ in range(2000):
        for last in range(2, 255):
            address = "127.0.0.%d" % last
            fd = os.open(os.path.join(folder, address), os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return address, fd
            except OSError:
                os.close(fd)
        time.sleep(0.01)
    raise RuntimeError("no free loopback address")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def request(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    req.add_header("Content-Type", "application/json")
    req.add_header("Node-RED-Deployment-Type", "full")
    with urllib.request.urlopen(req, timeout=10) as answer:
        return answer.status


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Show:
    def __init__(self, folder):
        self.folder = folder
        self.broker_port = free_port()
        self.red_port = free_port()
        self.recv_port = free_port(socket.SOCK_DGRAM)
        # Held until the test ends: no other test takes the console's address meanwhile.
        self.console, self.lease = lease_loopback()
        self.notifications = os.path.join(folder, "notifications.jsonl")
        self.dashboard = os.path.join(folder, "dashboard.jsonl")
        self.errors = os.path.join(folder, "errors.jsonl")
        self.broker_log = os.path.join(folder, "mosquitto.log")
        self.red = None
        self.watcher = None
        self.watcher_runs = 0

    def start_broker(self):
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\npersistence false\nallow_anonymous true\nlog_dest stdout\n"
                    "log_type all\nlistener %d 127.0.0.1\n" % self.broker_port)
        # Line-buffered: the test reads the subscriptions from the log as they come.
        self.broker = start(["stdbuf", "-oL", "mosquitto", "-v", "-c", conf],
                            stdout=open(self.broker_log, "w"), stderr=subprocess.STDOUT)
        wait_for(lambda: self.connectable(self.broker_port), 10, "mosquitto")

    @staticmethod
    def connectable(port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    def subscriptions(self):
        with open(self.broker_log, errors="replace") as f:
            return f.read().count("\t" + STATUS_TOPIC + " (QoS")

    def start_red(self):
        settings = os.path.join(self.folder, "settings.js")
        with open(settings, "w") as f:
            f.write("module.exports = %s;\n" % json.dumps({
                "uiHost": "127.0.0.1", "uiPort": self.red_port,
                "userDir": os.path.join(self.folder, "red"), "flowFile": "flows.json",
                "credentialSecret": False, "telemetry": {"enabled": False},
                "diagnostics": {"enabled": False}, "editorTheme": {"tours": False},
                "logging": {"console": {"level": "warn"}}}))
        before = self.subscriptions()
        self.red = start(["node", RED, "--settings", settings],
                         stdout=open(os.path.join(self.folder, "node-red.log"), "a"),
                         stderr=subprocess.STDOUT)
        wait_for(lambda: self.answers(), 30, "Node-RED's admin API")
        return before

    def answers(self):
        try:
            return request(self.red_port, "GET", "/flows") == 200
        except OSError:
            return False

    def deploy(self):
        with open(FLOW) as f:
            flow = json.load(f)
        for node in flow:
            if node["type"] == "tab":
                node["env"] = [
                    {"name": "CONSOLE", "value": CONSOLE, "type": "str"},
                    {"name": "ALERT_TOPIC", "value": ALERT_TOPIC, "type": "str"},
                    {"name": "STATUS_TOPIC", "value": STATUS_TOPIC, "type": "str"},
                    {"name": "OFFLINE_AFTER", "value": str(OFFLINE_AFTER), "type": "num"},
                ]
            if node["type"] == "mqtt-broker":
                node["broker"], node["port"] = "127.0.0.1", str(self.broker_port)
            if node["id"] == "dw-notify":
                node["links"] = ["test-notify-in"]
            if node["id"] == "dw-dashboard":
                node["links"] = ["test-dashboard-in"]
        record = ("msg.payload = JSON.stringify({topic: msg.topic, payload: msg.payload, "
                  "priority: msg.priority, deckwarden: msg.deckwarden, error: msg.error});\n"
                  "return msg;\n")

        def recorder(prefix, z, path, x, y):
            return [
                {"id": prefix + "-json", "type": "function", "z": z, "name": "", "func": record,
                 "outputs": 1, "x": x, "y": y, "wires": [[prefix + "-file"]]},
                {"id": prefix + "-file", "type": "file", "z": z, "name": "", "filename": path,
                 "filenameType": "str", "appendNewline": True, "createDir": False,
                 "overwriteFile": "false", "encoding": "utf8", "x": x + 200, "y": y,
                 "wires": [[]]},
            ]

        harness = [{"id": "test-tab", "type": "tab", "label": "test harness"},
                   {"id": "test-notify-in", "type": "link in", "z": "test-tab",
                    "links": ["dw-notify"], "x": 100, "y": 100, "wires": [["test-notify-json"]]},
                   {"id": "test-dashboard-in", "type": "link in", "z": "test-tab",
                    "links": ["dw-dashboard"], "x": 100, "y": 200,
                    "wires": [["test-dashboard-json"]]},
                   # A catch node sees the errors of its own tab only: one on each.
                   {"id": "test-catch-flow", "type": "catch", "z": "dw-tab", "scope": None,
                    "uncaught": False, "x": 100, "y": 500, "wires": [["test-flow-errors-json"]]},
                   {"id": "test-catch-harness", "type": "catch", "z": "test-tab", "scope": None,
                    "uncaught": False, "x": 100, "y": 300, "wires": [["test-errors-json"]]}]
        harness += recorder("test-notify", "test-tab", self.notifications, 300, 100)
        harness += recorder("test-dashboard", "test-tab", self.dashboard, 300, 200)
        harness += recorder("test-errors", "test-tab", self.errors, 300, 300)
        harness += recorder("test-flow-errors", "dw-tab", self.errors, 300, 500)
        before = self.subscriptions()
        check(request(self.red_port, "POST", "/flows", flow + harness) in (200, 204), "deploy")
        wait_for(lambda: self.subscriptions() > before, 20, "the flow's subscriptions")

    def restart_red(self):
        stop(self.red, signal.SIGTERM)
        before = self.start_red()
        wait_for(lambda: self.subscriptions() > before, 20, "the restarted flow's subscriptions")

    def start_watcher(self):
        self.watcher_runs += 1
        self.watcher = start(
            [DECKWARDEN, "-wing", self.console, "-recvIP", "127.0.0.1", "-recv",
             str(self.recv_port), "-mqttbroker", "127.0.0.1:%d" % self.broker_port,
             "-mqtttopic", ALERT_TOPIC, "-mqttstatustopic", STATUS_TOPIC,
             "-mqttclientid", "deckwarden-foh"],
            stdout=open(os.path.join(self.folder, "deckwarden-%d.log" % self.watcher_runs), "w"),
            stderr=subprocess.STDOUT)

    def watcher_log(self):
        with open(os.path.join(self.folder, "deckwarden-%d.log" % self.watcher_runs)) as f:
            return f.read().splitlines()

    def press(self, inject):
        check(request(self.red_port, "POST", "/inject/" + inject) == 200, "press " + inject)

    def told(self):
        return read_lines(self.notifications)

    def kinds(self):
        return [n["deckwarden"]["kind"] for n in self.told()]

    def wait_kinds(self, expected, timeout):
        wait_for(lambda: self.kinds() == expected, timeout,
                 "notifications %s, have %s" % (expected, self.kinds()))

    def last_status(self):
        statuses = read_lines(self.dashboard)
        return statuses[-1]["payload"] if statuses else {}


def play(show):
    show.start_broker()
    show.start_red()
    show.deploy()
    wingsim = start([WINGSIM, "-listen", show.console, "-slot1", "REC", "-slot2", "REC"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    show.start_watcher()
    wait_for(lambda: show.last_status().get("console") == "answering", 20, "a status")
    check(show.last_status()["console_name"] == CONSOLE, "the dashboard names the console")

    # Before doors open: the test alert, told apart from a card warning.
    show.press("dw-press-test")
    show.wait_kinds(["test"], 10)
    test = show.told()[0]
    check(test["topic"] == CONSOLE + ": test alert", test)
    check(test["deckwarden"]["level"] == "warning" and test["priority"] == "normal", test)
    check(test["deckwarden"]["console"] == CONSOLE, test)

    # The recordings stop: one error alert, one reason a line, high priority.
    wingsim.stdin.write(b"slot1 STOP\nslot2 STOP\n")
    wingsim.stdin.flush()
    show.wait_kinds(["test", "alert"], 30)
    first_alert = time.monotonic()
    alert = show.told()[1]
    check(alert["topic"] == CONSOLE + ": recorder error", alert)
    check(alert["payload"] == NOT_RECORDING and alert["priority"] == "high", alert)
    check(alert["deckwarden"] == {"kind": "alert", "console": CONSOLE, "level": "error",
                                  "reasons": [NOT_RECORDING]}, alert)

    # "I know": the status says so, and the repeat due a minute after the alert stays away.
    show.press("dw-press-ack")
    wait_for(lambda: show.last_status().get("acknowledged") is True, 10, "acknowledged")
    # Meanwhile Node-RED restarts: the retained status comes again and tells nobody.
    show.restart_red()
    time.sleep(2)
    check(show.kinds() == ["test", "alert"], show.kinds())
    time.sleep(max(0, first_alert + 65 - time.monotonic()))
    sent = [line for line in show.watcher_log() if line.startswith("Sending alert: ")]
    check(len(sent) == 1, sent)
    check(show.kinds() == ["test", "alert"], show.kinds())

    # The watcher is killed and back at once, mid-failure: its will and its first status
    # ("alerting":false) are neither an offline notice nor an all-clear; its new run alerts.
    stop(show.watcher)
    time.sleep(0.5)
    show.start_watcher()
    show.wait_kinds(["test", "alert", "alert"], 30)
    check(time.monotonic() - first_alert > 65 + OFFLINE_AFTER, "the offline notice had time")

    # The recordings run again: the all-clear, once.
    wingsim.stdin.write(b"slot1 REC\nslot2 REC\n")
    wingsim.stdin.flush()
    show.wait_kinds(["test", "alert", "alert", "clear"], 10)

    # The watcher stays away: "nobody is watching" after OFFLINE_AFTER, and "watching again".
    stop(show.watcher)
    gone = time.monotonic()
    show.wait_kinds(["test", "alert", "alert", "clear", "offline"], OFFLINE_AFTER + 10)
    check(time.monotonic() - gone >= OFFLINE_AFTER - 0.5, "offline too soon")
    offline = show.told()[4]
    check(offline["priority"] == "high" and offline["topic"] == CONSOLE + ": nobody is watching",
          offline)
    show.start_watcher()
    show.wait_kinds(["test", "alert", "alert", "clear", "offline", "online"], 15)
    time.sleep(1)
    check(show.kinds() == ["test", "alert", "alert", "clear", "offline", "online"], show.kinds())
    errors = read_lines(show.errors)
    check(errors == [], errors)


def main():
    if not os.path.exists(RED):
        print("Node-RED is not installed in %s (scripts/install-deps --test)" % NODE_RED_DIR)
        return SKIP
    with tempfile.TemporaryDirectory(prefix="deckwarden-nodered-") as folder:
        show = Show(folder)
        try:
            play(show)
        except AssertionError as failure:
            print("FAILED:", failure)
            for name in sorted(os.listdir(folder)):
                if name.endswith(".log") or name.endswith(".jsonl"):
                    with open(os.path.join(folder, name), errors="replace") as f:
                        print("----", name, "\n" + f.read()[-3000:])
            return 1
        finally:
            for process in reversed(children):
                stop(process)
    print("Node-RED flow: every notification as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
