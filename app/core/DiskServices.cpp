#include "DiskServices.h"

#include "DiskAccess.h"
#include "Localization.h"
#include "ScanSession.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>

namespace quorvik {

Outcome<ScanSource, QString> sourceByName(const QString& given)
{
    static const QRegularExpression kernelName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (kernelName.match(given).hasMatch()) return ScanSource{ScanSource::Kind::disk, given, {}};
    const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(given));
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return DiskAccess::Failure::open(errno).description();
    if (!S_ISREG(st.st_mode)) return DiskAccess::Failure::notADisk(given).description();
    return ScanSource{ScanSource::Kind::image, path, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

std::optional<QString> sameDiskRefusal(const ScanSource& source, const FolderHolders& holders)
{
    // A loop device's image file counts as the disk: another road to the same bytes.
    const bool onSource = (source.kind == ScanSource::Kind::disk && holders.disks.contains(source.name))
                          || (source.file != FileIdentity{} && holders.images.contains(source.file));
    if (onSource) return ScanSession::Failure::sameDisk().errorDescription();
    // A FUSE server that could not be found might be serving the very disk
    // or image being recovered; writing there is not a risk worth taking.
    if (!holders.undecidedMount.isEmpty())
        return localized("저장할 폴더가 있는 볼륨(%1)이 어느 디스크에 있는지 알 수 없어 저장하지 않습니다. 스캔하는 디스크를 "
                         "덮어쓸 수 있습니다. 다른 디스크의 폴더를 고르세요.").arg(holders.undecidedMount);
    return std::nullopt;
}

} // namespace quorvik
