#include "ImageJob.h"

#include "DiskImager.h"
#include "Localization.h"
#include "Presentation.h"
#include "ScanProgress.h"
#include "TerminalLine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// Imaging reports what it rescued and what it could not read, and how fast.
class ImagingLine {
public:
    explicit ImagingLine(std::FILE* stream) : m_line(stream) {}

    void show(const DiskImager::Progress& p)
    {
        if (!m_line.due(0.2)) return;
        m_line.show(imagingProgressText(m_rate.record(p, m_line.elapsed())));
    }

    void finish() { m_line.finish(); }

private:
    TerminalLine m_line;
    ImagingRate m_rate;
};

// The disk's descriptor, closed when the last reader lets go: a read left
// behind keeps it. A device is read around the page cache, which would only
// hold every byte of it a second time, and in the device's own blocks; a
// device or file system that refuses that is read the ordinary way.
class DiskReader {
public:
    explicit DiskReader(int fd) : m_fd(fd)
    {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
            int blockSize = 0;
            if (::ioctl(fd, BLKSSZGET, &blockSize) == 0 && blockSize >= 512 && blockSize <= 4096 && (blockSize & (blockSize - 1)) == 0)
                m_blockSize = static_cast<std::size_t>(blockSize);
            const int flags = ::fcntl(fd, F_GETFL);
            m_direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
        } else {
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    ~DiskReader() { ::close(m_fd); }
    DiskReader(const DiskReader&) = delete;
    DiskReader& operator=(const DiskReader&) = delete;

    std::size_t blockSize() const { return m_blockSize; }
    bool direct() const { return m_direct; }

    long long read(char* buffer, std::size_t length, std::uint64_t offset)
    {
        for (;;) {
            const ssize_t n = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // A direct read the device or its driver does not take (a
            // misaligned range from another copier's map, a driver without
            // direct I/O): from now on through the page cache.
            if (n < 0 && errno == EINVAL && m_direct.exchange(false)) {
                const int flags = ::fcntl(m_fd, F_GETFL);
                if (flags >= 0) (void)::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT);
                continue;
            }
            return n;
        }
    }

private:
    int m_fd;
    std::size_t m_blockSize = 512;
    std::atomic<bool> m_direct = false;
};

std::optional<FileIdentity> identityOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace

ImagingStatus ImagingRate::record(const DiskImager::Progress& p, double seconds)
{
    const ScanProgress rate = m_estimator.record(p.total - p.untried, p.total, seconds);
    ImagingStatus status{p, rate.bytesPerSecond, std::nullopt};
    // Only large reads sweeping the disk go at a rate worth dividing by; the
    // later passes crawl over bad sectors for as long as they take.
    if (p.pass == 1) status.remaining = rate.remaining;
    return status;
}

QString imagingProgressText(const ImagingStatus& s)
{
    QString line = localized("%1 복사함  %2 읽지 못함  %3차").arg(fileSizeText(s.progress.rescued), fileSizeText(s.progress.bad), QString::number(s.progress.pass));
    if (s.bytesPerSecond) line += QStringLiteral("  %1/s").arg(fileSizeText(static_cast<std::uint64_t>(*s.bytesPerSecond)));
    line += QStringLiteral("  ") + (s.remaining ? DurationText::remaining(*s.remaining) : localized("남은 시간 알 수 없음"));
    return line;
}

struct ImageJob::Parts {
    std::shared_ptr<DiskReader> disk;
    int image = -1;
    std::uint64_t size = 0;
    std::unique_ptr<TimedRead> timed;
    std::unique_ptr<DiskImager> imager;
    ~Parts()
    {
        // The imager and the reads go before the image they write.
        imager.reset();
        timed.reset();
        if (image >= 0) ::close(image);
    }
};

ImageJob::ImageJob() : m_parts(std::make_unique<Parts>()) {}
ImageJob::~ImageJob() = default;

std::optional<ImageJob::Failure> ImageJob::checkDestination(DiskServices& services, const ScanSource& source,
                                                            const QString& imagePath, const QString& mapPath)
{
    // Both files are written: neither may land on the disk being copied,
    // nor be that image, nor be each other.
    for (const QString& path : {imagePath, mapPath}) {
        if (path.isEmpty()) continue;
        const auto identity = identityOf(path);
        if (source.kind == ScanSource::Kind::image && identity && *identity == source.file)
            return Failure{localized("복사하는 이미지 파일 자체에는 쓰지 않습니다: %1").arg(path), true};
        if (const auto refusal = sameDiskRefusal(source, services.holdersOf(QFileInfo(path).absolutePath())))
            return Failure{*refusal, true};
    }
    if (imagePath == mapPath || (!mapPath.isEmpty() && identityOf(mapPath) && identityOf(mapPath) == identityOf(imagePath)))
        return Failure{localized("이미지 파일과 기록 파일은 서로 다른 파일이어야 합니다."), false};
    return std::nullopt;
}

Outcome<std::unique_ptr<ImageJob>, ImageJob::Failure> ImageJob::prepare(DiskServices& services, const ScanSource& source,
                                                                         const QString& imageText, const QString& mapText,
                                                                         bool unmount)
{
    const bool sourceIsImage = source.kind == ScanSource::Kind::image;
    const QString imagePath = absolutePath(imageText);
    const QString mapPath = mapText.isEmpty() ? QString() : absolutePath(mapText);
    if (auto refused = checkDestination(services, source, imagePath, mapPath)) return *refused;

    // A map that exists means a copy to continue: its image must be there.
    // Without one the image must be new: a mistyped name must not cost the
    // user a file.
    struct stat st {};
    const QByteArray imageName = QFile::encodeName(imagePath);
    const bool imageExists = ::lstat(imageName.constData(), &st) == 0;
    const bool mapExists = !mapPath.isEmpty() && QFileInfo::exists(mapPath);
    if (imageExists && !mapExists) return Failure{localized("이미지 파일이 이미 있어 덮어쓰지 않습니다: %1").arg(imagePath)};
    std::optional<QByteArray> savedMap;
    if (mapExists) {
        QFile file(mapPath);
        if (!file.open(QIODevice::ReadOnly)) return Failure{localized("이미지 기록 파일을 읽을 수 없습니다: %1").arg(file.errorString())};
        savedMap = file.readAll();
        if (!QFileInfo(imagePath).isFile())
            return Failure{localized("기록 파일은 있는데 이어서 만들 이미지 파일이 없습니다: %1").arg(imagePath)};
    }

    if (unmount && !sourceIsImage) {
        if (const auto done = services.unmountAll(source.name); !done.has_value()) return Failure{done.error()};
    }
    const auto fd = services.openReadOnly(source.name);
    if (!fd.has_value()) return Failure{fd.error()};
    std::unique_ptr<ImageJob> job(new ImageJob);
    job->m_parts->disk = std::make_shared<DiskReader>(*fd);
    const off_t end = ::lseek(*fd, 0, SEEK_END);
    if (end < 0) return Failure{localized("디스크를 읽는 중 오류가 났습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    const auto size = static_cast<std::uint64_t>(end);
    job->m_parts->size = size;
    auto map = savedMap ? RescueMap::parse(*savedMap, size) : Outcome<RescueMap, QString>(RescueMap(size));
    if (!map.has_value()) return Failure{map.error()};

    // No link is followed and nothing but a regular file is written: a
    // name that leads to a device must not turn the copy into an overwrite.
    const bool notAFile = imageExists && !S_ISREG(st.st_mode);
    const int created = savedMap ? 0 : O_CREAT | O_EXCL;
    const int out = notAFile ? -1 : ::open(imageName.constData(), O_WRONLY | created | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int openError = errno;
    job->m_parts->image = out;
    if (out < 0 || ::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
        const QString why = out < 0 && !notAFile ? QString::fromLocal8Bit(std::strerror(openError)) : localized("일반 파일이 아닙니다");
        return Failure{localized("이미지 파일을 만들 수 없습니다: %1").arg(imagePath + QStringLiteral(": ") + why)};
    }
    if (sourceIsImage && FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == source.file)
        return Failure{localized("복사하는 이미지 파일 자체에는 쓰지 않습니다: %1").arg(imagePath), true};
    (void)::fcntl(out, F_SETFL, 0);

    // A healthy disk answers a large read in well under a second; the
    // kernel itself gives a stuck command about this long before it resets.
    constexpr int readTimeoutMs = 30'000;
    // Reads left behind before the disk is taken as gone.
    constexpr int maxAbandonedReads = 3;
    DiskImager::Settings settings;
    settings.sector = job->m_parts->disk->blockSize();
    // Through the page cache every byte is copied twice by the processor, in
    // and out of the copier's buffer: a buffer that stays in the processor's
    // cache halves the cost. Direct reads land in memory without the
    // processor and keep their large reads, the fewer commands a failing
    // disk has to answer.
    if (!job->m_parts->disk->direct()) settings.largeRead = 128 << 10;
    job->m_parts->timed = std::make_unique<TimedRead>(
        [disk = job->m_parts->disk](char* buffer, std::size_t length, std::uint64_t offset) { return disk->read(buffer, length, offset); },
        readTimeoutMs, maxAbandonedReads);
    job->m_parts->imager = std::make_unique<DiskImager>(*job->m_parts->timed, out, std::move(*map), mapPath, settings);
    return job;
}

std::uint64_t ImageJob::size() const { return m_parts->size; }

Outcome<DiskImager::Result, ImageJob::Failure> ImageJob::run(const DiskImager::ProgressHandler& progress)
{
    TimedRead& timed = *m_parts->timed;
    const auto result = m_parts->imager->run([&](const DiskImager::Progress& p) {
        if (progress && !progress(p)) return false;
        return !timed.gaveUp() && !m_cancelled;
    });
    m_parts->imager.reset();
    const int closed = ::close(std::exchange(m_parts->image, -1));
    const int closeError = errno;
    if (!result.has_value()) return Failure{result.error()};
    if (timed.gaveUp())
        return Failure{localized("디스크가 응답하지 않아 복사를 멈췄습니다. 기록 파일을 주었다면 디스크를 다시 연결한 뒤 "
                                 "같은 명령으로 이어서 복사할 수 있습니다.")};
    if (closed != 0) return Failure{localized("이미지 파일에 쓰지 못했습니다: %1").arg(QString::fromLocal8Bit(std::strerror(closeError)))};
    return *result;
}

void ImageJob::cancel()
{
    m_cancelled = true;
    m_parts->timed->cancel();
}

int runImageJob(Headless::Environment& env, const QString& given, const QString& imageText, const QString& mapText, bool unmount)
{
    const auto source = env.services.resolveSource(given);
    if (!source.has_value()) {
        writeLine(env.err, source.error().toUtf8());
        return Headless::failure;
    }
    auto job = ImageJob::prepare(env.services, *source, imageText, mapText, unmount);
    if (!job.has_value()) {
        writeLine(env.err, job.error().text.toUtf8());
        return job.error().sameDisk ? Headless::sameDisk : Headless::failure;
    }
    std::optional<ImagingLine> line;
    if (env.showProgress) line.emplace(env.err);
    const auto result = (*job)->run([&line](const DiskImager::Progress& p) {
        if (line) line->show(p);
        return true;
    });
    if (line) line->finish();
    if (!result.has_value()) {
        writeLine(env.err, result.error().text.toUtf8());
        return Headless::failure;
    }
    const DiskImager::Progress& p = result->last;
    if (p.bad > 0)
        writeLine(env.err, localized("읽지 못한 %1는 이미지에 0으로 채웠습니다.").arg(fileSizeText(p.bad)).toUtf8());
    writeLine(env.out, QStringLiteral("{\"size\":%1,\"rescued\":%2,\"bad\":%3}").arg(p.total).arg(p.rescued).arg(p.bad).toUtf8());
    return p.bad == 0 ? Headless::success : Headless::failure;
}

} // namespace quorvik
