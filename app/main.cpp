// quorvik: the program. With a headless option it does that one job and
// needs no display; otherwise the window opens.
#include "DiskLister.h"
#include "Headless.h"
#include "LinuxDiskAccess.h"
#include "LinuxDiskMount.h"
#include "SystemDiskServices.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // udisks2 lives on the system bus; without one, disks are unmounted and
    // opened directly where this process may.
    quorvik::LinuxDiskAccess access(QDBusConnection::systemBus());
    quorvik::LinuxDiskMount mount(QDBusConnection::systemBus());
    quorvik::SystemDiskServices services(access, mount);
    quorvik::Headless::Environment environment{
        services, [] { return quorvik::diskListing(quorvik::DiskLister::snapshot()); }};
    environment.showProgress = ::isatty(STDERR_FILENO) == 1;
    if (const auto code = quorvik::Headless::runIfRequested(app.arguments().mid(1), environment))
        return *code;
    std::fputs("창은 아직 없습니다. --dump-disks, --probe 또는 --recover로 실행하세요.\n", stderr);
    return 2;
}
