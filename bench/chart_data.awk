# SPDX-License-Identifier: MIT
# Median, lowest and highest connections/s of each server, one line each in
# the order of first appearance, for bench/chart.gp.
#   awk -f bench/run_fields.awk -f bench/chart_data.awk runs.txt

{
  name = server_of($0)
  cps = $0
  sub(/.* conn_per_s=/, "", cps)
  sub(/ .*/, "", cps)
  if (!(name in count)) order[++servers] = name
  values[name, ++count[name]] = cps + 0
}

END {
  for (i = 1; i <= servers; i++) {
    s = order[i]
    n = count[s]
    for (a = 1; a <= n; a++) sorted[a] = values[s, a]
    for (a = 2; a <= n; a++) {
      v = sorted[a]
      for (b = a - 1; b >= 1 && sorted[b] > v; b--) sorted[b + 1] = sorted[b]
      sorted[b + 1] = v
    }
    mid = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    printf "\"%s\" %.1f %.1f %.1f\n", s, mid, sorted[1], sorted[n]
  }
}
