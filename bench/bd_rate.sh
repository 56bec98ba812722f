#!/usr/bin/env bash
# Bjøntegaard delta of our Windows Media Video 9 against FFmpeg's wmv2 on one raw source: both
# encoders at each rate (bench_wmv9_compare: same frames, one thread, PSNR of the decoded luma's
# upper three quarters), then the PSNR gain at equal rate (BD-PSNR) and the rate change at equal
# PSNR (BD-rate) over the rates' overlap, each from a cubic fit of PSNR against log rate, on the
# rates each encoder really carried.
#
#   bench/bd_rate.sh [--build DIR] [--core N] SOURCE.yuv [KBPS...]     (256 512 1024 2048 3072)
#
# SOURCE: 720x576 yuv420p at 25 frames a second, e.g.
#   ffmpeg -f lavfi -i mandelbrot=size=720x576:rate=25,noise=alls=8:allf=t -t 10 \
#          -pix_fmt yuv420p -f rawvideo zoom.yuv
# Needs python3, taskset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
core=1
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--build DIR] [--core N] SOURCE.yuv [KBPS...]" >&2; exit 2; }
source=$1; shift
rates=("$@")
((${#rates[@]})) || rates=(256 512 1024 2048 3072)
compare="$build/bench/bench_wmv9_compare"
[[ -x $compare ]] || { echo "$compare is missing: build bench_wmv9_compare" >&2; exit 1; }
points=$(mktemp)
trap 'rm -f "$points"' EXIT
for k in "${rates[@]}"; do
  # "wmv9   1024 kbps: PSNR 33.97 dB, SSIM 0.7701, seconds ... (mean 99.8%) of the rate, 1.46 ms CPU"
  taskset -c "$core" "$compare" "$k" "$source" | awk -v k="$k" '
    /^wmv[29] .* kbps:/ { psnr = $5; ssim = $8; sub(",", "", ssim)
                  match($0, /mean [0-9.]+%/); mean = substr($0, RSTART + 5, RLENGTH - 6)
                  match($0, /[0-9.]+ ms CPU/); ms = substr($0, RSTART, RLENGTH - 7)
                  print $1, k, k * mean / 100, psnr, ssim, ms }' | tee -a "$points"
done
python3 - "$points" <<'PY'
import math, sys
rows = [l.split() for l in open(sys.argv[1])]
def side(name):
    r = sorted((float(x[2]), float(x[3])) for x in rows if x[0] == name)
    return [math.log10(a) for a, _ in r], [b for _, b in r]
def fit(x, y):  # least-squares cubic: coefficients c0..c3
    n = 4
    m = [[sum(xi ** (i + j) for xi in x) for j in range(n)] + [sum(yi * xi ** i for xi, yi in zip(x, y))]
         for i in range(n)]
    for i in range(n):
        p = max(range(i, n), key=lambda r: abs(m[r][i]))
        m[i], m[p] = m[p], m[i]
        for r in range(n):
            if r != i:
                f = m[r][i] / m[i][i]
                m[r] = [a - f * b for a, b in zip(m[r], m[i])]
    return [m[i][n] / m[i][i] for i in range(n)]
def mean(x, y, a, b):  # the fit's mean value over [a, b]
    c = fit(x, y)
    F = lambda t: sum(ci * t ** (i + 1) / (i + 1) for i, ci in enumerate(c))
    return (F(b) - F(a)) / (b - a)
(lo, po), (lw, pw) = side("wmv9"), side("wmv2")
a, b = max(min(lo), min(lw)), min(max(lo), max(lw))
bd_psnr = mean(lo, po, a, b) - mean(lw, pw, a, b)
a, b = max(min(po), min(pw)), min(max(po), max(pw))
bd_rate = 10 ** (mean(po, lo, a, b) - mean(pw, lw, a, b)) - 1
print("BD-PSNR %+.2f dB, BD-rate %+.1f %% (ours against wmv2)" % (bd_psnr, 100 * bd_rate))
PY
