#pragma once

#include "platform/media/MediaError.h"

#include <QString>

#include <optional>

namespace vantaro::platform::media {

// Rewrites the fragmented MPEG-4 audio file at path (one audio track) as a regular one, packets copied
// unchanged: a new file is written beside it, synced, and renamed over the original, so that at every moment
// one complete file exists at path. On failure the original is left as it was.
// The packets are retimed so that the regular file's edit list hides the encoder's priming (primingSamples)
// and the padding of its last frame: it plays exactly sampleCount samples.
std::optional<MediaError> remuxToRegularMp4(const QString& path, int primingSamples, long long sampleCount);

// Whether the file at path is an MPEG-4 file in fragmented form (its header announces fragments, or a
// fragment follows it): what a writer leaves behind while it records, and after a crash. False for a regular
// file, for anything that is no MPEG-4 file and for a file that cannot be read.
bool isFragmentedMp4(const QString& path);

} // namespace vantaro::platform::media
