#pragma once

#include <QString>

namespace vantaro::platform::media {

// A failure of the media layer: "FFmpeg" with the library's error code, or "POSIX" with errno.
struct MediaError {
    QString domain;
    int code = 0;
    QString message;
};

} // namespace vantaro::platform::media
