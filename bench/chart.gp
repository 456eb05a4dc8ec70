# SPDX-License-Identifier: MIT
# Connections per second per server: median bars with min-max whiskers.
#   gnuplot -e "datafile='chart.dat'; outfile='chart.png'; subtitle='...'" bench/chart.gp
set terminal pngcairo size 900,520 font "sans,11"
set output outfile
set title "Connections per second per server (median bar, min-max whiskers)\n".subtitle noenhanced
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.75 border -1
set boxwidth 0.8
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set ylabel "connections/s"
set grid ytics
set key off
set xtics scale 0
plot datafile using 2:3:4:xticlabels(1) linecolor rgb "#3a6ea5", \
     '' using 0:4:(sprintf("%.0f", $2)) with labels offset 0,0.9 notitle
