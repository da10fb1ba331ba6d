# The figures of docs/fleet.md, from the data scripts/fleet --report keeps
# beside it (run in docs/fleet/): how the centre catches up after each fault,
# and how long a record takes to reach it.
set terminal pngcairo size 900,500 noenhanced font "sans,11"
set grid
set key bottom right

faults = "partition-part partition-all loss centre-restart-open centre-restart node-loss reboot-cut-off minority-10 minority-40"
titles = "'part of the fleet cut off' 'whole fleet cut off' 'packet loss' 'centre restarted, open at once' 'centre restarted, open when healthy' 'a centre node lost' 'reboot while cut off' 'one node cut from the others, 10 s' 'one node cut from the others, 40 s'"
have(f) = system("test -s " . f . " && echo 1 || echo 0") + 0

set output "heal.png"
set title "Share of devices whose newest records have reached a reader at the centre, after each fault"
set xlabel "seconds after the heal (after the loss of the node)"
set ylabel "share of devices"
set yrange [0:1.05]
set xrange [0:*]
# Only the faults the run had (a quick run has fewer).
shown = ""
do for [i=1:words(faults)] {
  if (have("heal-" . word(faults, i) . ".txt")) { shown = shown . " " . i }
}
plot for [k in shown] "heal-" . word(faults, k + 0) . ".txt" \
     using 1:2 with steps linewidth 2 title word(titles, k + 0)

set output "latency.png"
set title "From the start of ozsync notify on a device to the arrival at a reader of the centre"
set xlabel "milliseconds"
set ylabel "share of records"
set logscale x
set xrange [*:*]
set yrange [0:1.05]
set key bottom right
uplinks = "plain delayed loss"
labels = "'plain uplink' 'uplink with delay and jitter' 'packet loss on every device'"
n(f) = system("grep -vc '^#' " . f) + 0
# Each file's count once, not once a point (a process each).
array count[words(uplinks)]
do for [i=1:words(uplinks)] {
  f = "latency-" . word(uplinks, i) . ".txt"
  count[i] = have(f) ? n(f) : 1
}
shown = ""
do for [i=1:words(uplinks)] {
  if (have("latency-" . word(uplinks, i) . ".txt")) { shown = shown . " " . i }
}
plot for [k in shown] "latency-" . word(uplinks, k + 0) . ".txt" \
     using 1:(($0 + 1) / count[k + 0]) with steps linewidth 2 title word(labels, k + 0)
