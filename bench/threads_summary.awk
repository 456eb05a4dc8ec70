# SPDX-License-Identifier: MIT
# Turns the runs of the echo on several threads into markdown tables: per
# server and thread count, round trips per second and server CPU per round
# trip over the middle of each run (medians, min-max), each as a ratio to
# the raw epoll floor with the same threads, taken round by round and then
# its median, and how many CPUs the server kept busy; then each server's scaling from one thread (the ratio of the
# median rates). Prints the targets of the echo_threads example on each
# engine; asserts none. A server whose run failed shows "failed".
#   awk -f bench/run_fields.awk -f bench/threads_summary.awk -v quick=0|1 \
#     -v counts="1 2 4" threads-runs.txt

function spread(name, t, figure, format,    r, n, values, mid) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, t, figure, r) in value) values[++n] = value[name, t, figure, r]
  if (n == 0) return "-"
  mid = median(values, n)
  return sprintf(format " (" format "-" format ")", mid, values[1], values[n])
}

function middle(name, t, figure,    r, n, values) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, t, figure, r) in value) values[++n] = value[name, t, figure, r]
  return n ? median(values, n) : -1
}

# Median over the rounds of the ratio of one server's figure to the floor's.
function ratio(name, t, figure,    r, n, values) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, t, figure, r) in value && (floor, t, figure, r) in value && value[floor, t, figure, r] > 0)
      values[++n] = value[name, t, figure, r] / value[floor, t, figure, r]
  return n ? median(values, n) : -1
}

function scaling(name, t,    one, many) {
  one = middle(name, 1, "rate")
  many = middle(name, t, "rate")
  return one > 0 && many > 0 ? many / one : -1
}

function shown(x, format) { return x < 0 ? "-" : sprintf(format, x) }

BEGIN { floor = "raw epoll"; thread_counts = split(counts, count, " ") }

{
  name = server_of($0)
  t = field($0, "threads") + 0
  r = field($0, "round") + 0
  if (r > rounds) rounds = r
  if (!(name in known)) { known[name] = 1; order[++servers] = name }
  if (field($0, "server_failed") == 1) failed[name] = 1
  trips = field($0, "middle_round_trips") + 0
  if (trips <= 0) next
  value[name, t, "rate", r] = field($0, "rt_per_s") + 0
  # The server's CPU over the same middle of the run where the load read it,
  # else over the whole run.
  if (field($0, "server_cpu_mid_us") != "") {
    value[name, t, "cpu", r] = field($0, "server_cpu_mid_us") * 1000 / trips
    if (field($0, "middle_s") > 0)
      value[name, t, "busy", r] = field($0, "server_cpu_mid_us") / 1e6 / field($0, "middle_s")
  } else if (field($0, "round_trips") + 0 > 0)
    value[name, t, "cpu", r] = field($0, "server_cpu_us") * 1000 / field($0, "round_trips")
}

END {
  print "| server | threads | round trips/s | vs raw epoll | server CPU ns/round trip | CPU vs raw epoll | server CPUs busy |"
  print "|---|---|---|---|---|---|---|"
  for (i = 1; i <= servers; i++) {
    name = order[i]
    for (c = 1; c <= thread_counts; c++) {
      t = count[c]
      if (name in failed && !((name, t, "rate", 1) in value)) {
        printf "| %s | %d | failed | - | - | - | - |\n", name, t
        continue
      }
      printf "| %s | %d | %s | %s | %s | %s | %s |\n", name, t, spread(name, t, "rate", "%.0f"),
        shown(ratio(name, t, "rate"), "%.3fx"), spread(name, t, "cpu", "%.0f"), shown(ratio(name, t, "cpu"), "%.3fx"),
        shown(middle(name, t, "busy"), "%.2f")
    }
  }
  print ""
  print "(server CPUs busy: its CPU time over the middle of the run, per second; below its thread count,"
  print "the load set the pace rather than the server)"
  if (thread_counts > 1) {
    print ""
    printf "| server |"
    for (c = 2; c <= thread_counts; c++) printf " scaling 1 to %d |", count[c]
    print ""
    printf "|---|"
    for (c = 2; c <= thread_counts; c++) printf "---|"
    print ""
    for (i = 1; i <= servers; i++) {
      name = order[i]
      printf "| %s |", name
      for (c = 2; c <= thread_counts; c++) printf " %s |", shown(scaling(name, count[c]), "%.2fx")
      print ""
    }
  }
  if (quick) {
    print ""
    print "(quick run: too short for the targets to be judged)"
    exit
  }
  judged = 0
  for (e = 1; e <= 2; e++) {
    name = e == 1 ? "echo_threads epoll" : "echo_threads io_uring"
    if (!(name in known)) continue
    judged = 1
    print ""
    if (name in failed) {
      target(name ": throughput at least 0.97x raw epoll's at every thread count", 0, "the server failed")
      target(name ": scaling at least 3.6x from 1 to 4 threads", 0, "the server failed")
      target(name ": server CPU per round trip at most 1.03x raw epoll's at every thread count", 0,
             "the server failed")
      continue
    }
    rates = "" ; cpus = "" ; rate_met = 1 ; cpu_met = 1 ; has_four = 0
    for (c = 1; c <= thread_counts; c++) {
      t = count[c]
      if (t == 4) has_four = 1
      rate_ratio = ratio(name, t, "rate")
      cpu_ratio = ratio(name, t, "cpu")
      rate_met = rate_met && rate_ratio >= 0.97
      cpu_met = cpu_met && cpu_ratio >= 0 && cpu_ratio <= 1.03
      rates = rates sprintf("%s%d: %s", c > 1 ? ", " : "", t, shown(rate_ratio, "%.3fx"))
      cpus = cpus sprintf("%s%d: %s", c > 1 ? ", " : "", t, shown(cpu_ratio, "%.3fx"))
    }
    target(name ": throughput at least 0.97x raw epoll's at every thread count (median of rounds' ratios)",
           rate_met, rates)
    four = scaling(name, 4)
    figure = "4 threads not run here"
    if (has_four) figure = sprintf("%.2fx; raw epoll %s", four, shown(scaling(floor, 4), "%.2fx"))
    target(name ": scaling at least 3.6x from 1 to 4 threads", has_four && four >= 3.6, figure)
    target(name ": server CPU per round trip at most 1.03x raw epoll's at every thread count (median of rounds' ratios)",
           cpu_met, cpus)
  }
  if (!judged) {
    print ""
    print "(no echo_threads built: the targets wait for it; the floor's and Asio's figures above are the reference)"
  }
}

function target(what, met, figure) { printf "target: %s: %s (%s)\n", what, met ? "met" : "MISSED", figure }
