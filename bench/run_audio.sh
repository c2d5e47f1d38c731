#!/bin/sh
# bench/run_audio.sh [build dir]: builds ko_audio_bench (-DKO_BUILD_BENCH=ON), makes a
# 60 s 48 kHz stereo Ogg Vorbis file from two tones (python3, oggenc), and prints the
# rendering figures, the loading figures and, beside them, sox's time to decode and
# resample the same file (`sox in.ogg -t f32 -r 44100 out.f32`), median of 5 runs.
set -e
build=${1:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_BENCH=ON -DKO_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" ko_audio_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/in.wav" <<'PY'
import array, math, sys, wave
a = array.array("h")
for k in range(48000 * 60):
    a.append(int(12000 * math.sin(2 * math.pi * 440 * k / 48000)))
    a.append(int(8000 * math.sin(2 * math.pi * 660 * k / 48000)))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(a.tobytes())
PY
oggenc -Q -q 4 -o "$tmp/in.ogg" "$tmp/in.wav"
"$build/bench/ko_audio_bench" "$tmp/in.ogg"
python3 - "$tmp/in.ogg" "$tmp/out.f32" <<'PY'
import subprocess, sys, time
runs = []
for _ in range(5):
    t0 = time.perf_counter()
    subprocess.run(["sox", sys.argv[1], "-t", "f32", "-r", "44100", sys.argv[2]], check=True)
    runs.append(time.perf_counter() - t0)
runs.sort()
print("sox, decode and resample to 44.1 kHz (whole process): %.1f ms" % (runs[2] * 1e3))
PY
