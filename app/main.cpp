// Quorvik: the headless command line when asked for, otherwise the window.

#include "DiskLister.h"
#include "DiskWatcher.h"
#include "Headless.h"
#include "LinuxDiskAccess.h"
#include "LinuxDiskMount.h"
#include "MainWindow.h"
#include "SystemDiskServices.h"
#include "Theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>

#include <unistd.h>

#include <memory>

namespace {

// The system's unmount and privileged open, kept alive as long as any scan,
// preview or save still holds the services.
std::shared_ptr<quorvik::DiskServices> systemServices()
{
    auto access = std::make_shared<quorvik::LinuxDiskAccess>(QDBusConnection::systemBus());
    auto mount = std::make_shared<quorvik::LinuxDiskMount>(QDBusConnection::systemBus());
    return std::shared_ptr<quorvik::DiskServices>(new quorvik::SystemDiskServices(*access, *mount),
                                                  [access, mount](quorvik::DiskServices* services) { delete services; });
}

} // namespace

int main(int argc, char** argv)
{
    // Debian's default media backend cannot open camera MP4/MOV files; the
    // choice must be made before the application object exists.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    {
        // The command line is looked at before any window exists, and without a display.
        QCoreApplication headless(argc, argv);
        auto services = systemServices();
        quorvik::Headless::Environment environment{*services, [] { return quorvik::diskListing(quorvik::DiskLister::snapshot()); }};
        environment.showProgress = ::isatty(STDERR_FILENO) != 0;
        if (const auto code = quorvik::Headless::runIfRequested(QCoreApplication::arguments(), environment)) return *code;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvik"));
    QApplication::setDesktopFileName(QStringLiteral("quorvik"));
    quorvik::applyTheme(app);
    quorvik::MainWindow window(systemServices());
    quorvik::DiskWatcher watcher;
    QObject::connect(&watcher, &quorvik::DiskWatcher::disksChanged, &window, [&] { window.setDisks(watcher.disks()); });
    window.setDisks(watcher.disks());
    window.show();
    return app.exec();
}
