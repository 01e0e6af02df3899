#!/usr/bin/env bash
# Cover normalisation side by side with ImageMagick and vipsthumbnail on the
# same files: ours (bench_image_bench, one thread) against `convert -filter
# Catrom -resize 640x640>` and `vipsthumbnail -s 640x640` to a baseline JPEG at
# quality 86, also on one thread. Times are CPU time (user + system), so a busy
# machine skews them less than wall time; the tools' include starting the
# process, whose cost alone is printed too. vipsthumbnail is left out when it
# is missing (Debian libvips-tools).
#
# Usage: bench/image_vs_magick.sh [build folder configured with -DVANTRO_BENCH=ON]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${VANTRO_BUILD:-$here/build}}"
bench="$build/bench/bench_image_bench"
[ -x "$bench" ] || { echo "no $bench: configure with -DVANTRO_BENCH=ON and build bench_image_bench" >&2; exit 1; }
command -v convert >/dev/null || { echo "ImageMagick's convert is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1
vips=$(command -v vipsthumbnail || true)
runs=10

echo "Drawing the inputs ..."
convert -size 3000x3000 -seed 7 plasma:fractal -blur 0x1 -quality 92 "$work/cover-3000.jpg"
convert -size 1200x1200 -seed 8 plasma:fractal \( -size 1200x1200 radial-gradient:white-black -level 40%,60% \) \
  -alpha off -compose copy_opacity -composite "$work/cover-1200-alpha.png"
convert -size 1000x1000 -seed 9 plasma:fractal -quality 85 "$work/cover-1000.webp"
convert -size 1x1 xc:black "$work/dot.png"
files=("$work/cover-3000.jpg" "$work/cover-1200-alpha.png" "$work/cover-1000.webp")

ms_per_run() {  # command... -> mean CPU milliseconds (user + system) over $runs runs
  local total=0 t
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null
    t=$(awk '{printf "%d", ($1 + $2) * 1000}' "$work/time")
    total=$((total + t))
  done
  echo $((total / runs))
}

echo "Running bench_image_bench on the same files ..."
ours_json="$work/ours.json"
VANTRO_IMAGE_FILES="$(IFS=:; echo "${files[*]}")" "$bench" --benchmark_filter='^BM_File/' \
  --benchmark_format=json --benchmark_min_time=1 >"$ours_json"

startup=$(ms_per_run convert "$work/dot.png" -quality 86 "$work/dot.jpg")
printf '\n%-24s %12s %12s %12s %14s %14s %14s\n' "file" "ours CPU ms" "magick CPU ms" "vips CPU ms" \
  "ours bytes" "magick bytes" "vips bytes"
for f in "${files[@]}"; do
  name="$(basename "$f")"
  ours=$(/usr/bin/python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == "BM_File/" + sys.argv[2]:
        print("%.1f %d" % (b["cpu_time"], b.get("out_KiB", 0) * 1024))
' "$ours_json" "$name")
  magick=$(ms_per_run convert "$f" -filter Catrom -resize '640x640>' -background black -alpha remove -alpha off \
    -interlace none -sampling-factor 2x2 -quality 86 "$work/out.jpg")
  magick_bytes=$(stat -c %s "$work/out.jpg")
  vips_ms=- vips_bytes=-
  if [ -n "$vips" ]; then
    vips_ms=$(ms_per_run "$vips" "$f" -s 640x640 -o "$work/vips.jpg[Q=86,strip]")
    vips_bytes=$(stat -c %s "$work/vips.jpg")
  fi
  printf '%-24s %12s %12s %12s %14s %14s %14s\n' "$name" "${ours% *}" "$magick" "$vips_ms" "${ours#* }" \
    "$magick_bytes" "$vips_bytes"
done
echo "(ImageMagick start-up alone, 1x1 picture: ${startup} ms per run)"
if [ -n "$vips" ]; then
  echo "(vipsthumbnail start-up alone, 1x1 picture: $(ms_per_run "$vips" "$work/dot.png" -s 1x1 -o "$work/dot-vips.jpg") ms per run)"
fi
