#!/usr/bin/env python3
"""Dictation through the served program: espeak-ng speech (16 kHz by sox, undithered, so the
same samples each run) uploaded in chunks over POST /rpc, a preview, the final text with its
word error rate, and the time the finish takes against the audio's length (the real-time
factor) and against the anchor,
`pocketsphinx_continuous` (Debian's package pocketsphinx) reading the same speech as a WAV file
from its start to its text, with its word error rate. Also lists the agent programs the
runtime offers, with the project's test agent as Codex's connector.

    bench/dictation_served.py build/default/src/vok-desktop [times] [paced]

`times` (1 by default) makes the recording the sentence that many times over, with a second's
pause before each again. `paced` uploads it as a person speaks: a second of audio a second,
with a preview asked after each second as the page asks them (the default uploads every chunk
at once); `finish` asks for no preview at all, timing a finish straight after the upload.
The preview asked once the upload is done is timed too, alone and with the finish.
"""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served import Served  # noqa: E402

SENTENCE = "i would like to order a large pizza"
VOICE = "en-us+m1"


def words(text):
    return "".join(c.lower() if c.isalnum() or c == "'" else " " for c in text).split()


def wer(reference, hypothesis):
    r, h = words(reference), words(hypothesis)
    row = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(h) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] != h[j - 1]))
            diagonal = up
    return row[len(h)] / len(r)


def anchor(folder):
    """The anchor's time and text on the same speech; none when it is not installed."""
    wav = os.path.join(folder, "said16.wav")
    subprocess.run(["sox", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                    os.path.join(folder, "said.raw"), wav], check=True)
    try:
        started = time.monotonic()
        done = subprocess.run(["pocketsphinx_continuous", "-infile", wav, "-logfn", "/dev/null"],
                              capture_output=True, text=True, check=True)
        return time.monotonic() - started, done.stdout.strip()
    except FileNotFoundError:
        return None


def speech(folder, text):
    wav, raw = os.path.join(folder, "said.wav"), os.path.join(folder, "said.raw")
    subprocess.run(["espeak-ng", "-v", VOICE, "-s", "130", "-w", wav, text], check=True)
    subprocess.run(["sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                    "-t", "raw", raw, "norm", "-3"], check=True)
    with open(raw, "rb") as f:
        return f.read()


def main():
    program = sys.argv[1]
    times = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    paced = len(sys.argv) > 3 and sys.argv[3] == "paced"
    previews = not (len(sys.argv) > 3 and sys.argv[3] == "finish")
    said = " ".join([SENTENCE] * times)
    agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "acp",
                         "test-agent.mjs")
    os.environ["VOK_CODEX_ACP"] = os.path.abspath(agent)
    with tempfile.TemporaryDirectory() as tmp:
        once = speech(tmp, SENTENCE)
        audio = (b"\0" * 32000).join([once] * times)
        with open(os.path.join(tmp, "said.raw"), "wb") as f:
            f.write(audio)
        with Served(program, os.path.join(tmp, "store"), tmp, script=[]) as served:
            offers = served.rpc("worker_offers", {})
            print("offers:", [(o["spec"], o["state"]) for o in offers])
            begun = served.rpc("dictation_begin", {"place": ""})
            chunk = 32000 if paced else begun["chunk_bytes"]
            for index, at in enumerate(range(0, len(audio), chunk)):
                if paced and index > 0:
                    time.sleep(1)
                served.rpc("dictation_chunk", {"id": begun["id"], "place": "", "index": index,
                                               "data": base64.b64encode(audio[at:at + chunk]).decode()})
                if paced:
                    served.rpc("dictation_preview", {"id": begun["id"], "place": ""})
            while served.rpc("dictation_status", {"place": ""})["status"] != "ready":
                time.sleep(0.05)
            previewed = 0
            if previews:
                started = time.monotonic()
                preview = served.rpc("dictation_preview", {"id": begun["id"], "place": ""})["text"]
                previewed = time.monotonic() - started
                print(f"preview: {preview!r} in {previewed * 1000:.0f} ms")
            started = time.monotonic()
            final = served.rpc("dictation_finish", {"id": begun["id"], "place": "",
                                                         "language": "en"})["text"]
            took = time.monotonic() - started
            seconds = len(audio) / 32000
            print(f"final: {final!r}")
            print(f"word error rate {wer(said, final) * 100:.1f} %")
            print(f"finish {took * 1000:.0f} ms for {seconds:.2f} s of audio: real-time factor "
                  f"{took / seconds:.3f}")
        other = anchor(tmp)
        if other:
            print(f"pocketsphinx_continuous {other[0] * 1000:.0f} ms, word error rate "
                  f"{wer(said, other[1]) * 100:.1f} %: the finish takes "
                  f"{took / other[0]:.2f}x its time, the preview and the finish "
                  f"{(previewed + took) / other[0]:.2f}x")


if __name__ == "__main__":
    main()
