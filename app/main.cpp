// Quorvik: the headless command line when asked for, otherwise the window.

#include "Diagnosis.h"
#include "DiskLister.h"
#include "Headless.h"
#include "MainWindow.h"
#include "Theme.h"
#include "WindowServices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <unistd.h>

namespace {

QJsonArray diskListing()
{
    QJsonArray listing;
    for (const quorvik::DiskFacts& disk : quorvik::DiskLister::snapshot())
        listing.append(QJsonObject{{QStringLiteral("disk"), disk.toJson()}, {QStringLiteral("verdict"), quorvik::diagnose(disk).toJson()}});
    return listing;
}

} // namespace

int main(int argc, char** argv)
{
    auto services = std::make_shared<quorvik::WindowServices>(nullptr, nullptr);
    {
        // The command line is looked at before any window exists.
        QCoreApplication headless(argc, argv);
        quorvik::Headless::Environment environment{*services, diskListing};
        environment.showProgress = ::isatty(STDERR_FILENO) != 0;
        if (const auto code = quorvik::Headless::runIfRequested(QCoreApplication::arguments(), environment)) return *code;
    }

    // Debian's default media backend cannot open camera MP4/MOV files.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvik"));
    QApplication::setDesktopFileName(QStringLiteral("quorvik"));
    quorvik::applyTheme(app);
    quorvik::MainWindow window(services);
    window.setDisks(quorvik::DiskLister::snapshot());
    window.show();
    return app.exec();
}
