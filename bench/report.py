#!/usr/bin/python3
"""Writes docs/performance.md from one run of ozsync_bench (scripts/bench).

usage: report.py --figures F.json [--nosave F.json] --machine TEXT
                 --command TEXT --reps N --size ARCH:LIB:BYTES ...
                 --cbor-imports "SYMBOLS" --ozsync-imports "SYMBOLS"

Every ratio divides a figure by its reference from the same run. Latencies
and publish costs are pooled per-sample distributions (median, p99);
throughputs are one rate per repetition (median and worst).
"""
import argparse
import json
import sys

GOAL_INPROC = 1.5
GOAL_XPROC = 1.2
GOAL_CODEC = 3.0
GOAL_ARMHF = 64 * 1024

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--figures", required=True)
    ap.add_argument("--nosave")
    ap.add_argument("--machine", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--reps", required=True)
    ap.add_argument("--date", default="")
    ap.add_argument("--size", action="append", default=[])
    ap.add_argument("--cbor-imports", default="")
    ap.add_argument("--ozsync-imports", default="")
    a = ap.parse_args()

    r = Run(load(a.figures))
    ns = Run(load(a.nosave)) if a.nosave else None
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
      "`build/bench` and `build/bench-armhf`, rewrites this file):\n")
    w(f"```sh\n{a.command}\n```\n")
    w(f"Ran on: {a.machine}{'; ' + a.date if a.date else ''}. "
      f"Release build (-O2). {a.reps} repetitions of every benchmark, in "
      "random interleaved order; latencies and publish costs pool every "
      "sample of every repetition (median and p99 of the pool), throughputs "
      "give one rate per repetition (median and worst).\n")

    # ---- Goals ----
    goals = []
    lat_o = r.q("latency/inproc/ozsync_dsl")
    lat_h = r.q("latency/inproc/ref_handoff")
    g1 = ratio(lat_o, lat_h)
    goals.append(("In-process publish → callback within 1.5× the bare "
                   "thread hand-off (median)", fx(g1),
                   met(None if g1 is None else g1 <= GOAL_INPROC)))

    if have_broker:
        x_o = r.q("latency/xproc/ozsync_dsl")
        x_m = r.q("latency/xproc/ref_mqtt_qos1")
        g2 = ratio(x_o, x_m)
        goals.append(("Across processes within 1.2× raw libmosquitto QoS 1: "
                      "latency (median)", fx(g2),
                      met(None if g2 is None else g2 <= GOAL_XPROC)))
        t_o, _ = r.rate("throughput/xproc/ozsync_dsl")
        t_m, _ = r.rate("throughput/xproc/ref_mqtt_qos1")
        g2t = ratio(t_m, t_o)
        goals.append(("Across processes within 1.2× raw libmosquitto QoS 1: "
                      "throughput (raw ÷ ours, median)", fx(g2t),
                      met(None if g2t is None else g2t <= GOAL_XPROC)))
        if have_bus:
            x_b = r.q("latency/xproc/ref_dbus_signal")
            g3 = ratio(x_o, x_b)
            goals.append(("Across processes below the D-Bus signal "
                          "(median, ours ÷ D-Bus)", fx(g3),
                          met(None if g3 is None else g3 < 1.0)))
        else:
            goals.append(("Across processes below the D-Bus signal",
                          "–", "not measured (no bus)"))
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
    for g in goals:
        w(f"| {g[0]} | {g[1]} | {g[2]} |")
    w("")

    # ---- Latency ----
    w("## Publish → callback latency\n")
    w("One DSL record at a time: the publisher stamps the time, publishes and "
      "waits until the listener has heard it; the listener reads the clock "
      "first thing in its callback (CLOCK_MONOTONIC, one clock for all "
      "processes). In process the four paths take turns sample by sample, so "
      "that a busy moment of the machine falls on all of them alike; across "
      "processes every path has a listening process of its own. The "
      "references carry the same number of bytes as the library's encoded "
      "DSL record (100 bytes in process).\n")
    w("| Path | Median | p99 | Median ÷ ref | p99 ÷ ref |")
    w("|---|---|---|---|---|")

    def lat_row(label, name, ref, run=r):
        m, p = run.q(name), run.q(name, "p99")
        if m is None:
            return
        rm, rp = (run.q(ref), run.q(ref, "p99")) if ref else (None, None)
        w(f"| {label} | {us(m)} | {us(p)} | {fx(ratio(m, rm))} | "
          f"{fx(ratio(p, rp))} |")

    lat_row("in process: ozsync DSL, listener on another endpoint",
            "latency/inproc/ozsync_dsl", "latency/inproc/ref_handoff")
    lat_row("in process: the host's state service alone (same bytes, its "
            "own notifier)", "latency/inproc/kivipc_state",
            "latency/inproc/ref_handoff")
    lat_row("in process: bare hand-off, mutex + condition variable (ref)",
            "latency/inproc/ref_handoff", None)
    lat_row("in process: plain function call (ref)",
            "latency/inproc/ref_call", None)
    if have_broker:
        lat_row("across processes: ozsync DSL over the broker",
                "latency/xproc/ozsync_dsl", "latency/xproc/ref_mqtt_qos1")
        lat_row("across processes: the host's state service alone over the "
                "broker", "latency/xproc/kivipc_state",
                "latency/xproc/ref_mqtt_qos1")
        lat_row("across processes: raw libmosquitto QoS 1, retained (ref)",
                "latency/xproc/ref_mqtt_qos1", None)
    lat_row("across processes: D-Bus signal via a private dbus-daemon, "
            "sd-bus (ref)", "latency/xproc/ref_dbus_signal", None)
    lat_row("across processes: AF_UNIX SOCK_SEQPACKET ping-pong (ref)",
            "latency/xproc/ref_seqpacket", None)
    if ns and ns.q("latency/xproc/ozsync_dsl") is not None:
        lat_row("across processes, broker saving only every 30 min: ozsync",
                "latency/xproc/ozsync_dsl", "latency/xproc/ref_mqtt_qos1",
                ns)
        lat_row("across processes, broker saving only every 30 min: the "
                "host's state service alone", "latency/xproc/kivipc_state",
                "latency/xproc/ref_mqtt_qos1", ns)
        lat_row("across processes, broker saving only every 30 min: raw "
                "libmosquitto QoS 1 (ref)", "latency/xproc/ref_mqtt_qos1",
                None, ns)
    w("")
    if have_broker:
        w("The broker is the device's (`etc/kivipc-broker.conf`, started by "
          "`scripts/broker`), which writes its database after every change "
          "of a retained state. The rows \"broker saving only every 30 min\" "
          "run the same programs against the same configuration with one "
          "addition in `broker.d/`: `autosave_on_changes false`, "
          "`autosave_interval 1800`.\n")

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
    if ns and ns.rate("throughput/xproc/ozsync_dsl")[0] is not None:
        rate_row("broker saving every 30 min: ozsync DSL",
                 "throughput/xproc/ozsync_dsl",
                 "throughput/xproc/ref_mqtt_qos1", ns)
        rate_row("broker saving every 30 min: raw QoS 1, 1 in flight (ref)",
                 "throughput/xproc/ref_mqtt_qos1", None, ns)
        rate_row("broker saving every 30 min: raw QoS 1, 16 in flight",
                 "throughput/xproc/ref_mqtt_qos1_16_in_flight", None, ns)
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
    for c in CHANNELS + ["dsl_null_endpoint"]:
        i, ip = r.q(f"publish/inproc/{c}"), r.q(f"publish/inproc/{c}", "p99")
        b, bp = r.q(f"publish/broker/{c}"), r.q(f"publish/broker/{c}", "p99")
        label = ("dsl, null endpoint (transient endpoint per call)"
                 if c == "dsl_null_endpoint" else c)
        w(f"| {label} | {us(i)} | {us(ip)} | {fx(ratio(i, ref_i))} | "
          f"{us(b)} | {us(bp)} | {fx(ratio(b, ref_b))} |")
    w(f"| reference | {us(ref_i)} | "
      f"{us(r.q('publish/inproc/ref_locked_copy', 'p99'))} | | {us(ref_b)} | "
      f"{us(r.q('publish/broker/ref_mqtt_qos1', 'p99'))} | |")
    w("")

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
    w("Release (-O2) builds; `strip --strip-unneeded` of the built "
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

    # ---- Notes ----
    w("## Notes on the goals\n")
    notes = []
    if g1 is not None:
        lat_k = r.q("latency/inproc/kivipc_state")
        text = (f"**In process** the library's path takes {us(lat_o)} against "
                f"the hand-off's {us(lat_h)} (medians)")
        if lat_k is not None:
            text += (f"; the host's state service alone takes {us(lat_k)} "
                     f"({fx(ratio(lat_k, lat_h))} the hand-off), and the "
                     f"library's own work (the record, its encoding and "
                     f"decoding, a trace line on each side, the copy into "
                     f"the listener's buffer) accounts for {us(lat_o - lat_k)}")
        text += (". All of them are dominated by waking a sleeping thread, "
                 "which is slow on this virtual machine. " +
                 ("The goal is met." if g1 <= GOAL_INPROC else
                  "The goal is missed."))
        notes.append(text)
    if have_broker:
        nsx = ns.q("latency/xproc/ozsync_dsl") if ns else None
        nsm = ns.q("latency/xproc/ref_mqtt_qos1") if ns else None
        nsk = ns.q("latency/xproc/kivipc_state") if ns else None
        xk = r.q("latency/xproc/kivipc_state")
        text = (f"**Across processes** the library's median is {fx(g2)} the "
                "raw client's over the same broker")
        if xk is not None:
            text += f" (the host's state service alone: {fx(ratio(xk, x_m))})"
        if nsx is not None and nsm is not None:
            text += (f"; with a broker that does not save at every change "
                     f"it is {us(nsx)} against {us(nsm)} "
                     f"({fx(ratio(nsx, nsm))}"
                     + (f"; the service alone {fx(ratio(nsk, nsm))}"
                        if nsk is not None else "") + ")")
        if nsx is not None and nsx < x_o / 2:
            text += (". The broker's save of its database after every change "
                     "of a retained state costs both alike and dwarfs "
                     "everything else")
            if have_bus and x_o >= r.q("latency/xproc/ref_dbus_signal"):
                text += ", which is also why both are far behind the D-Bus signal"
        text += (". What the host adds to the raw client is one more "
                 "thread hand-off in the listening process: values come in "
                 "on the endpoint's network thread and go to the process's "
                 "dispatch thread, where the raw client calls its callback "
                 "on the network thread itself.")
        notes.append(text)
    if worst_codec is not None:
        notes.append(
            f"**Codec**: the worst channel's encode + decode is "
            f"{fx(worst_codec[0])} libcbor's bare streaming walk of the same "
            "bytes; decoding is itself a streaming walk (libcbor's "
            "`cbor_stream_decode` item by item), with one allocation for "
            "the record and one per string. " +
            ("The goal is met." if codec_ok else "The goal is missed."))
    if worst_alloc is not None:
        notes.append(
            "**Allocations**: beyond the record and its strings a "
            "publication's trace line costs "
            f"{parts.get('trace_line_calls', 0):g} allocations (the ring is "
            "one buffer, made when it is opened) and the in-process "
            f"service's retained value {parts.get('state_set_calls', 0):g} "
            "(once the state has a value, its storage is reused whenever no "
            "delivery still holds it). A delivery adds one more trace line. " +
            ("The goal is met." if worst_alloc[0] < 0.005 else
             "The goal is missed."))
    if armhf:
        notes.append(f"**Size**: `libozsync.so` is {armhf / 1024:.1f} KiB "
                     "stripped on armhf. " +
                     ("The goal is met." if armhf < GOAL_ARMHF else
                      "The goal is missed."))
    for n in notes:
        w(f"- {n}")
    w("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
