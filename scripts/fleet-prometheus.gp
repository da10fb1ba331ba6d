# The figure of docs/fleet.md's metrics section, from the data the fleet
# run's Prometheus phase keeps (prometheus-range.txt: a range query of the
# fleet's DSL links in showtime and of its devices unreachable, a second
# apart); run in docs/fleet/.
set terminal pngcairo size 900,450 noenhanced font "sans,11"
set grid
set key outside bottom center horizontal
file = "prometheus-range.txt"
cut = system("sed -n '1s/.*cut at \\([0-9.]*\\) s.*/\\1/p' " . file) + 0
heal = system("sed -n '1s/.*healed at \\([0-9.]*\\) s.*/\\1/p' " . file) + 0
set output "prometheus.png"
set title "The centre's DSL links in showtime and its devices unreachable, through a partition and its heal (PromQL, 1 s steps)"
set xlabel "seconds"
set ylabel "devices"
set yrange [0:*]
set offsets 0, 0, 1, 0
set arrow from cut, graph 0 to cut, graph 1 nohead dashtype 2
set arrow from heal, graph 0 to heal, graph 1 nohead dashtype 2
set label "cut" at cut, graph 0.92 offset 0.5,0
set label "healed" at heal, graph 0.92 offset 0.5,0
plot file using 1:2 with steps linewidth 2 title 'sum(ozsync_fleet_links{link="dsl",state="showtime"})', \
     file using 1:3 with steps linewidth 2 title 'ozsync_fleet_devices_unreachable'
