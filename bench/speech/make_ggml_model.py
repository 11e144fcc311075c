#!/usr/bin/env python3
"""Writes a Whisper large-v3 model with random f16 weights in whisper.cpp's ggml file format, so that the
peer can be timed on the same shapes (and the same kind of weights) as bench_speech's own random model.

    make_ggml_model.py OUT.bin

Only the standard library: the weights cycle through one block of random values (their content does not
change the speed), norms are 1 and 0, as in bench_speech; the mel filters are flat
(the peer's front end costs the same whatever they hold).
"""

import random
import struct
import sys

WIDTH, LAYERS, HEADS, MELS, VOCAB, FFN = 1280, 32, 20, 128, 51866, 5120
AUDIO_CTX, TEXT_CTX = 1500, 448


def tensors():
    d = WIDTH
    yield "encoder.positional_embedding", (AUDIO_CTX, d)
    yield "encoder.conv1.weight", (d, MELS, 3)
    yield "encoder.conv1.bias", (d, 1)
    yield "encoder.conv2.weight", (d, d, 3)
    yield "encoder.conv2.bias", (d, 1)
    for side in ("encoder", "decoder"):
        if side == "decoder":
            yield "decoder.positional_embedding", (TEXT_CTX, d)
            yield "decoder.token_embedding.weight", (VOCAB, d)
        for i in range(LAYERS):
            block = f"{side}.blocks.{i}."
            for attention in ("attn", "cross_attn") if side == "decoder" else ("attn",):
                yield block + attention + "_ln.weight", (d,)
                yield block + attention + "_ln.bias", (d,)
                for part in ("query", "key", "value", "out"):
                    yield block + attention + "." + part + ".weight", (d, d)
                    if part != "key":
                        yield block + attention + "." + part + ".bias", (d,)
            yield block + "mlp_ln.weight", (d,)
            yield block + "mlp_ln.bias", (d,)
            yield block + "mlp.0.weight", (FFN, d)
            yield block + "mlp.0.bias", (FFN,)
            yield block + "mlp.2.weight", (d, FFN)
            yield block + "mlp.2.bias", (d,)
    yield "encoder.ln_post.weight", (d,)
    yield "encoder.ln_post.bias", (d,)
    yield "decoder.ln.weight", (d,)
    yield "decoder.ln.bias", (d,)


def main():
    out = open(sys.argv[1], "wb")
    out.write(struct.pack("<i", 0x67676D6C))
    out.write(struct.pack("<11i", VOCAB, AUDIO_CTX, WIDTH, HEADS, LAYERS, TEXT_CTX, WIDTH, HEADS, LAYERS, MELS, 1))
    out.write(struct.pack("<ii", MELS, 201))
    out.write(struct.pack("<%df" % (MELS * 201), *([1.0 / 201] * (MELS * 201))))
    out.write(struct.pack("<i", 50257))
    for i in range(50257):
        text = (b"t%d" % i) if i >= 256 else bytes([i])
        out.write(struct.pack("<i", len(text)) + text)
    rng = random.Random(5)
    block_values = 1 << 20
    block = struct.pack("<%de" % block_values, *(rng.gauss(0.0, 0.02) for _ in range(block_values)))
    for name, shape in tensors():
        count = 1
        for dim in shape:
            count *= dim
        # Vectors, the conv biases and the positions are f32 in the published conversions, matrices f16.
        is_f32 = len(shape) < 2 or name.endswith("conv1.bias") or name.endswith("conv2.bias") or "positional" in name
        encoded = name.encode()
        out.write(struct.pack("<iii", len(shape), len(encoded), 0 if is_f32 else 1))
        out.write(struct.pack("<%di" % len(shape), *reversed(shape)))
        out.write(encoded)
        if is_f32:
            value = 1.0 if name.endswith("ln.weight") or name.endswith("_ln.weight") else 0.0
            out.write(struct.pack("<f", value) * count)
            continue
        left = 2 * count
        while left > 0:
            piece = min(left, len(block))
            out.write(block[:piece])
            left -= piece
    out.close()


if __name__ == "__main__":
    main()
