# SPDX-License-Identifier: MIT
# Turns the runs of bench/run.sh into a markdown table of medians and
# min-max ranges, and checks the targets. Ratios are taken round by round,
# each between runs made side by side, and then summarised. A quick run
# (quick=1) is too short for its figures to mean much, so it judges no target.
#   awk -f bench/run_fields.awk -f bench/summarize.awk -v syscalls=FILE -v grind=FILE [-v quick=1] runs.txt

function spread(name, figure, format,    r, n, values, mid) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, figure, r) in value) values[++n] = value[name, figure, r]
  if (n == 0) return "-"
  mid = median(values, n)
  summary_median[name, figure] = mid
  return sprintf(format " (" format "-" format ")", mid, values[1], values[n])
}

# The listener's figure over another server's, round by round.
function ratio_over(name, figure,    r, n, values) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if (("listener", figure, r) in value && (name, figure, r) in value && value[name, figure, r] > 0)
      values[++n] = value["listener", figure, r] / value[name, figure, r]
  if (n == 0) return ""
  ratio_median[name] = median(values, n)
  ratio_min[name] = values[1]
  ratio_max[name] = values[n]
  return ratio_median[name]
}

# The ratio of the best runs: on a shared machine a disturbance only ever
# slows a run down, so the best of each is the least disturbed.
function best_ratio(name,    r, top, other) {
  top = 0; other = 0
  for (r = 1; r <= rounds; r++) {
    if (("listener", "cps", r) in value && value["listener", "cps", r] > top) top = value["listener", "cps", r]
    if ((name, "cps", r) in value && value[name, "cps", r] > other) other = value[name, "cps", r]
  }
  return other > 0 ? top / other : 0
}

# The same for server CPU per connection, where the least is the best.
function best_cpu_ratio(name,    r, ours, other) {
  ours = 0; other = 0
  for (r = 1; r <= rounds; r++) {
    if (("listener", "cpu", r) in value && (ours == 0 || value["listener", "cpu", r] < ours))
      ours = value["listener", "cpu", r]
    if ((name, "cpu", r) in value && (other == 0 || value[name, "cpu", r] < other))
      other = value[name, "cpu", r]
  }
  return other > 0 ? ours / other : 0
}

function verdict(ok) { return ok ? "met" : "MISSED" }

{
  name = server_of($0)
  round = field($0, "round") + 0
  if (round > rounds) rounds = round
  if (!(name in seen)) { seen[name] = 1; order[++servers] = name }
  n = field($0, "connections") + 0
  value[name, "cps", round] = field($0, "conn_per_s") + 0
  value[name, "cpu", round] = n > 0 ? field($0, "server_cpu_us") / n : 0
  value[name, "rss", round] = field($0, "vmhwm_kib") + 0
  value[name, "ready", round] = field($0, "ready_ms") + 0
  connections = n
}

END {
  while ((getline line < syscalls) > 0) calls[server_of(line)] = field(line, "per_conn")
  while ((getline line < grind) > 0) {
    instructions[server_of(line)] = field(line, "instructions_per_conn")
    allocations[server_of(line)] = field(line, "allocs_per_conn")
  }
  for (r = 1; r <= rounds; r++)
    for (i = 1; i <= servers; i++)
      if ((order[i], "cps", r) in value && ("floor", "cps", r) in value)
        value[order[i], "floor", r] = value[order[i], "cps", r] / value["floor", "cps", r]

  print "| server | connections/s | x floor | server CPU us/conn | syscalls/conn | peak RSS KiB | exec to ready ms |"
  print "|---|---|---|---|---|---|---|"
  for (i = 1; i <= servers; i++) {
    s = order[i]
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", s, spread(s, "cps", "%.0f"),
      spread(s, "floor", "%.3f"), spread(s, "cpu", "%.1f"), (s in calls ? calls[s] : "-"),
      spread(s, "rss", "%d"), spread(s, "ready", "%.2f")
  }
  print ""
  print "Medians over " rounds " rounds, range in brackets; ratios are taken within each round."
  print ""
  if (quick) {
    print "Quick run: it proves that every step works; its figures are too few to judge a target."
    exit
  }
  print "| target | measured: median of round ratios (range); ratio of best runs | verdict |"
  print "|---|---|---|"
  if (ratio_over("floor", "cps") != "")
    printf "| listener >= 0.97 x floor conn/s | %.3f (%.3f-%.3f); best %.3f | %s |\n", ratio_median["floor"],
      ratio_min["floor"], ratio_max["floor"], best_ratio("floor"), verdict(ratio_median["floor"] >= 0.97)
  if (ratio_over("floor+writes", "cps") != "")
    printf "| listener / floor+writes conn/s (same 5 system calls) | %.3f (%.3f-%.3f); best %.3f | reported |\n",
      ratio_median["floor+writes"], ratio_min["floor+writes"], ratio_max["floor+writes"],
      best_ratio("floor+writes")
  if (ratio_over("bare libc", "cpu") != "")
    printf "| listener server CPU/conn <= 1.03 x bare libc (same work), judged on the best runs | %.3f (%.3f-%.3f); best %.3f | %s |\n",
      ratio_median["bare libc"], ratio_min["bare libc"], ratio_max["bare libc"], best_cpu_ratio("bare libc"),
      verdict(best_cpu_ratio("bare libc") <= 1.03)
  if (ratio_over("floor+writes", "cpu") != "")
    printf "| listener server CPU/conn / floor+writes | %.3f (%.3f-%.3f); best %.3f | reported |\n",
      ratio_median["floor+writes"], ratio_min["floor+writes"], ratio_max["floor+writes"],
      best_cpu_ratio("floor+writes")
  split("nc -lk|socat fork|ncat -lk", peers, "|")
  split("1.7|4.5|1.0", goals, "|")
  for (p = 1; p <= 3; p++)
    if (ratio_over(peers[p], "cps") != "")
      printf "| listener >= %s x %s conn/s | %.2f (%.2f-%.2f); best %.2f | %s |\n", goals[p], peers[p],
        ratio_median[peers[p]], ratio_min[peers[p]], ratio_max[peers[p]], best_ratio(peers[p]),
        verdict(ratio_median[peers[p]] >= goals[p] + 0)
  if ("listener" in calls)
    printf "| listener: 5 system calls per connection | %s | %s |\n", calls["listener"],
      verdict(calls["listener"] + 0 == 5)
  rss_max = 0
  for (r = 1; r <= rounds; r++)
    if (("listener", "rss", r) in value && value["listener", "rss", r] > rss_max)
      rss_max = value["listener", "rss", r]
  printf "| listener: peak RSS <= 2048 KiB after %d connections | %d KiB (highest run) | %s |\n",
    connections, rss_max, (connections >= 20000 ? verdict(rss_max <= 2048) : "n/a: fewer than 20000 connections")
  if ("listener" in instructions)
    printf "| user-space instructions/conn (callgrind) | listener %s, floor %s, floor+writes %s, bare libc %s | reported |\n",
      instructions["listener"], instructions["floor"], instructions["floor+writes"], instructions["bare libc"]
  if ("listener" in allocations)
    printf "| heap allocations/conn (memcheck) | listener %s, floor %s, floor+writes %s, bare libc %s | reported |\n",
      allocations["listener"], allocations["floor"], allocations["floor+writes"], allocations["bare libc"]
}
