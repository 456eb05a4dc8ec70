# SPDX-License-Identifier: MIT
# The summary of bench/versus_libc.sh: the lowest server CPU per connection
# of the listener and of bare libc (on a shared machine a disturbance only
# ever slows a run down), their ratio, the median of the round-by-round
# ratios, and the 1.03 target judged on the best runs.
#   awk -f bench/run_fields.awk -f bench/versus_libc.awk runs

{
  name = server_of($0)
  round = field($0, "round") + 0
  cpu = field($0, "server_cpu_us") / field($0, "connections")
  value[name, round] = cpu
  if (!(name in best) || cpu < best[name]) best[name] = cpu
  if (round > rounds) rounds = round
}

END {
  for (r = 1; r <= rounds; r++)
    if (("listener", r) in value && ("libc", r) in value && value["libc", r] > 0)
      ratios[++n] = value["listener", r] / value["libc", r]
  if (n == 0 || best["libc"] <= 0) {
    print "versus_libc: no complete round"
    exit 1
  }
  ratio = best["listener"] / best["libc"]
  printf "versus_libc: server CPU us/conn, best run: listener %.2f, bare libc %.2f\n", best["listener"], best["libc"]
  printf "versus_libc: ratio of best runs %.3f; median of %d round ratios %.3f\n", ratio, n, median(ratios, n)
  printf "target: listener within 1.03x bare libc (best runs): %s\n", ratio <= 1.03 ? "met" : "MISSED"
}
