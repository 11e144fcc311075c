"""Whisper's log-mel front end in NumPy, in double precision: the reference the engine's front end is checked
against. Usage: log_mel_reference.py SAMPLES.npy MEL_FILTERS.npz N_MELS OUT.npy"""
import sys

import numpy as np

samples = np.load(sys.argv[1]).astype(np.float64)
filters = np.load(sys.argv[2])[f"mel_{int(sys.argv[3])}"].astype(np.float64)

n_fft, hop = 400, 160
audio = np.pad(samples, (0, 30 * 16000))
padded = np.pad(audio, n_fft // 2, mode="reflect")
window = np.hanning(n_fft + 1)[:-1]  # the periodic Hann window
frames = 1 + (len(padded) - n_fft) // hop
index = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
spectrum = np.fft.rfft(padded[index] * window, axis=1)
power = np.abs(spectrum[:-1]) ** 2
mel = filters @ power.T
log_spec = np.log10(np.maximum(mel, 1e-10))
log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
np.save(sys.argv[4], ((log_spec + 4.0) / 4.0).astype(np.float32))
