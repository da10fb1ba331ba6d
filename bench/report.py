#!/usr/bin/python3
"""Writes docs/performance.md from one run of ozsync_bench (scripts/bench).

usage: report.py --figures F.json [--more-runs F.json ...] [--keep FILE]
                 [--system F.json --keepalive S --save-interval S]
                 --machine TEXT --command TEXT --reps N
                 --size ARCH:LIB:BYTES ... --cbor-imports "SYMBOLS"
                 --ozsync-imports "SYMBOLS"

--system is the JSON of `ozsync_bench --ozsync_system` (whole processes:
the command against mosquitto_pub, idle wakeups, memory).

Every ratio divides a figure by its reference from the same run. Latencies
and publish costs are pooled per-sample distributions (median, p99);
throughputs are one rate per repetition (median and worst).
"""
import argparse
import json
import sys

GOAL_INPROC = 1.5
GOAL_XPROC = 1.1
GOAL_TRANSIENT = 1.1
GOAL_CODEC = 3.0
GOAL_ARMHF = 64 * 1024
GOAL_COMMAND = 1.2
# The endpoint counts of the threads and descriptors figure.
ENDPOINTS = ("1", "10", "100", "1000")

CHANNELS = ["ata", "cable", "wifi", "dsl", "fiber", "mobile", "meshwan"]
# Decoders that build a tree of items; the delivery path must use none.
TREE_DECODERS = ("cbor_load", "cbor_new_", "cbor_builder_")


def load(path):
    if not path:
        return {"samples": {}, "rates": {}, "values": {}}
    with open(path) as f:
        return json.load(f)


def us(ns):
    return "–" if ns is None else (f"{ns / 1000:.1f} µs" if ns >= 10000
                                   else f"{ns / 1000:.2f} µs" if ns >= 1000
                                   else f"{ns:.0f} ns")


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def fx(r):
    return "–" if r is None else f"{r:.2f}×"


def met(ok):
    return "–" if ok is None else ("**met**" if ok else "**not met**")


class Run:
    def __init__(self, data):
        self.d = data

    def q(self, name, key="p50"):
        s = self.d["samples"].get(name)
        return s[key] if s else None

    def rate(self, name):
        r = sorted(self.d["rates"].get(name, []))
        if not r:
            return None, None
        mid = len(r) // 2
        med = r[mid] if len(r) % 2 else (r[mid - 1] + r[mid]) / 2
        return med, r[0]

    def val(self, name, key):
        return self.d["values"].get(name, {}).get(key)


# The sections this script writes; any other "## " section of the file it
# replaces (--keep) is carried over as it is, before the notes.
OWN_SECTIONS = (
    "Goals", "Goals in each run", "Publish → callback latency",
    "Throughput: publications per second that the listener receives",
    "Publish cost on the caller's thread",
    "A transient endpoint against the caller's own",
    "Threads and descriptors against broker endpoints",
    "`ozsync notify` against `mosquitto_pub`",
    "Idle wakeups", "Private memory", "Codec",
    "Heap allocations", "Library sizes, stripped", "Notes on the goals")


def kept_sections(path):
    """The sections of an earlier file that this script does not write."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return []
    out, cur = [], None
    for line in text.split("\n"):
        if line.startswith("## "):
            cur = None
            if line[3:].strip() not in OWN_SECTIONS:
                cur = [line]
                out.append(cur)
        elif line.startswith("# "):
            cur = None
        elif cur is not None:
            cur.append(line)
    return ["\n".join(sec).rstrip("\n") + "\n" for sec in out]


# Where the in-process figure's threads ran: left to the scheduler, all on
# one CPU, the listening side on another CPU than the publisher.
PLACEMENTS = (("inproc", "threads placed by the scheduler"),
              ("inproc_one_cpu", "every thread on one CPU"),
              ("inproc_two_cpus", "the callback's thread on another CPU"))


def goal_figures(r):
    """The figures the goals are judged on, from one run."""
    g = {}
    for p, _ in PLACEMENTS:
        L = f"latency/{p}/"
        g[p] = {
            "turn": r.q(L + "ozsync_dsl/per/ref_handoff"),
            "medians": ratio(r.q(L + "ozsync_dsl"), r.q(L + "ref_handoff")),
            "own": r.q(L + "ozsync_dsl/minus/kivipc_state"),
            "host_turn": r.q(L + "kivipc_state/per/ref_handoff"),
        }
    g["inproc_turn"] = g["inproc"]["turn"]
    g["inproc_medians"] = g["inproc"]["medians"]
    g["own_part"] = g["inproc"]["own"]
    g["host_turn"] = g["inproc"]["host_turn"]
    x_o = r.q("latency/xproc/ozsync_dsl")
    g["xproc_raw_turn"] = r.q("latency/xproc/ozsync_dsl/per/ref_mqtt_qos1")
    g["xproc_raw_medians"] = ratio(x_o, r.q("latency/xproc/ref_mqtt_qos1"))
    g["xproc_bus_turn"] = r.q("latency/xproc/ozsync_dsl/per/ref_dbus_signal")
    g["xproc_bus_medians"] = ratio(x_o, r.q("latency/xproc/ref_dbus_signal"))
    t_o, _ = r.rate("throughput/xproc/ozsync_dsl")
    t_m, _ = r.rate("throughput/xproc/ref_mqtt_qos1")
    g["xproc_rate"] = ratio(t_m, t_o)
    g["transient_turn"] = r.q("publish/broker/transient/transient_per_own")
    g["transient_medians"] = ratio(r.q("publish/broker/transient/transient"),
                                   r.q("publish/broker/transient/own"))
    g["transient_inproc_turn"] = r.q(
        "publish/inproc/transient/transient_per_own")
    res = r.d["values"].get("resources/broker", {})
    g["res"] = res
    if all(f"threads_{n}" in res and f"fds_{n}" in res for n in ENDPOINTS):
        g["res_same"] = (
            len({res[f"threads_{n}"] for n in ENDPOINTS}) == 1 and
            len({res[f"fds_{n}"] for n in ENDPOINTS}) == 1)
    else:
        g["res_same"] = None
    return g


def kb(v):
    return "–" if v is None or v < 0 else f"{v:,.0f} KB"


def count_text(v):
    return "–" if v is None or v < 0 else f"{v:,.0f}"


def ms(ns):
    return "–" if ns is None else f"{ns / 1e6:.2f} ms"


def system_figures(r, keepalive, save_interval):
    """The whole-process figures (ozsync_bench --ozsync_system) and what the
    goals make of them."""
    f = {"r": r, "keepalive": keepalive, "save_interval": save_interval}
    ours, theirs = r.q("command/ozsync_notify"), r.q("command/mosquitto_pub")
    f["cmd"] = {
        "ours": ours, "theirs": theirs,
        "ours_p90": r.q("command/ozsync_notify", "p90"),
        "theirs_p90": r.q("command/mosquitto_pub", "p90"),
        "ours_min": r.q("command/ozsync_notify", "min"),
        "theirs_min": r.q("command/mosquitto_pub", "min"),
        "medians": ratio(ours, theirs),
        "per_pair": r.q("command/ozsync_notify_per_mosquitto_pub"),
        "pairs": r.val("command", "pairs"),
        "n": (r.d["samples"].get("command/ozsync_notify") or {}).get("n"),
        "failed": r.val("command", "failed"),
        "bytes": r.val("command", "bytes"),
    }
    for who, per_exchange in (("listener", 2), ("broker", 1),
                              ("broker_alone", 0)):
        v = r.d["values"].get(f"idle/{who}", {})
        if "switches" not in v or not keepalive:
            f[who] = None
            continue
        w = v["seconds"]
        # Keepalive exchanges in the window: at most one each interval, and
        # one more when the window starts just before one. The listener's
        # loop wakes twice for one (to send the ping, on the answer), the
        # broker once (the ping; it answers in the same wakeup).
        exchanges = int(w // keepalive) + 1
        allowed = per_exchange * exchanges
        threads = [(k[len("thread_"):], x) for k, x in sorted(
            v.items(), key=lambda kv: int(kv[0].split("_")[1])
            if kv[0].startswith("thread_") else 0) if k.startswith("thread_")]
        f[who] = {"switches": v["switches"], "seconds": w,
                  "exchanges": exchanges, "allowed": allowed,
                  "between": max(0.0, v["switches"] - allowed) / w,
                  "per_second": v["switches"] / w, "threads": threads}
    # The broker's database saves counted over the idle window (each a new
    # file renamed over the old one): an idle broker saves nothing when it
    # saves only after changes.
    v = r.d["values"].get("idle/broker", {})
    f["saves"] = v.get("saves")
    f["broker_goal"] = None
    f["mem"] = {k: r.d["values"].get(f"memory/{k}", {}) for k in (
        "listener", "daemon", "broker_empty", "broker_10", "broker_1000")}
    f["churn"] = r.d["values"].get("churn", {})
    f["churn_at"] = {k: r.d["values"].get(f"churn/{k}", {})
                     for k in ("before", "half", "after")}
    return f


def system_goals(f):
    if not f:
        return []
    goals = []
    c = f["cmd"]
    goals.append((
        "`ozsync notify dsl …` as a whole process within 1.2× `mosquitto_pub` "
        "of the same record through the same socket (ratio of the medians of "
        "interleaved pairs; the median of the per-pair ratios beside it)",
        f"{fx(c['medians'])} ({ms(c['ours'])} against {ms(c['theirs'])}, "
        f"{c['n'] or 0:g} pairs; per pair {fx(c['per_pair'])})"
        if c["medians"] is not None else "–",
        met(None if c["medians"] is None else c["medians"] <= GOAL_COMMAND)))
    li = f["listener"]
    goals.append((
        "A listener process (DSL, mobile and fiber over the broker) with "
        "nothing published: 0 wakeups a second between keepalives",
        f"{li['between']:.2f}/s ({li['switches']:g} voluntary switches in "
        f"{li['seconds']:.0f} s, less at most {li['allowed']:g} for "
        f"{li['exchanges']} keepalive exchanges)" if li else "–",
        met(None if not li else li["between"] == 0)))
    b = f["broker"]
    goals.append((
        "The device's broker, idle with one listener: saves its database "
        "only after changes (none while idle); its wakeups beside, not "
        "judged (mosquitto 2.0.11 waits at most 100 ms at a time, whatever "
        "its configuration)",
        (f"{f['saves']:g} saves in {b['seconds']:.0f} s; "
         f"{b['per_second']:.2f} wakeups a second"
         if b and f["saves"] is not None else "–"),
        met(None if not b or f["saves"] is None else f["saves"] == 0)))
    return goals


def write_system(w, f):
    r = f["r"]
    c = f["cmd"]
    if c["ours"] is not None:
        w("## `ozsync notify` against `mosquitto_pub`\n")
        w("Whole processes, from their start to their end (posix_spawn to "
          "waitpid), in the build above: `ozsync notify dsl --state showtime "
          "--ds 100000 --us 40000 --standard vdsl --phy-ds 116000 --phy-us "
          "46000` and `mosquitto_pub --unix SOCKET -V 5 -q 1 -r -t "
          "kivipc/state/STATE_DSL_SYNC_STATE -f FILE`, where FILE holds the "
          f"{c['bytes'] or 0:g} bytes the command published, as the broker "
          "holds them; both through the writers' socket `all/kivipc.sock` "
          "of a private broker with the device's configuration, holding 10 "
          "states as a device's does (the 1,000 of the memory figures come "
          "after: with them its saves stall it for milliseconds). "
          f"{c['pairs'] or 0:g} pairs, a different one first in each, after "
          "one untimed run of each"
          + (f"; {c['failed']:g} pairs failed and are left out"
             if c["failed"] else "") + ".\n")
        w("| Process | Median | p90 | Fastest |")
        w("|---|---|---|---|")
        w(f"| `ozsync notify dsl` | {ms(c['ours'])} | {ms(c['ours_p90'])} | "
          f"{ms(c['ours_min'])} |")
        w(f"| `mosquitto_pub` (ref) | {ms(c['theirs'])} | "
          f"{ms(c['theirs_p90'])} | {ms(c['theirs_min'])} |")
        w(f"| ratio | {fx(c['medians'])} of the medians | | per pair "
          f"{fx(c['per_pair'])} (median) |")
        w("")
    if f["listener"] or f["broker"]:
        w("## Idle wakeups\n")
        w("Voluntary context switches (`voluntary_ctxt_switches` of every "
          "thread in `/proc/PID/task/*/status`): each is a thread going to "
          "sleep, so each wakeup of a thread counts one. Counted over "
          f"{(f['listener'] or f['broker'])['seconds']:.0f} s with nothing "
          "published, 2 s after a listening process (one endpoint on the "
          "listeners' socket, registered for DSL, mobile and fiber) is set "
          "up, on a private broker with the device's configuration that no "
          "other process uses. The library's keepalive is "
          f"{f['keepalive']:g} s (`kKeepaliveSeconds` in "
          "`host/state/broker/link.cpp`); what one keepalive exchange may "
          "cost is taken off: two wakeups of the listener (to send the "
          "ping, and on the answer) and one of the broker, for every "
          "interval the window holds and one more.\n")
        w("| Process | Switches | Per thread | Per second | Less the "
          "keepalive's | Goal |")
        w("|---|---|---|---|---|---|")
        li, b = f["listener"], f["broker"]
        if li:
            w(f"| listener | {li['switches']:g} | " +
              ", ".join(f"{x:g}" for _, x in li["threads"]) +
              f" | {li['per_second']:.2f}/s | {li['between']:.2f}/s | "
              "0/s |")
        if b:
            w(f"| broker | {b['switches']:g} | " +
              ", ".join(f"{x:g}" for _, x in b["threads"]) +
              f" | {b['per_second']:.2f}/s | {b['between']:.2f}/s | "
              "not judged: 10/s by mosquitto's own loop |")
        w("")
        ba = f["broker_alone"]
        if ba:
            w(f"Before the listener connects, the broker alone, with no "
              f"client at all, went to sleep {ba['switches']:g} times in "
              f"{ba['seconds']:.0f} s: {ba['per_second']:.2f} a second of "
              "its own.\n")
        w("Threads in the order of their ids: the listener's own thread "
          "(which waits on a futex for the end, without a timeout), then "
          "those the library starts.\n")
    m = f["mem"]
    if any(m.values()):
        w("## Private memory\n")
        w("`Private_Dirty` and `Rss` of `/proc/PID/smaps_rollup`: private "
          "dirty is what the process alone costs (heap, stacks, written "
          "data); the resident size counts the shared libraries too. The "
          "broker's count of retained messages is its own "
          "(`$SYS/broker/retained messages/count`): states, their history "
          "slots, session words and the broker's own `$SYS` topics. The "
          "listener is the idle one above; the publishing daemon holds one "
          "endpoint on the writers' socket and has published 100 DSL "
          "records; the broker's states are 100-byte values published "
          "through one endpoint, on the same private broker, after the "
          "idling (the 1,000 after the command's pairs, whose processes "
          "came and went with 10 states held).\n")
        w("| Process | Private dirty | Resident | Broker's retained "
          "messages |")
        w("|---|---|---|---|")
        for key, label in (("listener", "listener (DSL, mobile, fiber)"),
                           ("daemon", "publishing daemon"),
                           ("broker_empty", "broker, no state yet"),
                           ("broker_10", "broker with 10 states"),
                           ("broker_1000", "broker with 1,000 states")):
            v = m[key]
            if not v:
                continue
            w(f"| {label} | {kb(v.get('private_dirty_kb'))} | "
              f"{kb(v.get('rss_kb'))} | {count_text(v.get('retained'))} |")
        w("")
        ch, at = f["churn"], f["churn_at"]
        if ch:
            w(f"Then {ch.get('publishers', 0):,.0f} publisher processes come "
              "and go, four at a time (each an `ozsync notify dsl`, as "
              "above, which leaves a session word behind), in "
              f"{ch.get('seconds', 0):.0f} s"
              + (f"; {ch['failed']:g} failed" if ch.get("failed") else "") +
              ". The broker before, half-way and after:\n")
            w("| | Before | Half-way | After |")
            w("|---|---|---|---|")
            w("| broker's retained messages | " + " | ".join(
                count_text(at[k].get("retained")) for k in at) + " |")
            w("| broker's private dirty | " + " | ".join(
                kb(at[k].get("private_dirty_kb")) for k in at) + " |")
            w("| broker's resident | " + " | ".join(
                kb(at[k].get("rss_kb")) for k in at) + " |")
            w("")


def system_notes(f):
    notes = []
    c = f["cmd"]
    if c["medians"] is not None:
        notes.append(
            f"**The command**: `ozsync notify dsl` takes {ms(c['ours'])} as a "
            f"whole process against `mosquitto_pub`'s {ms(c['theirs'])} for "
            f"the same {c['bytes'] or 0:g} bytes through the same socket "
            f"({fx(c['medians'])}; per pair {fx(c['per_pair'])}). " +
            ("The goal within 1.2× is met." if c["medians"] <= GOAL_COMMAND
             else "The goal within 1.2× is missed."))
    li, b = f["listener"], f["broker"]
    if li:
        text = (f"**Idle**: the listener's threads went to sleep "
                f"{li['switches']:g} times in {li['seconds']:.0f} s ("
                + ", ".join(f"{x:g}" for _, x in li["threads"]) +
                f"); less what {li['exchanges']} keepalive exchanges may "
                f"cost, {li['between']:.2f} wakeups a second between "
                "keepalives. ")
        text += ("The goal of 0 is met." if li["between"] == 0 else
                 "The goal of 0 is missed.")
        if b:
            text += (f" The broker woke {b['per_second']:.2f} times a second "
                     f"({b['between']:.2f} less the listener's keepalives)")
            text += "."
            if f["saves"] is not None:
                text += (f" It saved its database {f['saves']:g} times in "
                         f"the {b['seconds']:.0f} s: " +
                         ("the goal of saving only after changes is met."
                          if f["saves"] == 0 else
                          "the goal of saving only after changes is missed."))
            ba = f["broker_alone"]
            if ba:
                text += (f" With no client connected at all it woke "
                         f"{ba['per_second']:.2f} times a second: mosquitto "
                         "2.0.11 waits for its sockets at most 100 ms at a "
                         "time, 10 times a second, and no setting of its "
                         "configuration changes that; what the "
                         "configuration decides is when it saves.")
        notes.append(text)
    at = f["churn_at"]
    if at["before"] and at["after"]:
        rb, ra = at["before"].get("retained"), at["after"].get("retained")
        db, da = (at["before"].get("private_dirty_kb"),
                  at["after"].get("private_dirty_kb"))
        m = f["mem"]
        n = f["churn"].get("publishers", 0)
        notes.append(
            "**Memory**: a listener holds "
            f"{kb(m['listener'].get('private_dirty_kb'))} private dirty, a "
            f"publishing daemon {kb(m['daemon'].get('private_dirty_kb'))}; "
            "the broker "
            f"{kb(m['broker_10'].get('private_dirty_kb'))} with 10 states "
            f"and {kb(m['broker_1000'].get('private_dirty_kb'))} with 1,000. "
            f"After {f['churn'].get('publishers', 0):,.0f} short-lived "
            f"publishers its retained count went from {count_text(rb)} to "
            f"{count_text(ra)}"
            + (f" ({ra - rb:+,.0f})" if rb is not None and ra is not None
               and rb >= 0 and ra >= 0 else "") +
            f" and its private dirty from {kb(db)} to {kb(da)}"
            + (f" ({da - db:+,.0f} KB, {(da - db) * 1024 / n:+,.0f} bytes "
               "a publisher that came and went)"
               if db is not None and da is not None and db >= 0 and da >= 0
               and n else "") + ".")
    return notes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--figures", required=True)
    ap.add_argument("--more-runs", nargs="*", default=[],
                    help="the JSON of further runs, for the goals of each")
    ap.add_argument("--keep", help="an earlier file whose other sections stay")
    ap.add_argument("--machine", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--reps", required=True)
    ap.add_argument("--date", default="")
    ap.add_argument("--broker", default="",
                    help="the broker's configuration, as said in the file")
    ap.add_argument("--source", default="",
                    help="which code was measured (commit, changed files)")
    ap.add_argument("--size", action="append", default=[])
    ap.add_argument("--cbor-imports", default="")
    ap.add_argument("--ozsync-imports", default="")
    ap.add_argument("--system", help="the JSON of ozsync_bench --ozsync_system")
    ap.add_argument("--keepalive", type=float,
                    help="the library's keepalive interval, in seconds")
    ap.add_argument("--save-interval", type=float,
                    help="the broker's autosave_interval, in seconds")
    ap.add_argument("--note", default="",
                    help="said beside the figures (a shared machine, say)")
    a = ap.parse_args()

    r = Run(load(a.figures))
    sysf = system_figures(Run(load(a.system)), a.keepalive,
                          a.save_interval) if a.system else None
    runs = [r] + [Run(load(f)) for f in a.more_runs]
    have_broker = r.q("latency/xproc/ozsync_dsl") is not None
    have_bus = r.q("latency/xproc/ref_dbus_signal") is not None
    out = []
    w = out.append

    w("# Performance\n")
    w("What a publication costs the caller, how long until a listener hears "
      "it, and what it costs in memory and flash. Every figure stands beside "
      "a reference measured in the same run, and the goals are judged on "
      "those ratios, never on an absolute time: the machine is shared and "
      "noisy.\n")
    w("Reproduce (installs what it needs on Debian 12, builds in "
      "`build/bench` and `build/bench-armhf`, rewrites this file; `--build "
      "DIR` builds elsewhere):\n")
    w(f"```sh\n{a.command}\n```\n")
    w(f"Ran on: {a.machine}{'; ' + a.date if a.date else ''}. "
      f"RelWithDebInfo build (-O2 -g). {len(runs)} run"
      f"{'s' if len(runs) > 1 else ''} of the benchmark program, each with "
      f"{a.reps} repetitions of every benchmark in random interleaved order; "
      "the tables are the first run's, the goals of every run are below "
      "them. Latencies and publish costs pool every sample of every "
      "repetition (median and p99 of the pool), throughputs give one rate "
      "per repetition (median and worst).\n")
    if sysf:
        w("The figures of whole processes (the command against "
          "`mosquitto_pub`, idle wakeups, private memory) are measured once, "
          "after the runs, on a second private broker with the same "
          "configuration, which nothing else uses.\n")
    if a.note:
        w(f"{a.note.strip()}\n")
    if a.source:
        w(f"The code: {a.source.strip()}.\n")
    if a.broker:
        w(f"The broker: {a.broker}\n")

    # ---- Goals ----
    g = goal_figures(r)
    goals = []
    every = [goal_figures(x) for x in runs]
    for p, label in PLACEMENTS:
        turns = [f[p]["turn"] for f in every]
        meds = [f[p]["medians"] for f in every]
        if turns[0] is None:
            continue
        ok = all(t is not None and t <= GOAL_INPROC for t in turns)
        # Left to the scheduler, the placement of two threads decides the
        # ratio (see the notes): shown, not judged.
        verdict = ("not judged: the placement decides (see the notes)"
                   if p == "inproc" else met(ok))
        goals.append((
            f"In process, {label}: publish → callback within 1.5× the bare "
            "thread hand-off in every run (per turn, each run; the ratios of "
            "the medians after them)",
            ", ".join(fx(t) for t in turns) + " (" +
            ", ".join(fx(m) for m in meds) + ")", verdict))
    if have_broker:
        if have_bus:
            goals.append((
                "Across processes, with the device's broker configuration: "
                "below the D-Bus signal of the same run (ratio of the "
                "medians, ours ÷ D-Bus; per turn beside it)",
                f"{fx(g['xproc_bus_medians'])} ({fx(g['xproc_bus_turn'])})",
                met(None if g["xproc_bus_medians"] is None
                    else g["xproc_bus_medians"] < 1.0)))
        else:
            goals.append(("Across processes below the D-Bus signal", "–",
                          "not measured (no bus)"))
        goals.append((
            "Across processes within 1.1× raw libmosquitto QoS 1 over the "
            "same broker: latency (ratio of the medians; per turn beside it)",
            f"{fx(g['xproc_raw_medians'])} ({fx(g['xproc_raw_turn'])})",
            met(None if g["xproc_raw_medians"] is None
                else g["xproc_raw_medians"] <= GOAL_XPROC)))
        goals.append((
            "Across processes within 1.1× raw libmosquitto QoS 1: throughput "
            "(raw ÷ ours, median)", fx(g["xproc_rate"]),
            met(None if g["xproc_rate"] is None
                else g["xproc_rate"] <= GOAL_XPROC)))
        goals.append((
            "A publication through a transient endpoint at most 1.1× one "
            "through the caller's own, over the broker (median of the "
            "per-turn ratios; the ratio of the medians beside it)",
            f"{fx(g['transient_turn'])} ({fx(g['transient_medians'])})",
            met(None if g["transient_turn"] is None
                else g["transient_turn"] <= GOAL_TRANSIENT)))
        res = g["res"]
        goals.append((
            "Threads and descriptors of a process with 1, 10, 100 and 1,000 "
            "broker endpoints (each registered for a state): constant",
            "threads " + ", ".join(f"{res[f'threads_{n}']:g}"
                                   for n in ENDPOINTS) +
            "; descriptors " + ", ".join(f"{res[f'fds_{n}']:g}"
                                         for n in ENDPOINTS)
            if g["res_same"] is not None else "–", met(g["res_same"])))
        goals.extend(system_goals(sysf))
    else:
        goals.append(("Across processes (broker figures)", "–",
                      "not measured (no broker)"))

    worst_codec = None
    for c in CHANNELS:
        x = r.q(f"codec/{c}/ratio")
        if x is not None and (worst_codec is None or x > worst_codec[0]):
            worst_codec = (x, c)
    imports = a.cbor_imports.split()
    tree = [s for s in imports if s.startswith(TREE_DECODERS)]
    dec_calls = [r.val("allocs/parts", "decode_calls")]
    codec_ok = (worst_codec is not None and worst_codec[0] <= GOAL_CODEC)
    goals.append(("Encode + decode within 3× libcbor's streaming decode of "
                  "the same bytes (worst channel, median)",
                  fx(worst_codec[0]) + f" ({worst_codec[1]})"
                  if worst_codec else "–",
                  met(codec_ok if worst_codec else None)))
    goals.append(("No tree-building decode on the delivery path",
                  "tree-building imports: " + (", ".join(tree) or "none") +
                  f"; allocations per DSL decode: {dec_calls[0]:g}"
                  if dec_calls[0] is not None else "",
                  met(not tree and dec_calls[0] == 1)))

    over = []
    for c in CHANNELS:
        got = r.val(f"allocs/{c}", "publish_calls")
        allowed = r.val(f"allocs/{c}", "allowed_publish_calls")
        if got is not None:
            over.append((got - allowed, c, got, allowed))
    worst_alloc = max(over) if over else None
    goals.append(("A publication allocates nothing beyond its record and "
                  "that record's strings (worst channel: allocations made ÷ "
                  "allowed)",
                  f"{worst_alloc[2]:.2f} ÷ {worst_alloc[3]:g} "
                  f"({worst_alloc[1]})" if worst_alloc else "–",
                  met(None if worst_alloc is None
                      else worst_alloc[0] < 0.005)))

    sizes = {}
    for s in a.size:
        arch, lib, n = s.split(":")
        sizes[(arch, lib)] = int(n)
    armhf = sizes.get(("armhf", "libozsync.so"))
    goals.append(("`libozsync.so` stripped under 64 KiB on armhf",
                  f"{armhf / 1024:.1f} KiB" if armhf else "–",
                  met(None if armhf is None else armhf < GOAL_ARMHF)))

    w("## Goals\n")
    w("| Goal | Measured | |")
    w("|---|---|---|")
    for row in goals:
        w(f"| {row[0]} | {row[1]} | {row[2]} |")
    w("")

    # ---- Goals in each run ----
    if len(runs) > 1:
        w("## Goals in each run\n")
        w("Each run is a new start of the benchmark program, with all its "
          "repetitions. In process: the DSL path ÷ the bare hand-off per "
          "turn (median), with the threads where the scheduler puts them, "
          "on one CPU, and with the callback's thread on another CPU than "
          "the publisher; the library's own part (its path less the host's "
          "state service alone, turn by turn, median) on two CPUs. Across "
          "processes: ours ÷ raw libmosquitto QoS 1 and ours ÷ the D-Bus "
          "signal (ratios of the medians), a transient endpoint ÷ the "
          "caller's own (per turn).\n")
        w("| Run | In process, free | One CPU | Two CPUs | Own part | "
          "Ours ÷ raw QoS 1 | Ours ÷ D-Bus | Transient ÷ own |")
        w("|---|---|---|---|---|---|---|---|")
        for i, f in enumerate(every):
            w(f"| {i + 1} | {fx(f['inproc']['turn'])} | "
              f"{fx(f['inproc_one_cpu']['turn'])} | "
              f"{fx(f['inproc_two_cpus']['turn'])} | "
              f"{us(f['inproc_two_cpus']['own'])} | "
              f"{fx(f['xproc_raw_medians'])} | "
              f"{fx(f['xproc_bus_medians'])} | {fx(f['transient_turn'])} |")
        w("")

    # ---- Latency ----
    w("## Publish → callback latency\n")
    w("One DSL record at a time: the publisher stamps the time, publishes and "
      "waits until the listener has heard it; the listener reads the clock "
      "first thing in its callback (CLOCK_MONOTONIC, one clock for all "
      "processes). The paths take turns sample by sample, in process as "
      "well as across processes (where every path has a listening process "
      "of its own, all of them running at once), so that a busy moment of "
      "the machine falls on all of them alike; \"per turn\" is the median "
      "of the ratios of samples taken in the same turn. The references "
      "carry the same number of bytes as the library's encoded DSL record "
      "(100 bytes in process).\n")
    w("| Path | Median | p90 | p99 | Median ÷ ref | Per turn ÷ ref |")
    w("|---|---|---|---|---|---|")

    def lat_row(label, name, ref, run=r):
        m, p9, p = run.q(name), run.q(name, "p90"), run.q(name, "p99")
        if m is None:
            return
        rm = run.q(ref) if ref else None
        turn = run.q(f"{name}/per/{ref.rsplit('/', 1)[1]}") if ref else None
        w(f"| {label} | {us(m)} | {us(p9)} | {us(p)} | "
          f"{fx(ratio(m, rm))} | {fx(turn)} |")

    for p, label in PLACEMENTS:
        L = f"latency/{p}/"
        lat_row(f"in process, {label}: ozsync DSL, listener on another "
                "endpoint", L + "ozsync_dsl", L + "ref_handoff")
        lat_row(f"in process, {label}: the host's state service alone (same "
                "bytes, its own notifier)", L + "kivipc_state",
                L + "ref_handoff")
        lat_row(f"in process, {label}: bare hand-off, mutex + condition "
                "variable (ref)", L + "ref_handoff", None)
        lat_row(f"in process, {label}: plain function call (ref)",
                L + "ref_call", None)
        own = L + "ozsync_dsl/minus/kivipc_state"
        if r.q(own) is not None:
            w(f"| in process, {label}: the library's own part (the DSL path "
              f"less the host's alone, turn by turn) | {us(r.q(own))} | "
              f"{us(r.q(own, 'p90'))} | {us(r.q(own, 'p99'))} | | |")
    if have_broker:
        X = "latency/xproc/"
        lat_row("across processes: ozsync DSL over the broker",
                X + "ozsync_dsl", X + "ref_mqtt_qos1")
        lat_row("across processes: the host's state service alone over the "
                "broker", X + "kivipc_state", X + "ref_mqtt_qos1")
        lat_row("across processes: raw libmosquitto QoS 1, retained (ref)",
                X + "ref_mqtt_qos1", None)
        lat_row("across processes: raw QoS 1, the listener's callback hands "
                "each value to a thread of its own (as the host does)",
                X + "ref_mqtt_qos1_listener_handoff", X + "ref_mqtt_qos1")
        lat_row("across processes: raw QoS 1 publication, the listener "
                "subscribed at QoS 0 (no acknowledgement before its "
                "callback)", X + "ref_mqtt_qos1_subscribed_qos0",
                X + "ref_mqtt_qos1")
        lat_row("across processes: raw QoS 1, the publisher writes on its "
                "own thread (no network thread: mosquitto_loop)",
                X + "ref_mqtt_qos1_caller_writes", X + "ref_mqtt_qos1")
    lat_row("across processes: D-Bus signal via a private dbus-daemon, "
            "sd-bus (ref)", "latency/xproc/ref_dbus_signal", None)
    lat_row("across processes: AF_UNIX SOCK_SEQPACKET ping-pong (ref)",
            "latency/xproc/ref_seqpacket", None)
    w("")
    if have_broker:
        w("Across processes every publisher connects to the private broker's "
          "socket that may write every state (`all/kivipc.sock`) and every "
          "listener to the listeners' socket, which may write nothing "
          "(`kivipc.sock`): the same listener settings as a device's, each "
          "with the broker's guard loaded for its role.\n")

    # ---- Throughput ----
    w("## Throughput: publications per second that the listener receives\n")
    w("DSL records published back to back, at most 128 unheard (below the "
      "host's 256 pending per listener, so nothing is coalesced and every "
      "publication is counted). A publication over the broker returns once "
      "the broker has acknowledged it, so the raw reference waits for each "
      "acknowledgement too (one QoS 1 publication in flight); the row with "
      "16 in flight shows what pipelining would give.\n")
    w("| Path | Median | Worst | Ours ÷ ref (median) |")
    w("|---|---|---|---|")

    def rate_row(label, name, ref, run=r):
        m, lo = run.rate(name)
        if m is None:
            return
        rm = run.rate(ref)[0] if ref else None
        w(f"| {label} | {m:,.0f} /s | {lo:,.0f} /s | {fx(ratio(m, rm))} |")

    rate_row("in process: ozsync DSL", "throughput/inproc/ozsync_dsl",
             "throughput/inproc/ref_queue")
    rate_row("in process: mutex + condition variable queue (ref)",
             "throughput/inproc/ref_queue", None)
    if have_broker:
        rate_row("across processes: ozsync DSL over the broker",
                 "throughput/xproc/ozsync_dsl",
                 "throughput/xproc/ref_mqtt_qos1")
        rate_row("across processes: raw libmosquitto QoS 1, 1 in flight (ref)",
                 "throughput/xproc/ref_mqtt_qos1", None)
        rate_row("across processes: raw libmosquitto QoS 1, 16 in flight",
                 "throughput/xproc/ref_mqtt_qos1_16_in_flight", None)
    w("")

    # ---- Publish cost ----
    w("## Publish cost on the caller's thread\n")
    w("`ozsync_notify_<x>` on the caller's endpoint with nobody listening "
      "(the record, its encoding, the host's retained copy and the trace "
      "line). In process every sample is the mean of a batch of 16 calls; "
      "over the broker every call is a sample and includes the wait for the "
      "broker's acknowledgement. References: a 100-byte copy into a slot "
      "under a mutex, and a raw libmosquitto QoS 1 retained publication "
      "waiting for its acknowledgement.\n")
    w("| Channel | In process median | p99 | ÷ locked copy | Over the broker "
      "median | p99 | ÷ raw QoS 1 |")
    w("|---|---|---|---|---|---|---|")
    ref_i = r.q("publish/inproc/ref_locked_copy")
    ref_b = r.q("publish/broker/ref_mqtt_qos1")
    if ref_b is None:
        ref_b = r.q("publish/broker/transient/ref_mqtt_qos1")
    ref_b_name = ("publish/broker/ref_mqtt_qos1"
                  if r.q("publish/broker/ref_mqtt_qos1") is not None
                  else "publish/broker/transient/ref_mqtt_qos1")
    for c in CHANNELS:
        i, ip = r.q(f"publish/inproc/{c}"), r.q(f"publish/inproc/{c}", "p99")
        b, bp = r.q(f"publish/broker/{c}"), r.q(f"publish/broker/{c}", "p99")
        w(f"| {c} | {us(i)} | {us(ip)} | {fx(ratio(i, ref_i))} | "
          f"{us(b)} | {us(bp)} | {fx(ratio(b, ref_b))} |")
    w(f"| reference | {us(ref_i)} | "
      f"{us(r.q('publish/inproc/ref_locked_copy', 'p99'))} | | {us(ref_b)} | "
      f"{us(r.q(ref_b_name, 'p99'))} | |")
    w("")

    # ---- Transient endpoints ----
    w("## A transient endpoint against the caller's own\n")
    w("`ozsync_notify_dsl` on the caller's endpoint and with a null one, "
      "for which it makes a transient endpoint, publishes and destroys it "
      "(`kivipc_create`, `kivipc_state_set`, `kivipc_destroy`), taking "
      "turns call by call (in process, batch by batch of 16); over the "
      "broker a raw libmosquitto QoS 1 publication takes its turn too. "
      "\"Per turn\" is the median of the ratios of the same turn.\n")
    w("| Transport | Own endpoint median | p99 | Transient median | p99 | "
      "Transient ÷ own, per turn | Medians |")
    w("|---|---|---|---|---|---|---|")
    for label, base in (("in process", "publish/inproc/transient"),
                        ("over the broker", "publish/broker/transient")):
        o, t = r.q(base + "/own"), r.q(base + "/transient")
        if o is None:
            continue
        w(f"| {label} | {us(o)} | {us(r.q(base + '/own', 'p99'))} | {us(t)} "
          f"| {us(r.q(base + '/transient', 'p99'))} | "
          f"{fx(r.q(base + '/transient_per_own'))} | {fx(ratio(t, o))} |")
    rb = r.q("publish/broker/transient/ref_mqtt_qos1")
    if rb is not None:
        w(f"| raw QoS 1 (ref) | {us(rb)} | "
          f"{us(r.q('publish/broker/transient/ref_mqtt_qos1', 'p99'))} | | "
          f"| own ÷ raw, per turn: "
          f"{fx(r.q('publish/broker/transient/own_per_ref_mqtt_qos1'))} | |")
    w("")

    # ---- Threads and descriptors ----
    res = r.d["values"].get("resources/broker")
    if res:
        w("## Threads and descriptors against broker endpoints\n")
        w("A process of its own, on the publishers' socket, counts the "
          "entries of `/proc/self/task` and `/proc/self/fd` (less the "
          "directory's own descriptor) before its first endpoint, with 1, "
          "10, 100 and 1000 broker endpoints (each with a DSL listener), "
          "after "
          "1000 more publications through transient endpoints (fiber, "
          "`ozsync_notify_fiber(NULL, ...)`), and once the 1000 are "
          "destroyed. Before the first endpoint the process has what it "
          "inherited.\n")
        w("| | No endpoint | 1 endpoint | 10 | 100 | 1000 | + 1000 transient "
          "publications | All destroyed |")
        w("|---|---|---|---|---|---|---|---|")
        for kind, label in (("threads", "threads"), ("fds", "descriptors")):
            cells = [f"{res[f'{kind}_{st}']:g}" if f"{kind}_{st}" in res
                     else "–" for st in ("none",) + ENDPOINTS +
                     ("1000_transient", "destroyed")]
            w(f"| {label} | " + " | ".join(cells) + " |")
        w("")

    if sysf:
        write_system(w, sysf)

    # ---- Codec ----
    w("## Codec\n")
    w("`config_struct2buf` and `config_buf2struct` (with the free of the "
      "decoded record, as on the delivery path) of each channel's published "
      "record; every sample is the mean of a batch of 64, and the four "
      "operations take turns batch by batch, so that each ratio compares "
      "batches of the same moment. The ratio column is the median of those "
      "per-turn ratios. References: libcbor's streaming decoder "
      "(`cbor_stream_decode`, empty callbacks) over the same bytes, and a "
      "memcpy of the record.\n")
    w("| Channel | Bytes | Encode | Decode | Encode + decode | libcbor stream "
      "decode (ref) | (Enc + dec) ÷ ref | memcpy of the record |")
    w("|---|---|---|---|---|---|---|---|")
    for c in CHANNELS:
        e, d = r.q(f"codec/{c}/encode"), r.q(f"codec/{c}/decode")
        s, m = r.q(f"codec/{c}/ref_cbor_stream"), r.q(f"codec/{c}/ref_memcpy")
        ed = None if e is None or d is None else e + d
        n = r.val(f"codec/{c}", "bytes")
        w(f"| {c} | {n:g} | {us(e)} | {us(d)} | {us(ed)} | {us(s)} | "
          f"{fx(r.q(f'codec/{c}/ratio'))} | {us(m)} |" if n is not None else
          f"| {c} | – | | | | | | |")
    w("")
    w("Medians; p99 of every figure is in the run's JSON. libcbor symbols "
      "`libkivcsock.so` imports: " + (", ".join(f"`{s}`" for s in imports)
                                      or "none") +
      ". `libozsync.so` imports " +
      (", ".join(f"`{s}`" for s in a.ozsync_imports.split()) or "none") +
      " from libcbor.\n")

    # ---- Allocations ----
    w("## Heap allocations\n")
    w("Counted by replacing malloc, calloc and realloc in the benchmark "
      "program (all libraries included), per thread: a publication on the "
      "publishing thread, a delivery on the dispatch thread from one "
      "callback to the next. Allowed: for a publication its record and the "
      "record's strings; for a delivery the decoded record, its strings and "
      "their copies in the listener's buffer. Means over 1000.\n")
    w("| Channel | Publication: calls (allowed) | bytes (allowed) | With a "
      "listener: calls | Delivery: calls (allowed) | bytes (allowed) | "
      "Publication goal |")
    w("|---|---|---|---|---|---|---|")
    for c in CHANNELS:
        v = lambda k: r.val(f"allocs/{c}", k)  # noqa: E731
        if v("publish_calls") is None:
            continue
        ok = (v("publish_calls") - v("allowed_publish_calls") < 0.005)
        w(f"| {c} | {v('publish_calls'):.2f} ({v('allowed_publish_calls'):g})"
          f" | {v('publish_bytes'):.0f} ({v('allowed_publish_bytes'):g}) | "
          f"{v('publish_listened_calls'):.2f} | "
          f"{v('delivery_calls'):.2f} ({v('allowed_delivery_calls'):g}) | "
          f"{v('delivery_bytes'):.0f} ({v('allowed_delivery_bytes'):g}) | "
          f"{met(ok)} |")
    for name, label in (("allocs/dsl_null_endpoint",
                         "dsl, null endpoint"),
                        ("allocs/dsl_broker", "dsl over the broker "
                         "(caller's thread only)")):
        got = r.val(name, "publish_calls")
        if got is not None:
            w(f"| {label} | {got:.2f} ({r.val(name, 'allowed_publish_calls'):g})"
              f" | {r.val(name, 'publish_bytes'):.0f} "
              f"({r.val(name, 'allowed_publish_bytes'):g}) | | | | |")
    w("")
    parts = r.d["values"].get("allocs/parts", {})
    if parts:
        w("The pieces alone (calls per operation): "
          f"a DSL record from `dsl_sync_getcfg` {parts['record_calls']:g}; "
          f"encoding {parts['encode_calls']:g}; decoding "
          f"{parts['decode_calls']:g}; one line into the trace ring "
          f"{parts['trace_line_calls']:g}; `kivipc_state_set` of the "
          f"encoded record in process {parts['state_set_calls']:g}; a "
          f"transient endpoint made and destroyed "
          f"{parts['transient_endpoint_calls']:g}.\n")

    # ---- Sizes ----
    w("## Library sizes, stripped\n")
    w("RelWithDebInfo (-O2 -g) builds; `strip --strip-unneeded` of the built "
      "libraries. armhf is the devices' target (`cmake/armhf.cmake`). "
      "`libkivcsock.so` carries both state service transports, in process "
      "and over the broker.\n")
    w("| Library | amd64 | armhf |")
    w("|---|---|---|")
    for lib in ("libozsync.so", "libkivcsock.so"):
        cells = []
        for arch in ("amd64", "armhf"):
            n = sizes.get((arch, lib))
            cells.append(f"{n:,} B ({n / 1024:.1f} KiB)" if n else "–")
        w(f"| `{lib}` | {cells[0]} | {cells[1]} |")
    w("")

    # ---- Kept sections ----
    for sec in kept_sections(a.keep) if a.keep else []:
        w(sec)

    # ---- Notes ----
    w("## Notes on the goals\n")
    notes = []
    q = r.q
    I = "latency/inproc/"
    if g["inproc_turn"] is not None:
        def over_runs(p, key, f=fx):
            return ", ".join(f(e[p][key]) for e in every)
        T = "latency/inproc_two_cpus/"
        O = "latency/inproc_one_cpu/"
        text = (
            "**In process** every path has one step in common, the hand-off "
            "included: waking the thread that runs the callback. Which CPU "
            "that thread gets decides most of its time, and not the library: "
            "a few microseconds when it runs on the publisher's CPU once the "
            "publisher waits, 15–25 µs when an idle virtual CPU has to be "
            "woken for it (the idle CPUs of this machine halt at once: "
            "cpuidle haltpoll with guest_halt_poll_ns=0). Left to the "
            "scheduler, the host's long-lived dispatch thread and the "
            "reference's new consumer thread end up in either kind, each for "
            "seconds at a time and not always the same kind at the same "
            "moment, so even the per-turn ratio of a run can land on either "
            f"side of 1: {over_runs('inproc', 'turn')} over these runs "
            "(ratios of the "
            f"medians {over_runs('inproc', 'medians')}). Pinned, every path's "
            "wake-up is of one kind and the ratios hold still: with the "
            "callback's thread on another CPU than the publisher "
            f"{over_runs('inproc_two_cpus', 'turn')} ({us(q(T + 'ozsync_dsl'))} "
            f"against {us(q(T + 'ref_handoff'))} in the first run), all on one "
            f"CPU {over_runs('inproc_one_cpu', 'turn')} "
            f"({us(q(O + 'ozsync_dsl'))} against {us(q(O + 'ref_handoff'))}; "
            "there the callback runs only once the publisher waits, so the "
            "publisher's whole call counts). The library's own part, the "
            "record, its encoding and decoding, a trace line on each side and "
            "the copy into the listener's buffer, is steady: "
            f"{over_runs('inproc_two_cpus', 'own', us)} per turn on two CPUs, "
            f"{over_runs('inproc_one_cpu', 'own', us)} on one. The host's "
            "state service alone is "
            f"{over_runs('inproc_two_cpus', 'host_turn')} the hand-off on two "
            f"CPUs and {over_runs('inproc_one_cpu', 'host_turn')} on one. ")
        oks = {p: all((e[p]["turn"] or 99) <= GOAL_INPROC for e in every)
               for p, _ in PLACEMENTS[1:]}
        text += ("Pinned either way, the goal is met in every run."
                 if all(oks.values()) else
                 "Pinned, the goal is " + "; ".join(
                     ("met in every run" if oks[p] else "missed in a run") +
                     " with " + label for p, label in PLACEMENTS[1:]) + ".")
        text += (" Left to the scheduler it is a matter of where two threads "
                 "happen to be, which a library cannot choose for its "
                 "callers; that row is shown and not judged.")
        notes.append(text)
    if have_broker:
        X = "latency/xproc/"
        per = lambda n: q(X + n + "/per/ref_mqtt_qos1")  # noqa: E731
        text = (f"**Across processes** the library takes "
                f"{us(q(X + 'ozsync_dsl'))} against raw libmosquitto QoS 1's "
                f"{us(q(X + 'ref_mqtt_qos1'))} over the same broker "
                f"({fx(g['xproc_raw_medians'])}; per turn "
                f"{fx(g['xproc_raw_turn'])})")
        if have_bus:
            text += (f" and the D-Bus signal's "
                     f"{us(q(X + 'ref_dbus_signal'))} "
                     f"({fx(g['xproc_bus_medians'])}); the raw client alone "
                     f"is {fx(ratio(q(X + 'ref_mqtt_qos1'), q(X + 'ref_dbus_signal')))} "
                     "the D-Bus signal")
        text += (
            ". The listening process calls back on the thread that read the "
            "value while its dispatch thread is idle, which then reads the "
            "connection for it (\"Delivery without the hand-off\" below), "
            "so the hand-off to a second thread is off the value's way; a raw "
            "listener whose callback makes that hand-off is "
            f"{fx(per('ref_mqtt_qos1_listener_handoff'))} the raw client "
            f"per turn, and the library is "
            f"{fx(q(X + 'ozsync_dsl/per/ref_mqtt_qos1_listener_handoff'))} "
            "that. The library's publications are written on the caller's "
            "thread, which the raw client does not do (a raw publisher "
            "writing on its own thread: "
            f"{fx(per('ref_mqtt_qos1_caller_writes'))}); each one is also "
            "kept in the state's history, a second retained message for the "
            "broker to handle after the value. The library's listener "
            "subscribes at QoS 0 and so acknowledges nothing before its "
            "callback, which the raw QoS 1 listener does (a raw listener "
            "subscribed at QoS 0: "
            f"{fx(per('ref_mqtt_qos1_subscribed_qos0'))}); why that loses "
            "nothing that QoS 1 kept, and what the broker's hop is made of: "
            "\"Across processes: the broker's hop\" above. Every one of these "
            "steps wakes a thread, which is the expensive part on this "
            "machine (see above). " +
            ("Both latency goals are met." if (g["xproc_raw_medians"] or 99)
             <= GOAL_XPROC and (g["xproc_bus_medians"] or 99) < 1 else
             "The goal within 1.1× the raw client is " +
             ("met" if (g["xproc_raw_medians"] or 99) <= GOAL_XPROC
              else "missed") + "; the goal below the D-Bus signal is " +
             ("met." if (g["xproc_bus_medians"] or 99) < 1 else "missed.")))
        notes.append(text)
        if g["transient_turn"] is not None:
            notes.append(
                f"**Transient endpoints**: over the broker a publication "
                f"through a transient endpoint is {fx(g['transient_turn'])} "
                f"one through the caller's own, turn by turn: the endpoint is "
                f"a table entry on the process's one connection, and making "
                f"it waits for nothing. In process, where the publication "
                f"itself is short, the endpoint's making and destroying show: "
                f"{fx(g['transient_inproc_turn'])}. " +
                ("The goal is met." if g["transient_turn"] <= GOAL_TRANSIENT
                 else "The goal is missed."))
        if g["res_same"] is not None:
            res = g["res"]
            notes.append(
                "**Threads and descriptors**: with 1, 10, 100 and 1000 broker "
                "endpoints the process has " +
                ", ".join(f"{res[f'threads_{n}']:g}" for n in ENDPOINTS) +
                " threads (its own, the connection's loop and the dispatch "
                "thread) and " +
                ", ".join(f"{res[f'fds_{n}'] - res['fds_none']:g}"
                          for n in ENDPOINTS) +
                " descriptors more than before its first endpoint. " +
                ("The goal is met." if g["res_same"] else "The goal is missed."))
    if worst_codec is not None:
        notes.append(
            f"**Codec**: the worst channel's encode + decode is "
            f"{fx(worst_codec[0])} libcbor's bare streaming walk of the same "
            "bytes; decoding is itself a streaming walk, item head by item "
            "head (read by the codec, as its encoder writes them, and held "
            "to libcbor's answer for every initial byte in codec_test), "
            "with one allocation for the record and one per string. " +
            ("The goal is met." if codec_ok else "The goal is missed."))
    if worst_alloc is not None:
        notes.append(
            "**Allocations**: beyond the record and its strings a "
            "publication's trace line costs "
            f"{parts.get('trace_line_calls', 0):g} allocations (the ring is "
            "one buffer, made when it is opened) and `kivipc_state_set` in "
            f"process {parts.get('state_set_calls', 0):.2f}. " +
            ("The goal is met." if worst_alloc[0] < 0.005 else
             "The goal is missed."))
    if armhf:
        notes.append(f"**Size**: `libozsync.so` is {armhf / 1024:.1f} KiB "
                     "stripped on armhf. " +
                     ("The goal is met." if armhf < GOAL_ARMHF else
                      "The goal is missed."))
    if sysf:
        notes.extend(system_notes(sysf))
    for n in notes:
        w(f"- {n}")
    w("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
