#!/bin/sh
# What a kill -9 costs a recording, with FFmpeg's wmav2 and with our sound encoder
# (LX_WMA_ENCODER=own): the recorder is killed as its status line reaches 2, 3, 4 and 5 seconds
# of recording (ROUNDS times in all), and the file it leaves is read back: how far its last
# picture and its decoded sound fall short of that second (plus the 93 ms of priming the time
# line starts with). The status line comes a little after its second, so the figures include
# that; compare the two encoders rather than reading them alone.
#   bench/kill_loss.sh BUILD_DIR [ROUNDS]
set -eu
build=${1:?build directory}
rounds=${2:-8}
python3 - "$build/app/lumarectix-record" "$rounds" <<'PY'
import os, shutil, signal, subprocess, sys, tempfile
record, rounds = sys.argv[1], int(sys.argv[2])
for which in ("ffmpeg", "own"):
    video, sound = [], []
    for i in range(rounds):
        folder = tempfile.mkdtemp()
        second = 2 + i % 4
        p = subprocess.Popen([record, "--driver", "Test Signal", "--folder", folder,
                              "--file-length", "60s", "--for", "60s"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, LX_WMA_ENCODER=which))
        seen, want = b"", b"REC 00:00:%02d" % second
        while want not in seen:
            chunk = p.stdout.read1(256)
            if not chunk:
                break
            seen += chunk
        p.send_signal(signal.SIGKILL)
        p.wait()
        path = [os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".wmv")][0]
        pts = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "packet=pts_time", "-of", "csv=p=0", path],
                             capture_output=True, text=True).stdout.split()
        pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                              "-"], capture_output=True).stdout
        end = second + 0.093
        video.append(end - (max(float(t) for t in pts) + 0.04 if pts else 0))
        sound.append(end - len(pcm) / 4 / 44100)
        shutil.rmtree(folder)
    for name, lost in (("pictures", video), ("sound", sound)):
        print("%s: %s lost %s s; mean %.2f, most %.2f" % (
            which, name, " ".join("%.2f" % x for x in lost), sum(lost) / len(lost), max(lost)))
PY
