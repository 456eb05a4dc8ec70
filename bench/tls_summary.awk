# SPDX-License-Identifier: MIT
# Turns the TLS benchmark's runs into a markdown table: per server, user
# instructions and system calls per round trip (each the difference of two
# counted runs), server CPU per round trip (the difference of a timed run of
# R round trips and one of 2R, median of the rounds, min-max) and its ratio to the floor taken round by round and then the median,
# resident memory per idle TLS connection, and full handshakes per second
# (median, min-max) with its ratio to the floor likewise. Then the targets
# of each tls_echo_server against the floor. A server whose run failed shows
# "failed"; a count that could not be taken shows "n/a". Reports the
# targets; asserts none.
#   awk -f bench/run_fields.awk -f bench/tls_summary.awk -v counts=FILE -v memory=FILE \
#     -v floor=NAME -v quick=0|1 tls-runs.txt

function spread(name, figure, format,    r, n, values, mid) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, figure, r) in value) values[++n] = value[name, figure, r]
  if (n == 0) return "-"
  mid = median(values, n)
  return sprintf(format " (" format "-" format ")", mid, values[1], values[n])
}

# Median over the rounds of the ratio of one server's figure to the floor's.
function ratio(name, figure,    r, n, values) {
  n = 0
  for (r = 1; r <= rounds; r++)
    if ((name, figure, r) in value && (floor, figure, r) in value && value[floor, figure, r] > 0)
      values[++n] = value[name, figure, r] / value[floor, figure, r]
  return n ? median(values, n) : -1
}

{
  name = server_of($0)
  r = field($0, "round") + 0
  if (r > rounds) rounds = r
  if (!(name in known)) { known[name] = 1; order[++servers] = name }
  if (field($0, "server_failed") == 1) failed[name] = 1
  kind = field($0, "kind")
  if (kind == "echo" || kind == "echo_twice") {
    cpu[name, kind, r] = field($0, "server_cpu_us") + 0
    trips[name, kind, r] = field($0, "round_trips") + 0
  }
  # The run of 2R round trips less the run of R: the handshakes fall out.
  if (kind == "echo_twice" && trips[name, "echo_twice", r] > trips[name, "echo", r]) {
    extra_cpu = cpu[name, "echo_twice", r] - cpu[name, "echo", r]
    value[name, "cpu", r] = extra_cpu / (trips[name, "echo_twice", r] - trips[name, "echo", r])
  }
  if (field($0, "kind") == "handshake" && field($0, "handshakes") + 0 > 0)
    value[name, "handshakes", r] = field($0, "hs_per_s") + 0
}

END {
  while ((getline line < counts) > 0) {
    name = server_of(line)
    if (field(line, "syscalls_per_rt") ~ /^-?[0-9.]+$/) syscalls[name] = field(line, "syscalls_per_rt") + 0
    if (field(line, "instructions_per_rt") ~ /^-?[0-9.]+$/)
      instructions[name] = field(line, "instructions_per_rt") + 0
    counted[name] = 1
  }
  # Each line: the server's VmRSS once ready and with `held` connections open.
  while ((getline line < memory) > 0)
    if (field(line, "rss_held_kib") + 0 > 0 && field(line, "held") + 0 > 0)
      resident[server_of(line)] = (field(line, "rss_held_kib") - field(line, "rss_ready_kib")) / field(line, "held")
  print "| server | user instructions/round trip | system calls/round trip | server CPU us/round trip | CPU vs floor (median of rounds) | resident KiB/idle TLS connection | full handshakes/s | handshakes vs floor (median of rounds) |"
  print "|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= servers; i++) {
    name = order[i]
    if (name in failed) {
      printf "| %s | failed | failed | failed | - | - | - | - |\n", name
      continue
    }
    cpu_ratio = ratio(name, "cpu")
    handshake_ratio = ratio(name, "handshakes")
    printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", name,
      (name in instructions) ? sprintf("%.0f", instructions[name]) : (name in counted) ? "n/a" : "-",
      (name in syscalls) ? sprintf("%.3f", syscalls[name]) : (name in counted) ? "n/a" : "-",
      spread(name, "cpu", "%.2f"), cpu_ratio < 0 ? "-" : sprintf("%.3fx", cpu_ratio),
      (name in resident) ? sprintf("%.2f", resident[name]) : "-",
      spread(name, "handshakes", "%.0f"), handshake_ratio < 0 ? "-" : sprintf("%.3fx", handshake_ratio)
  }
  if (quick) {
    print ""
    print "(quick run: too short for the targets to be judged)"
    exit
  }
  judged = 0
  for (i = 1; i <= servers; i++)
    if (order[i] ~ /^tls_echo_server/) { targets(order[i]); judged = 1 }
  if (!judged) {
    print ""
    print "targets: not judged, no tls_echo_server was measured"
  }
}

function targets(server,    cpu_ratio, handshake_ratio) {
  print ""
  if (server in failed) {
    target(server ": the runs", 0, "the server failed")
    return
  }
  target(server ": user instructions per round trip within 1.05x the floor's",
         (server in instructions) && instructions[floor] > 0 && instructions[server] <= 1.05 * instructions[floor],
         instructions[floor] > 0 ? sprintf("%.0f against %.0f, %.3fx", instructions[server], instructions[floor],
           instructions[server] / instructions[floor]) : "no count")
  target(server ": system calls per round trip at most the floor's",
         (server in syscalls) && (floor in syscalls) && syscalls[server] <= syscalls[floor],
         sprintf("%.3f against %.3f", syscalls[server], syscalls[floor]))
  cpu_ratio = ratio(server, "cpu")
  target(server ": server CPU per round trip within 1.03x the floor's (median of rounds' ratios)",
         cpu_ratio >= 0 && cpu_ratio <= 1.03, cpu_ratio < 0 ? "no ratio" : sprintf("%.3fx", cpu_ratio))
  target(server ": resident memory per idle TLS connection within 1.1x the floor's",
         (server in resident) && resident[floor] > 0 && resident[server] <= 1.1 * resident[floor],
         resident[floor] > 0 ? sprintf("%.2f KiB against %.2f KiB", resident[server], resident[floor]) : "not measured")
  handshake_ratio = ratio(server, "handshakes")
  target(server ": full handshakes per second at least 0.97x the floor's (median of rounds' ratios)",
         handshake_ratio >= 0.97, handshake_ratio < 0 ? "no ratio" : sprintf("%.3fx", handshake_ratio))
  if (server ~ /io_uring/)
    target(server ": fewer than 0.03 system calls per round trip",
           (server in syscalls) && syscalls[server] < 0.03,
           (server in syscalls) ? sprintf("%.3f", syscalls[server]) : "not counted")
}

function target(what, met, figure) { printf "target: %s: %s (%s)\n", what, met ? "met" : "MISSED", figure }
