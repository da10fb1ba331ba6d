# The figures of docs/fleet.md, from the data scripts/fleet --report keeps
# beside it (run in docs/fleet/): how the centre catches up after each fault,
# and how long a record takes to reach it.
set terminal pngcairo size 900,500 noenhanced font "sans,11"
set grid
set key bottom right

faults = "partition-part partition-all loss centre-restart-open centre-restart node-loss reboot-cut-off"
titles = "'part of the fleet cut off' 'whole fleet cut off' 'packet loss' 'centre restarted, open at once' 'centre restarted, open when healthy' 'a centre node lost' 'reboot while cut off'"
have(f) = system("test -s " . f . " && echo 1 || echo 0") + 0

set output "heal.png"
set title "Share of devices whose newest records have reached a reader at the centre, after each fault"
set xlabel "seconds after the heal (after the loss of the node)"
set ylabel "share of devices"
set yrange [0:1.05]
set xrange [0:*]
plot for [i=1:words(faults)] (have("heal-" . word(faults, i) . ".txt") ? "heal-" . word(faults, i) . ".txt" : NaN) \
     using 1:2 with steps linewidth 2 title word(titles, i)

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
plot for [i=1:words(uplinks)] (have("latency-" . word(uplinks, i) . ".txt") ? "latency-" . word(uplinks, i) . ".txt" : NaN) \
     using 1:(($0 + 1) / n("latency-" . word(uplinks, i) . ".txt")) with steps linewidth 2 title word(labels, i)
