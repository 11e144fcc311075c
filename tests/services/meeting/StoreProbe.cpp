// Opens the application's store at the path given, the way the application does at start-up, and prints
// "ok" or the error. The tests run it under another user to see what a store file without permission does.
#include "services/MeetingStore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_probe STORE-FILE\n");
        return 2;
    }
    auto container = vantaro::services::makeSharedModelContainer(QString::fromLocal8Bit(argv[1]));
    if (!container) {
        std::printf("%d %s\n", container.error().code, qPrintable(container.error().description()));
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
