#!/usr/bin/env python3
"""Generates synthetic meeting conversations with reference speaker turns for diarization checks.

Each conversation has 2 or more speakers, each a distinct espeak-ng voice (variant, accent, pitch, speed and
level), taking turns with pauses, occasional back-channel words and a little overlapping speech, mixed over
background noise. Output per conversation: NAME.wav (16 kHz mono 16-bit) and NAME.rttm, the reference turns
(speech regions of each speaker; pauses of 0.4 s or more inside an utterance split a turn). A list.txt names
the conversations. Only the standard library, espeak-ng and sox are needed (ffmpeg too for --aac).

Kinds of conversation:
- calls (the default): everyone speaks about as often, short pauses.
- --meeting: long recordings where some people speak more than others and the talk stops now and then for
  several seconds (a slide being shared, someone reading); pink noise under it.
- --twins: two people with the same voice, accent, speed and level whose pitch differs by one step of
  espeak-ng's scale (about 10 %).
Voices come from one of two disjoint pools: "tuning" (the diarizer's settings were chosen on these) and
"heldout" (kept for checking that those settings carry over to voices never tuned on).
"""

import argparse
import array
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave

RATE = 16000
FRAME = 160  # 10 ms
SPLIT_PAUSE = 0.4
MIN_PITCH_GAP = 10

SENTENCES = [
    "Good morning everyone, let's get started with the budget review.",
    "I think we should move the release to the end of the month.",
    "The numbers from last quarter look better than we expected.",
    "Can you share the slides with the rest of the team after the call?",
    "We still have three open issues in the payment service.",
    "Marketing wants a draft of the announcement by Friday.",
    "Let me check with the design team and get back to you tomorrow.",
    "Our customers keep asking for an export to spreadsheets.",
    "The new office will be ready in about six weeks.",
    "I'm not sure that the test coverage is good enough yet.",
    "We could hire two more engineers if the budget allows it.",
    "The server costs went up by almost twenty percent.",
    "Please send me the contract before the end of the day.",
    "I spoke with the supplier and they can deliver next Tuesday.",
    "That sounds reasonable, but we need to confirm the timeline.",
    "Who is taking notes for this meeting?",
    "The onboarding flow is still too long for new users.",
    "We should run a small pilot with a few customers first.",
    "I will prepare a summary of the interviews for next week.",
    "The mobile app crashed twice during the demo yesterday.",
    "Let's schedule a follow up call with the legal department.",
    "Our support team answered more than five hundred tickets.",
    "I agree with the plan, as long as we keep the scope small.",
    "Could we go back to the second point on the agenda?",
    "The conference in Berlin was very useful for our sales team.",
    "We need a clear owner for the data migration.",
    "The translation into German and French is almost done.",
    "I would rather wait until we have the final numbers.",
    "Honestly, the deadline in March looks very tight to me.",
    "We measured the latency again and it is under fifty milliseconds.",
    "There is a risk that the partner cancels the agreement.",
    "Thanks, that was really helpful, let's move on.",
]
BACKCHANNELS = ["Yes.", "Okay.", "Right.", "Sure, makes sense.", "Exactly.", "Mm hmm, go on.", "Agreed."]

TUNING_VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt", "klatt3",
            "croak", "adam", "Andrea", "annie", "belinda", "boris", "david", "edward", "linda", "Michael",
            "steph", "quincy", "robert", "shelby", "travis", "victor", "zac", "Alicia", "grandma", "iven"]
HELDOUT_VARIANTS = ["Alex", "Andy", "antonio", "aunty", "benjamin", "caleb", "Denis", "Diogo", "ed", "edward2",
                    "Gene", "gustave", "Henrique", "Hugo", "iven2", "iven3", "Jacky", "john", "Lee", "marcelo",
                    "Marco", "Mario", "max", "michel", "miguel", "Mike", "m8", "norbert", "pablo", "paul",
                    "pedro", "sandro", "steph2", "steph3", "anika", "klatt2", "klatt4", "grandpa", "rob"]
VOICE_POOLS = {"tuning": TUNING_VARIANTS, "heldout": HELDOUT_VARIANTS}
ACCENTS = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc"]


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_wav(path):
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2 and f.getnchannels() == 1 and f.getframerate() == RATE
        data = array.array("h")
        data.frombytes(f.readframes(f.getnframes()))
        if sys.byteorder != "little":
            data.byteswap()
        return data


def write_wav(path, samples):
    data = array.array("h", samples)
    if sys.byteorder != "little":
        data.byteswap()
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(data.tobytes())


def speech_regions(samples):
    """Speech regions of a clean utterance in samples, split at pauses of SPLIT_PAUSE or more."""
    frames = len(samples) // FRAME
    levels = []
    for i in range(frames):
        chunk = samples[i * FRAME:(i + 1) * FRAME]
        levels.append(math.sqrt(sum(s * s for s in chunk[::2]) / (FRAME // 2)))
    if not levels:
        return []
    loud = sorted(levels)[int(0.95 * (len(levels) - 1))]
    threshold = max(120.0, 0.02 * loud)
    active = [level > threshold for level in levels]
    regions = []
    start = None
    last = None
    gap = int(SPLIT_PAUSE * RATE / FRAME)
    for i, on in enumerate(active):
        if not on:
            continue
        if start is None:
            start = i
        elif i - last > gap:
            regions.append((start * FRAME, (last + 1) * FRAME))
            start = i
        last = i
    if start is not None:
        regions.append((start * FRAME, (last + 1) * FRAME))
    return regions


def make_voice(rng, used, pitches, pool):
    variant = rng.choice([v for v in pool if v not in used])
    used.add(variant)
    # Different people: no two speakers of a conversation share a pitch (espeak-ng's 0-99 scale).
    free = [p for p in range(20, 81) if all(abs(p - q) >= MIN_PITCH_GAP for q in pitches)]
    if not free:
        # Six or more people can leave no pitch that far from all others: take the farthest there is.
        gap = max(min(abs(p - q) for q in pitches) for p in range(20, 81))
        free = [p for p in range(20, 81) if min(abs(p - q) for q in pitches) == gap]
    pitch = rng.choice(free)
    pitches.append(pitch)
    return {
        "voice": rng.choice(ACCENTS) + "+" + variant,
        "pitch": pitch,
        "speed": rng.randint(135, 190),
        "gain": rng.uniform(-4.0, 2.0),
    }


def synthesize(voice, text, workdir, index):
    raw = os.path.join(workdir, "raw%d.wav" % index)
    out = os.path.join(workdir, "utt%d.wav" % index)
    run(["espeak-ng", "-v", voice["voice"], "-p", str(voice["pitch"]), "-s", str(voice["speed"]), "-w", raw, text])
    run(["sox", "-R", raw, "-r", str(RATE), "-b", "16", "-c", "1", out, "vol", "%.2fdB" % voice["gain"]])
    samples = read_wav(out)
    regions = speech_regions(samples)
    if not regions:
        return None, []
    first, last = regions[0][0], regions[-1][1]
    return samples[first:last], [(s - first, e - first) for s, e in regions]


def twin_voices(rng, pool):
    """Two people who sound alike but for their pitch, one espeak-ng step (about 10 %) apart."""
    voice = make_voice(rng, set(), [], pool)
    voice["pitch"] = rng.randint(25, 65)
    twin = dict(voice)
    twin["pitch"] = voice["pitch"] + MIN_PITCH_GAP
    return [voice, twin]


def next_speaker(rng, speakers, previous, weights):
    choices = [s for s in range(speakers) if s != previous]
    if len(set(weights)) == 1:
        return rng.choice(choices)  # keeps the sets made before weights existed as they were
    return rng.choices(choices, [weights[s] for s in choices])[0]


def make_conversation(name, speakers, seconds, rng, outdir, workdir, snr_db, pool, meeting=False, twins=False,
                      noise_colour=None):
    used = set()
    pitches = []
    voices = twin_voices(rng, pool) if twins else [make_voice(rng, used, pitches, pool) for _ in range(speakers)]
    speakers = len(voices)
    # In a meeting some talk more than others, yet everybody holds a fair part of it.
    weights = [rng.uniform(0.6, 1.6) if meeting else 1.0 for _ in range(speakers)]
    mix = array.array("h", bytes(2 * int((seconds + 30) * RATE)))
    turns = []
    cursor = int(rng.uniform(0.3, 1.5) * RATE)
    previous = None
    index = 0
    # Everybody speaks early on, then turns go to anyone but the current speaker.
    order = list(range(speakers))
    rng.shuffle(order)
    while cursor < seconds * RATE:
        if index < speakers:
            speaker = order[index]
        else:
            speaker = next_speaker(rng, speakers, previous, weights)
        if rng.random() < 0.12:
            text = rng.choice(BACKCHANNELS)
        else:
            text = " ".join(rng.sample(SENTENCES, rng.choice([1, 1, 2, 2, 3])))
        samples, regions = synthesize(voices[speaker], text, workdir, index)
        index += 1
        if samples is None:
            continue
        end = cursor + len(samples)
        if end > len(mix):
            break
        window = mix[cursor:end]
        if not any(window):
            mix[cursor:end] = samples
        else:
            for i, s in enumerate(samples):
                mix[cursor + i] = max(-32768, min(32767, mix[cursor + i] + s))
        for s, e in regions:
            turns.append((cursor + s, cursor + e, speaker))
        previous = speaker
        if rng.random() < 0.12:
            gap = -rng.uniform(0.2, 0.7)  # the next speaker starts before this one has finished
        elif meeting and rng.random() < 0.04:
            gap = rng.uniform(4.0, 25.0)  # nobody speaks for a while
        else:
            gap = rng.uniform(0.15, 1.3)
        cursor = max(cursor + int(0.3 * RATE), end + int(gap * RATE))
    length = max(e for _, e, _ in turns) + int(rng.uniform(0.5, 1.5) * RATE)
    mix = mix[:length]

    # Background noise at the requested level under the speech.
    noise_path = os.path.join(workdir, "noise.wav")
    colour = rng.choice(["pinknoise", "brownnoise", "whitenoise"])
    if noise_colour:
        colour = noise_colour
    run(["sox", "-R", "-n", "-r", str(RATE), "-b", "16", "-c", "1", noise_path, "synth", "%.3f" % (length / RATE),
         colour, "vol", "0.5"])
    noise = read_wav(noise_path)
    speech_power = sum(mix[i] * mix[i] for s, e, _ in turns for i in range(s, e, 7)) / max(
        1, sum(len(range(s, e, 7)) for s, e, _ in turns))
    noise_power = sum(n * n for n in noise[::7]) / max(1, len(noise[::7]))
    gain = math.sqrt(speech_power / max(1.0, noise_power) / (10 ** (snr_db / 10)))
    speech_path = os.path.join(workdir, "speech.wav")
    write_wav(speech_path, mix)
    # sox mixes an hour in seconds where a loop here would take minutes.
    run(["sox", "-R", "-m", "-v", "1", speech_path, "-v", "%.6f" % gain, noise_path, "-b", "16",
         os.path.join(outdir, name + ".wav")])

    with open(os.path.join(outdir, name + ".voices"), "w") as f:
        for speaker, voice in enumerate(voices):
            f.write("spk%d %s pitch %d speed %d gain %.1f dB\n" % (speaker, voice["voice"], voice["pitch"],
                                                                   voice["speed"], voice["gain"]))
        f.write("noise %s at %.1f dB below the speech\n" % (colour, snr_db))

    # Speaker names in the reference are arbitrary; the scorer maps them.
    with open(os.path.join(outdir, name + ".rttm"), "w") as f:
        for s, e, speaker in sorted(turns):
            f.write("SPEAKER %s 1 %.3f %.3f <NA> <NA> spk%d <NA> <NA>\n" % (name, s / RATE, (e - s) / RATE, speaker))
    return length / RATE


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="output folder")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--count", type=int, default=12, help="number of conversations")
    parser.add_argument("--speakers", type=int, nargs="*", default=[2, 3, 4, 5],
                        help="speaker counts to cycle through")
    parser.add_argument("--seconds", type=float, default=150.0, help="approximate length of each conversation")
    parser.add_argument("--snr", type=float, nargs=2, default=[15.0, 30.0], help="range of speech-to-noise dB")
    parser.add_argument("--prefix", default="conv")
    parser.add_argument("--voices", choices=sorted(VOICE_POOLS), default="tuning",
                        help="pool of espeak-ng voice variants to draw from")
    parser.add_argument("--meeting", action="store_true", help="meetings: uneven shares, long silences")
    parser.add_argument("--twins", action="store_true", help="two speakers with one voice, pitch 10 %% apart")
    parser.add_argument("--noise", choices=["pinknoise", "brownnoise", "whitenoise"],
                        help="noise colour (default: drawn per conversation)")
    parser.add_argument("--aac", action="store_true",
                        help="also write NAME.m4a as the recorder writes system audio (AAC, 44.1 kHz, stereo) "
                             "and list that file for diarization")
    args = parser.parse_args()

    for tool in ("espeak-ng", "sox") + (("ffmpeg",) if args.aac else ()):
        if shutil.which(tool) is None:
            sys.exit("%s is required" % tool)
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)
    names = []
    total = 0.0
    with tempfile.TemporaryDirectory() as workdir:
        for i in range(args.count):
            name = "%s%02d" % (args.prefix, i + 1)
            speakers = args.speakers[i % len(args.speakers)]
            total += make_conversation(name, speakers, args.seconds, rng, args.out, workdir,
                                       rng.uniform(*args.snr), VOICE_POOLS[args.voices], meeting=args.meeting,
                                       twins=args.twins, noise_colour=args.noise)
            entry = name
            if args.aac:
                run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(args.out, name + ".wav"), "-ar", "44100",
                     "-ac", "2", "-c:a", "aac", "-b:a", "128k", os.path.join(args.out, name + ".m4a")])
                entry += " " + name + ".m4a"
            names.append(entry)
    # One conversation a line: its name (NAME.rttm holds its turns), then the audio file when not NAME.wav.
    # Appended, so that one folder can gather conversations of several kinds.
    with open(os.path.join(args.out, "list.txt"), "a") as f:
        f.write("\n".join(names) + "\n")
    print("wrote %d conversations, %.1f minutes, to %s" % (len(names), total / 60, args.out))


if __name__ == "__main__":
    main()
