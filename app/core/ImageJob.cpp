#include "ImageJob.h"

#include "DiskImager.h"
#include "Localization.h"
#include "Presentation.h"
#include "ScanProgress.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvik {

namespace {

void writeLine(std::FILE* stream, const QByteArray& text)
{
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

QString absolutePath(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

// Imaging reports what it rescued and what it could not read, and how fast;
// a time left only while large reads sweep the disk at a steady rate: the
// later passes crawl over bad sectors at no rate worth dividing by.
class ImagingLine {
public:
    explicit ImagingLine(std::FILE* stream) : m_stream(stream), m_estimator(30, 3) { m_clock.start(); }

    void show(const DiskImager::Progress& p)
    {
        const double now = static_cast<double>(m_clock.elapsed()) / 1000.0;
        if (m_shown && now - m_lastShown < 0.2) return;
        m_lastShown = now;
        const ScanProgress rate = m_estimator.record(p.total - p.untried, p.total, now);
        QString line = localized("\r%1 복사함  %2 읽지 못함  %3차").arg(fileSizeText(p.rescued), fileSizeText(p.bad), QString::number(p.pass));
        if (rate.bytesPerSecond)
            line += QStringLiteral("  %1/s").arg(fileSizeText(static_cast<std::uint64_t>(*rate.bytesPerSecond)));
        line += QStringLiteral("  ") + (p.pass == 1 && rate.remaining ? DurationText::remaining(*rate.remaining)
                                                                      : localized("남은 시간 알 수 없음"));
        line += QStringLiteral("\x1b[K");
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), m_stream);
        std::fflush(m_stream);
        m_shown = true;
    }

    void finish()
    {
        if (m_shown) std::fputs("\r\x1b[K", m_stream);
        std::fflush(m_stream);
    }

private:
    std::FILE* m_stream;
    ProgressEstimator m_estimator;
    QElapsedTimer m_clock;
    double m_lastShown = 0;
    bool m_shown = false;
};

std::optional<FileIdentity> identityOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace

int runImageJob(Headless::Environment& env, const QString& given, const QString& imageText, const QString& mapText, bool unmount)
{
    const auto source = env.services.resolveSource(given);
    if (!source.has_value()) {
        writeLine(env.err, source.error().toUtf8());
        return Headless::failure;
    }
    const bool sourceIsImage = source->kind == ScanSource::Kind::image;
    const QString imagePath = absolutePath(imageText);
    const QString mapPath = mapText.isEmpty() ? QString() : absolutePath(mapText);
    // Both files are written: neither may land on the disk being copied,
    // nor be that image, nor be each other.
    for (const QString& path : {imagePath, mapPath}) {
        if (path.isEmpty()) continue;
        const auto identity = identityOf(path);
        if (sourceIsImage && identity && *identity == source->file) {
            writeLine(env.err, localized("복사하는 이미지 파일 자체에는 쓰지 않습니다: %1").arg(path).toUtf8());
            return Headless::sameDisk;
        }
        if (const auto refusal = sameDiskRefusal(*source, env.services.holdersOf(QFileInfo(path).absolutePath()))) {
            writeLine(env.err, refusal->toUtf8());
            return Headless::sameDisk;
        }
    }
    if (imagePath == mapPath || (!mapPath.isEmpty() && identityOf(mapPath) && identityOf(mapPath) == identityOf(imagePath))) {
        writeLine(env.err, localized("이미지 파일과 기록 파일은 서로 다른 파일이어야 합니다.").toUtf8());
        return Headless::failure;
    }

    // A map that exists means a copy to continue: its image must be there.
    // Without one the image must be new: a mistyped name must not cost the
    // user a file.
    struct stat st {};
    const QByteArray imageName = QFile::encodeName(imagePath);
    const bool imageExists = ::lstat(imageName.constData(), &st) == 0;
    const bool mapExists = !mapPath.isEmpty() && QFileInfo::exists(mapPath);
    if (imageExists && !mapExists) {
        writeLine(env.err, localized("이미지 파일이 이미 있어 덮어쓰지 않습니다: %1").arg(imagePath).toUtf8());
        return Headless::failure;
    }
    std::optional<QByteArray> savedMap;
    if (mapExists) {
        QFile file(mapPath);
        if (!file.open(QIODevice::ReadOnly)) {
            writeLine(env.err, localized("이미지 기록 파일을 읽을 수 없습니다: %1").arg(file.errorString()).toUtf8());
            return Headless::failure;
        }
        savedMap = file.readAll();
        if (!QFileInfo(imagePath).isFile()) {
            writeLine(env.err, localized("기록 파일은 있는데 이어서 만들 이미지 파일이 없습니다: %1").arg(imagePath).toUtf8());
            return Headless::failure;
        }
    }

    if (unmount && !sourceIsImage) {
        if (const auto done = env.services.unmountAll(source->name); !done.has_value()) {
            writeLine(env.err, done.error().toUtf8());
            return Headless::failure;
        }
    }
    const auto fd = env.services.openReadOnly(source->name);
    if (!fd.has_value()) {
        writeLine(env.err, fd.error().toUtf8());
        return Headless::failure;
    }
    const off_t end = ::lseek(*fd, 0, SEEK_END);
    if (end < 0) {
        writeLine(env.err, localized("디스크를 읽는 중 오류가 났습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno))).toUtf8());
        ::close(*fd);
        return Headless::failure;
    }
    const auto size = static_cast<std::uint64_t>(end);
    auto map = savedMap ? RescueMap::parse(*savedMap, size) : Outcome<RescueMap, QString>(RescueMap(size));
    if (!map.has_value()) {
        writeLine(env.err, map.error().toUtf8());
        ::close(*fd);
        return Headless::failure;
    }
    // No link is followed and nothing but a regular file is written: a
    // name that leads to a device must not turn the copy into an overwrite.
    const bool notAFile = imageExists && !S_ISREG(st.st_mode);
    const int created = savedMap ? 0 : O_CREAT | O_EXCL;
    const int out = notAFile ? -1 : ::open(imageName.constData(), O_WRONLY | created | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (out < 0 || ::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
        const QString why = out < 0 && !notAFile ? QString::fromLocal8Bit(std::strerror(errno)) : localized("일반 파일이 아닙니다");
        writeLine(env.err, localized("이미지 파일을 만들 수 없습니다: %1").arg(imagePath + QStringLiteral(": ") + why).toUtf8());
        if (out >= 0) ::close(out);
        ::close(*fd);
        return Headless::failure;
    }
    if (sourceIsImage && FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == source->file) {
        writeLine(env.err, localized("복사하는 이미지 파일 자체에는 쓰지 않습니다: %1").arg(imagePath).toUtf8());
        ::close(out);
        ::close(*fd);
        return Headless::sameDisk;
    }
    (void)::fcntl(out, F_SETFL, 0);

    // A healthy disk answers a large read in well under a second; the
    // kernel itself gives a stuck command about this long before it resets.
    constexpr int readTimeoutMs = 30'000;
    // Reads left behind before the disk is taken as gone.
    constexpr int maxAbandonedReads = 3;
    // Closed when the last reader lets go: a read left behind keeps it.
    const std::shared_ptr<int> disk(new int(*fd), [](int* d) {
        ::close(*d);
        delete d;
    });
    TimedRead timed(
        [disk](char* buffer, std::size_t length, std::uint64_t offset) -> long long {
            ssize_t n;
            do n = ::pread(*disk, buffer, length, static_cast<off_t>(offset));
            while (n < 0 && errno == EINTR);
            return n;
        },
        readTimeoutMs, maxAbandonedReads);
    DiskImager imager([&timed](char* buffer, std::size_t length, std::uint64_t offset) { return timed(buffer, length, offset); },
                      out, std::move(*map), mapPath, {});
    std::optional<ImagingLine> line;
    if (env.showProgress) line.emplace(env.err);
    const auto result = imager.run([&line, &timed](const DiskImager::Progress& p) {
        if (line) line->show(p);
        return !timed.gaveUp();
    });
    if (line) line->finish();
    const int closed = ::close(out);
    if (!result.has_value()) {
        writeLine(env.err, result.error().toUtf8());
        return Headless::failure;
    }
    if (timed.gaveUp()) {
        writeLine(env.err, localized("디스크가 응답하지 않아 복사를 멈췄습니다. 기록 파일을 주었다면 디스크를 다시 연결한 뒤 "
                                     "같은 명령으로 이어서 복사할 수 있습니다.")
                               .toUtf8());
        return Headless::failure;
    }
    if (closed != 0) {
        writeLine(env.err, localized("이미지 파일에 쓰지 못했습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno))).toUtf8());
        return Headless::failure;
    }
    const DiskImager::Progress& p = result->last;
    if (p.bad > 0)
        writeLine(env.err, localized("읽지 못한 %1는 이미지에 0으로 채웠습니다.").arg(fileSizeText(p.bad)).toUtf8());
    writeLine(env.out, QStringLiteral("{\"size\":%1,\"rescued\":%2,\"bad\":%3}").arg(p.total).arg(p.rescued).arg(p.bad).toUtf8());
    return p.bad == 0 ? Headless::success : Headless::failure;
}

} // namespace quorvik
