# Reads libFuzzer's "Executed <file> in <n> ms" lines, all but the first
# (which pays the harness's start-up), and judges each input by its fastest
# time against 10 ms per 64 KiB (at least 10 ms). Used by scripts/fuzz and
# scripts/fuzz-retime:
#   awk -v mode=candidates -f scripts/slow-inputs.awk   the slow inputs and the five slowest
#   awk -v mode=report -f scripts/slow-inputs.awk       "   slow: ..." lines and the slowest
/^Executed .* in [0-9]+ ms$/ {
  if (!started++) next
  file = $2; ms = $(NF - 1)
  if (!(file in best) || ms < best[file]) best[file] = ms
}
END {
  for (f in best) {
    cmd = "stat -c %s \"" f "\""; cmd | getline size; close(cmd)
    limit = 10 * (size / 65536); if (limit < 10) limit = 10
    if (mode == "report" && best[f] > limit) printf "   slow: %s (%d bytes) %d ms\n", f, size, best[f]
    if (mode == "candidates" && best[f] > limit) print f
    if (best[f] >= slowest) { slowest = best[f]; slowest_file = f; slowest_size = size }
    times[f] = best[f]
  }
  if (mode == "candidates") {
    for (n = 0; n < 5 && length(times) > 0; n++) {
      top = ""; for (f in times) if (top == "" || times[f] > times[top]) top = f
      print top; delete times[top]
    }
  }
  if (mode == "report" && slowest_file != "")
    printf "   slowest: %s (%d bytes) %d ms\n", slowest_file, slowest_size, slowest
}
