#pragma once

#include <QDir>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>

namespace vantaro::tests {

// How many pixels of item, as the window draws it now, stand out from the item's background (its most
// frequent colour): whether anything is drawn there at all. A view test checks this where `visible` alone
// would pass with nothing on screen.
inline int drawnPixels(QQuickWindow* window, const QQuickItem* item) {
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QImage image = window->grabWindow().copy(area.toAlignedRect());
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    int drawn = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const QRgb c = it.key();
        const int distance = qAbs(qRed(c) - qRed(background)) + qAbs(qGreen(c) - qGreen(background)) +
                             qAbs(qBlue(c) - qBlue(background));
        if (distance > 60)
            drawn += it.value();
    }
    return drawn;
}

// The build's folder for the screenshots of the view tests (created when missing).
inline QString screenshotFolder() {
    const QString folder = qEnvironmentVariable("VANTARO_BUILD_DIR", QDir::tempPath()) + "/screenshots";
    QDir().mkpath(folder);
    return folder;
}

} // namespace vantaro::tests
