# SPDX-License-Identifier: MIT
# Turns the echo benchmark's runs into a markdown table: round trips per
# second and server CPU per round trip (medians, min-max), the CPU ratio to
# the raw epoll floor taken round by round and then its median, the
# counted figures (system calls and user-space instructions per round trip,
# each the difference of two runs) and the resident memory per connection
# held open. A server whose run failed shows "failed"; a count that could
# not be taken shows "n/a". Reports the targets; asserts none.
#   awk -f bench/run_fields.awk -f bench/echo_summary.awk -v counts=FILE -v memory=FILE \
#     -v quick=0|1 echo-runs.txt

function spread(name, figure, format,    r, n, values, mid, low, high) {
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

BEGIN { floor = "raw epoll" }

{
  name = server_of($0)
  r = field($0, "round") + 0
  if (r > rounds) rounds = r
  if (!(name in known)) { known[name] = 1; order[++servers] = name }
  if (field($0, "server_failed") == 1) failed[name] = 1
  trips = field($0, "round_trips") + 0
  if (trips > 0) {
    value[name, "rate", r] = field($0, "rt_per_s") + 0
    value[name, "cpu", r] = field($0, "server_cpu_us") / trips
  }
}

END {
  while ((getline line < counts) > 0) {
    name = server_of(line)
    if (field(line, "syscalls_per_rt") ~ /^[0-9.]+$/) syscalls[name] = field(line, "syscalls_per_rt") + 0
    if (field(line, "instructions_per_rt") ~ /^-?[0-9.]+$/)
      instructions[name] = field(line, "instructions_per_rt") + 0
    counted[name] = 1
  }
  # Each line: the server's VmRSS once ready and with `held` connections open.
  while ((getline line < memory) > 0)
    if (field(line, "rss_held_kib") + 0 > 0 && field(line, "held") + 0 > 0)
      resident[server_of(line)] = (field(line, "rss_held_kib") - field(line, "rss_ready_kib")) / field(line, "held")
  print "| server | round trips/s | server CPU us/round trip | CPU vs raw epoll (median of rounds) | system calls/round trip | user instructions/round trip | resident KiB/connection held open |"
  print "|---|---|---|---|---|---|---|"
  for (i = 1; i <= servers; i++) {
    name = order[i]
    if (name in failed) {
      printf "| %s | failed | failed | - | - | - | - |\n", name
      continue
    }
    cpu_ratio = ratio(name, "cpu")
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", name, spread(name, "rate", "%.0f"),
      spread(name, "cpu", "%.2f"), cpu_ratio < 0 ? "-" : sprintf("%.3fx", cpu_ratio),
      (name in syscalls) ? sprintf("%.3f", syscalls[name]) : (name in counted) ? "n/a" : "-",
      (name in instructions) ? sprintf("%.0f", instructions[name]) : (name in counted) ? "n/a" : "-",
      (name in resident) ? sprintf("%.2f", resident[name]) : "-"
  }
  if (quick) {
    print ""
    print "(quick run: too short for the targets to be judged)"
    exit
  }
  brantle = "echo_server"
  asio = "asio"
  print ""
  printf "targets for %s (reported, not asserted):\n", brantle
  judge("system calls per round trip <= raw epoll's", syscalls[brantle] <= syscalls[floor])
  judge("user instructions per round trip within 2x raw epoll's",
        instructions[brantle] <= 2 * instructions[floor])
  judge("server CPU per round trip within 1.05x raw epoll's", ratio(brantle, "cpu") <= 1.05)
  if (asio in known) {
    judge("system calls at or below Asio's", syscalls[brantle] <= syscalls[asio])
    judge("user instructions at or below Asio's", instructions[brantle] <= instructions[asio])
    judge("server CPU at or below Asio's", ratio(brantle, "cpu") <= ratio(asio, "cpu"))
  }
  coroutines = "coroutines"
  if (!(coroutines in known)) exit
  print ""
  cpu_ratio = ratio(coroutines, "cpu")
  target("coroutines: system calls per round trip no more than raw epoll's",
         (coroutines in syscalls) && (floor in syscalls) && syscalls[coroutines] <= syscalls[floor],
         sprintf("%.3f against %.3f", syscalls[coroutines], syscalls[floor]))
  target("coroutines: user instructions per round trip within 2x raw epoll's",
         (coroutines in instructions) && instructions[floor] > 0 &&
           instructions[coroutines] <= 2 * instructions[floor],
         instructions[floor] > 0 ? sprintf("%.0f against %.0f, %.2fx", instructions[coroutines],
           instructions[floor], instructions[coroutines] / instructions[floor]) : "no count")
  coroutine_floor_note(coroutines)
  target("coroutines: server CPU per round trip within 1.05x raw epoll's (median of rounds' ratios)",
         cpu_ratio >= 0 && cpu_ratio <= 1.05, cpu_ratio < 0 ? "no ratio" : sprintf("%.3fx", cpu_ratio))
  target("coroutines: at most 4.5 KiB resident per connection held open",
         (coroutines in resident) && resident[coroutines] <= 4.5,
         (coroutines in resident) ? sprintf("%.2f KiB", resident[coroutines]) : "not measured")
  io_uring_targets()
}

# The coroutine server on the io_uring engine against Asio's io_uring server
# measured in the same run, or, where Asio is not built, against Asio's
# figures as last measured here (0.028 system calls and 1,845 user
# instructions per round trip).
function io_uring_targets(    uring, asio_uring, calls_ref, instr_ref, from, cpu_ratio, asio_ratio) {
  uring = "coroutines io_uring"
  asio_uring = "asio io_uring"
  if (!(uring in known)) return
  print ""
  from = (asio_uring in known) ? "Asio io_uring's" : "Asio io_uring's as last measured"
  calls_ref = (asio_uring in syscalls) ? syscalls[asio_uring] : 0.028
  instr_ref = (asio_uring in instructions) ? instructions[asio_uring] : 1845
  if (uring in failed) {
    target("coroutines io_uring: system calls per round trip at or below " from, 0, "the server failed")
    target("coroutines io_uring: server CPU per round trip at most 0.5x raw epoll's (median of rounds' ratios)",
           0, "the server failed")
    target("coroutines io_uring: user instructions per round trip well under " from " (at most half)",
           0, "the server failed")
    return
  }
  cpu_ratio = ratio(uring, "cpu")
  asio_ratio = ratio(asio_uring, "cpu")
  target("coroutines io_uring: system calls per round trip at or below " from,
         (uring in syscalls) && syscalls[uring] <= calls_ref,
         (uring in syscalls) ? sprintf("%.3f against %.3f", syscalls[uring], calls_ref) : "not counted")
  target("coroutines io_uring: server CPU per round trip at most 0.5x raw epoll's (median of rounds' ratios)",
         cpu_ratio >= 0 && cpu_ratio <= 0.5,
         cpu_ratio < 0 ? "no ratio" : sprintf("%.3fx%s", cpu_ratio,
           asio_ratio < 0 ? "" : sprintf(", Asio io_uring %.3fx", asio_ratio)))
  target("coroutines io_uring: user instructions per round trip well under " from " (at most half)",
         (uring in instructions) && instructions[uring] <= instr_ref / 2,
         (uring in instructions) ? sprintf("%.0f against %.0f, %.2fx; raw epoll's floor %s", instructions[uring],
           instr_ref, instructions[uring] / instr_ref,
           (floor in instructions) ? sprintf("%.0f", instructions[floor]) : "not counted") : "n/a")
}

# What a bare coroutine per connection costs, against raw epoll and against
# the coroutine server: the part of the 2x target that is the compiler's.
function coroutine_floor_note(server,    bare) {
  bare = "coroutine floor"
  if (!(bare in instructions) || instructions[bare] <= 0 || !(floor in instructions) || instructions[floor] <= 0)
    return
  printf "note: the bare coroutine floor makes %.0f user instructions per round trip, %.2fx raw epoll's; %s %.2fx it\n",
    instructions[bare], instructions[bare] / instructions[floor], server,
    (server in instructions) ? instructions[server] / instructions[bare] : 0
}

function judge(what, met) { printf "  %s: %s\n", what, met ? "met" : "NOT met" }

function target(what, met, figure) { printf "target: %s: %s (%s)\n", what, met ? "met" : "MISSED", figure }
