#include "Headless.h"

#include "Localization.h"
#include "Presentation.h"
#include "ScanProgress.h"
#include "ScanRunner.h"
#include "SystemDiskServices.h"

#include "qv_engine.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvik {

namespace {

void writeLine(std::FILE* stream, const QByteArray& text)
{
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int dumpDisks(Headless::Environment& env)
{
    const QJsonArray entries = env.diskListing ? env.diskListing() : QJsonArray{};
    // Qt keeps object keys sorted and leaves "/" unescaped.
    QByteArray json = QJsonDocument(entries).toJson(QJsonDocument::Indented);
    if (json.isEmpty()) return Headless::failure;
    if (json.endsWith('\n')) json.chop(1);
    writeLine(env.out, json);
    return Headless::success;
}

int probe(Headless::Environment& env, const QString& name)
{
    const auto fd = env.services.openReadOnly(name);
    if (!fd.has_value()) {
        writeLine(env.err, fd.error().toUtf8());
        return Headless::failure;
    }
    char* document = qv_probe_fd(*fd);
    ::close(*fd);
    if (document == nullptr) {
        writeLine(env.err, localized("디스크를 읽는 중 오류가 났습니다: %@", QStringLiteral("no answer")).toUtf8());
        return Headless::failure;
    }
    writeLine(env.out, QByteArray(document));
    qv_string_free(document);
    return Headless::success;
}

QString absoluteFolder(const QString& folder) { return QDir::cleanPath(QDir::current().absoluteFilePath(folder)); }

// One line on a terminal, rewritten in place: how far, how fast, how long.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* stream) : m_stream(stream), m_estimator(30, 3) { m_clock.start(); }

    void show(std::uint64_t done, std::uint64_t total)
    {
        const ScanProgress p = m_estimator.record(done, total, static_cast<double>(m_clock.elapsed()) / 1000.0);
        const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
        QString line = QStringLiteral("\r%1%  %2 / %3").arg(percent, 0, 'f', 1).arg(fileSizeText(done), fileSizeText(total));
        if (p.bytesPerSecond) line += QStringLiteral("  %1/s").arg(fileSizeText(static_cast<std::uint64_t>(*p.bytesPerSecond)));
        if (p.remaining) line += QStringLiteral("  ") + DurationText::remaining(*p.remaining);
        line += QStringLiteral("\x1b[K");  // clear what a longer line left behind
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
    bool m_shown = false;
};

// A recovery runs once and the process ends. Memory freed along the way
// (read buffers, the listing's texts) is kept for the next allocation rather
// than handed back and faulted in again page by page, and the heap is made
// large enough for a big card's listing at once, in one mapping that the
// kernel may back with 2 MiB pages: tens of thousands of records are walked
// over and over, and on virtual machines every 4 KiB translation miss is dear.
void prepareHeap()
{
    constexpr int heapRoom = 64 << 20;
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TOP_PAD, heapRoom);
    // Grows the heap by the room now (volatile: the pair is not to be optimised away).
    void* volatile grown = std::malloc(1 << 20);
    std::free(grown);

    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        if (!line.endsWith("[heap]")) continue;
        const QList<QByteArray> range = line.left(line.indexOf(' ')).split('-');
        bool ok = range.size() == 2;
        const quintptr start = ok ? range.at(0).toULongLong(&ok, 16) : 0;
        const quintptr end = ok ? range.at(1).toULongLong(&ok, 16) : 0;
        constexpr quintptr hugePage = 2 << 20;
        const quintptr first = (start + hugePage - 1) / hugePage * hugePage;
        // Only advice: without huge pages everything works the same.
        if (ok && end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

int recover(Headless::Environment& env, const QString& name, const QString& folderText, bool unmount)
{
    prepareHeap();
    const bool image = isDiskImageName(name);
    std::optional<ProgressLine> line;
    if (env.showProgress) line.emplace(env.err);
    // An image is already a copy: nothing to unmount. Nothing cancels a
    // headless scan.
    auto session = ScanRunner::run(env.services, name, unmount && !image, [&line](std::uint64_t done, std::uint64_t total) {
        if (line) line->show(done, total);
        return true;
    });
    if (line) line->finish();
    if (!session.has_value()) {
        writeLine(env.err, session.error().description.toUtf8());
        return Headless::failure;
    }
    const QString folder = absoluteFolder(folderText);
    if (!image && env.services.disksContaining(folder).contains((*session)->sourceDisk())) {
        writeLine(env.err, ScanSession::Failure::sameDisk().errorDescription().toUtf8());
        return Headless::sameDisk;
    }
    SaveSummary summary;
    for (const FoundItem& item : (*session)->items()) {
        const auto written = (*session)->save(item, folder);
        if (written.has_value()) summary.saved.append(*written);
        else summary.failed.append({item, written.error().errorDescription()});
    }
    writeLine(env.out, QStringLiteral("{\"found\":%1,\"saved\":%2,\"failed\":%3}")
                           .arg((*session)->items().size())
                           .arg(summary.saved.size())
                           .arg(summary.failed.size())
                           .toUtf8());
    return summary.failed.isEmpty() ? Headless::success : Headless::failure;
}

} // namespace

bool Headless::isRequested(const QStringList& arguments)
{
    const qsizetype probeAt = arguments.indexOf(QStringLiteral("--probe"));
    const qsizetype recoverAt = arguments.indexOf(QStringLiteral("--recover"));
    return arguments.contains(QStringLiteral("--dump-disks")) || (probeAt >= 0 && probeAt + 1 < arguments.size())
        || (recoverAt >= 0 && recoverAt + 2 < arguments.size());
}

std::optional<int> Headless::runIfRequested(const QStringList& arguments, Environment& environment)
{
    if (arguments.contains(QStringLiteral("--dump-disks"))) return dumpDisks(environment);

    const qsizetype probeAt = arguments.indexOf(QStringLiteral("--probe"));
    if (probeAt >= 0 && probeAt + 1 < arguments.size()) return probe(environment, arguments.at(probeAt + 1));

    const qsizetype recoverAt = arguments.indexOf(QStringLiteral("--recover"));
    if (recoverAt >= 0 && recoverAt + 2 < arguments.size()) {
        const bool unmount = !arguments.contains(QStringLiteral("--no-unmount"));
        return recover(environment, arguments.at(recoverAt + 1), arguments.at(recoverAt + 2), unmount);
    }
    return std::nullopt;
}

} // namespace quorvik
