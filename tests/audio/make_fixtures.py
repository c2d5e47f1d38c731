#!/usr/bin/env python3
# Writes the Ogg Vorbis fixtures of the audio tests from our own signals: WAVs made
# here, encoded by oggenc (vorbis-tools). Run from any directory; writes data/.
import math, os, struct, subprocess, tempfile, wave

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "data")
os.makedirs(out, exist_ok=True)

def write(name, rate, channels, frames, sample):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "in.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(rate)
            data = bytearray()
            for k in range(frames):
                for c in range(channels):
                    v = max(-1.0, min(1.0, sample(k, c)))
                    data += struct.pack("<h", int(round(v * 32767)))
            w.writeframes(bytes(data))
        subprocess.run(["oggenc", "-Q", "-q", "4", "-o", os.path.join(out, name), wav], check=True)

def tone(freq, rate, amp=0.5):
    return lambda k: amp * math.sin(2 * math.pi * freq * k / rate)

write("mono_22050.ogg", 22050, 1, 5512, lambda k, c: tone(440, 22050)(k))
left, right = tone(440, 44100), tone(1000, 44100, 0.25)
write("stereo_44100.ogg", 44100, 2, 22050, lambda k, c: left(k) if c == 0 else right(k))
write("six_channels.ogg", 44100, 6, 4410, lambda k, c: tone(220 * (c + 1), 44100, 0.1 * (c + 1))(k))
write("one_frame_48000.ogg", 48000, 1, 1, lambda k, c: 0.5)
write("headers_only.ogg", 44100, 2, 0, lambda k, c: 0.0)

# Bad input: random bytes, and a file cut off inside its headers. (bad_comments.ogg
# and cut_comments.ogg are kept as the fuzzer found them: a comment count larger than
# its packet, whole or cut short.)
import random
random.seed(7)
with open(os.path.join(out, "random.bin"), "wb") as f:
    f.write(bytes(random.randrange(256) for _ in range(3000)))
with open(os.path.join(out, "stereo_44100.ogg"), "rb") as f:
    whole = f.read()
with open(os.path.join(out, "truncated.ogg"), "wb") as f:
    f.write(whole[:200])
