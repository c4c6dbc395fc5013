// quorvik: the program. With a headless option it does that one job and
// needs no display; otherwise the window opens.
#include "Desktop.h"
#include "DiskLister.h"
#include "DiskWatcher.h"
#include "Headless.h"
#include "LinuxDiskAccess.h"
#include "LinuxDiskMount.h"
#include "Localization.h"
#include "MainWindow.h"
#include "SystemDiskServices.h"
#include "TextAuthAgent.h"
#include "Theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The system's unmount and privileged open. udisks2 lives on the system bus;
// without one, disks are unmounted and opened directly where this process
// may. Kept alive as long as any scan, preview or save still holds them.
struct SystemServices {
    quorvik::LinuxDiskAccess access{QDBusConnection::systemBus()};
    quorvik::LinuxDiskMount mount{QDBusConnection::systemBus()};
    quorvik::SystemDiskServices services{access, mount};
};

std::shared_ptr<quorvik::DiskServices> systemServices()
{
    auto system = std::make_shared<SystemServices>();
    return std::shared_ptr<quorvik::DiskServices>(system, &system->services);
}

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// Whether a window can be shown at all: an X or Wayland display, or a Qt
// platform chosen by the caller (offscreen, for one).
bool hasDisplay(const quorvik::Headless::CommandLine& command)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    }
    return command.windowOptions;
}

} // namespace

int main(int argc, char** argv)
{
    // The command line is looked at before any window exists, and a headless
    // job never needs a display.
    const QStringList arguments = argumentsOf(argc, argv);
    const quorvik::Headless::CommandLine command = quorvik::Headless::parse(arguments);
    if (command.job == quorvik::Headless::Job::window && !hasDisplay(command)) {
        QCoreApplication app(argc, argv);
        const QByteArray text = quorvik::localized("화면이 없어 창을 열 수 없습니다. 명령줄에서 쓰는 방법은 quorvik --help로 "
                                                   "볼 수 있습니다.")
                                    .toUtf8();
        std::fprintf(stderr, "%s\n", text.constData());
        return quorvik::Headless::failure;
    }
    if (command.job != quorvik::Headless::Job::window) {
        QCoreApplication app(argc, argv);
        // A password the disk needs is asked in this terminal when the session has no agent.
        quorvik::TextAuthAgent::enable();
        const auto services = systemServices();
        quorvik::Headless::Environment environment{
            *services, [] { return quorvik::diskListing(quorvik::DiskLister::snapshot()); }};
        environment.showProgress = ::isatty(STDERR_FILENO) == 1;
        return quorvik::Headless::runIfRequested(app.arguments(), environment).value_or(1);
    }

    // Debian's default media backend cannot open camera MP4/MOV files; the
    // choice must be made before the application object exists.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvik"));
    QApplication::setDesktopFileName(QStringLiteral("quorvik"));
    quorvik::applyTheme(app);
    quorvik::loadQtTranslations();
    quorvik::MainWindow window(systemServices());
    quorvik::DiskWatcher watcher;
    QObject::connect(&watcher, &quorvik::DiskWatcher::disksChanged, &window, [&] { window.setDisks(watcher.disks()); });
    window.setDisks(watcher.disks());
    window.show();
    return app.exec();
}
