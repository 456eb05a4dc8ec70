# SPDX-License-Identifier: MIT
# Turns the chat benchmark's runs into a markdown table: delivered lines per
# second and server CPU per delivered line (medians of the rounds), the CPU
# ratio to the floor taken round by round and then its median, and the
# system calls per delivered line (the difference of two runs). Reports the
# targets; asserts none.
#   awk -f bench/run_fields.awk -f bench/chat_summary.awk -v counts=FILE -v floor=NAME \
#     -v quick=0|1 chat-runs.txt

{
  name = server_of($0)
  r = field($0, "round") + 0
  if (!(name in known)) { known[name] = 1; order[++servers] = name }
  if (field($0, "server_failed") == 1) failed[name] = 1
  delivered = field($0, "delivered") + 0
  if (delivered > 0) {
    cpu[name, r] = field($0, "server_cpu_us") * 1000 / delivered
    rate[name, r] = field($0, "lines_per_s") + 0
    if (r > rounds) rounds = r
  }
}

END {
  while ((getline line < counts) > 0) calls[server_of(line)] = field(line, "syscalls_per_line")
  print "| server | delivered lines/s | server CPU ns/delivered line | CPU vs raw epoll (median of rounds) | system calls/delivered line |"
  print "|---|---|---|---|---|"
  for (i = 1; i <= servers; i++) {
    name = order[i]
    n = k = 0
    for (r = 1; r <= rounds; r++) {
      if (!((name, r) in cpu)) continue
      cpus[++n] = cpu[name, r]
      rates[n] = rate[name, r]
      if ((floor, r) in cpu && cpu[floor, r] > 0) ratios[++k] = cpu[name, r] / cpu[floor, r]
    }
    ratio[name] = k ? median(ratios, k) : -1
    if (name in failed) {
      printf "| %s | failed | failed | - | - |\n", name
      continue
    }
    printf "| %s | %s | %s | %s | %s |\n", name, n ? sprintf("%.0f", median(rates, n)) : "-",
      n ? sprintf("%.0f", median(cpus, n)) : "-", ratio[name] < 0 ? "-" : sprintf("%.2fx", ratio[name]),
      name in calls ? calls[name] : "n/a"
  }
  if (quick) print "(quick run: its figures prove that every step works and mean little)"
  if (!("chat_server" in known)) {
    print "target: chat_server within 1.10x the floor's CPU and no more system calls per line: not measured"
    exit
  }
  printf "target: chat_server within 1.10x the floor's CPU per delivered line: %s (%.2fx)\n",
    (ratio["chat_server"] >= 0 && ratio["chat_server"] <= 1.10 ? "met" : "MISSED"), ratio["chat_server"]
  mine = calls["chat_server"]
  theirs = calls[floor]
  printf "target: chat_server no more system calls per delivered line than the floor: %s (%s vs %s)\n",
    (mine ~ /^[0-9.]+$/ && theirs ~ /^[0-9.]+$/ ? (mine + 0 <= theirs + 0 ? "met" : "MISSED") : "n/a"), mine, theirs
}
