# SPDX-License-Identifier: MIT
# What the benchmark summaries share: reading the key=value fields of a run
# line, and the medians of a few rounds.
#   awk -f bench/run_fields.awk -f bench/<summary>.awk ...

function field(line, key,    at, rest) {
  line = " " line
  at = index(line, " " key "=")
  if (at == 0) return ""
  rest = substr(line, at + length(key) + 2)
  sub(/ .*/, "", rest)
  return rest
}

function server_of(line,    rest) {
  rest = substr(line, index(line, "server=\"") + 8)
  return substr(rest, 1, index(rest, "\"") - 1)
}

# Sorts values[1..n] in place; the lists are a handful of rounds long.
function sort_values(values, n,    i, j, v) {
  for (i = 2; i <= n; i++) {
    v = values[i]
    for (j = i - 1; j >= 1 && values[j] > v; j--) values[j + 1] = values[j]
    values[j + 1] = v
  }
}

function median(values, n) {
  sort_values(values, n)
  return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
}
