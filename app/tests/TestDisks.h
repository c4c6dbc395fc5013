// Disks for host tests: image files made in the test run by the real tools,
// and a stand-in for the platform's disk services that opens them by name.
#pragma once

#include "DiskAccess.h"
#include "DiskFacts.h"
#include "DiskServices.h"
#include "Localization.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace quorvik::test {

// Runs the event loop until the condition holds; false when time runs out.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 120000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

inline bool runTool(const QString& program, const QStringList& arguments, const QByteArray& env = {})
{
    QProcess process;
    if (!env.isEmpty()) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromUtf8(env.left(env.indexOf('='))), QString::fromUtf8(env.mid(env.indexOf('=') + 1)));
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A sparse image of the given size with nothing on it.
inline QString blankImage(const QString& folder, const QString& name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) return {};
    return path;
}

// One page saying "Quorvik", with a correct cross-reference table.
inline QByteArray minimalPdf()
{
    const QByteArray stream = "BT /F1 24 Tf 20 40 Td (Quorvik) Tj ET";
    const QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// A minimal valid PDF, a small JPEG (ImageMagick) and a text file, written into folder.
inline QStringList sampleFiles(const QString& folder)
{
    QStringList made;
    const QString jpeg = QDir(folder).filePath(QStringLiteral("photo.jpg"));
    if (runTool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("96x64"), QStringLiteral("gradient:red-blue"), jpeg})) made << jpeg;
    const QString pdf = QDir(folder).filePath(QStringLiteral("report.pdf"));
    QFile document(pdf);
    if (document.open(QIODevice::WriteOnly)) {
        document.write(minimalPdf());
        made << pdf;
    }
    const QString text = QDir(folder).filePath(QStringLiteral("notes.txt"));
    QFile note(text);
    if (note.open(QIODevice::WriteOnly)) {
        note.write(QByteArray("되찾은 메모입니다.\nrecovered notes\n").repeated(40));
        made << text;
    }
    return made;
}

// A FAT32 image whose files were copied on and then deleted, as a card looks
// after an accidental delete.
inline QString fatImageWithDeletedFiles(const QString& folder, qint64 kibibytes = 65536)
{
    QDir().mkpath(folder);
    const QString image = QDir(folder).filePath(QStringLiteral("card.img"));
    QFile::remove(image);
    if (!runTool(QStringLiteral("mkfs.vfat"),
                 {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-C"), image, QString::number(kibibytes)}))
        return {};
    const QByteArray quiet = "MTOOLS_SKIP_CHECK=1";
    if (!runTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::DCIM")}, quiet)) return {};
    // All are written before any is deleted, so no file takes another's clusters.
    const QStringList files = sampleFiles(folder);
    for (const QString& file : files) {
        const QString name = QFileInfo(file).fileName();
        if (!runTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, file, QStringLiteral("::DCIM/") + name}, quiet)) return {};
    }
    for (const QString& file : files) {
        const QString name = QFileInfo(file).fileName();
        if (!runTool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::DCIM/") + name}, quiet)) return {};
    }
    return image;
}

inline DiskFacts diskFor(const QString& kernelName, qint64 size, Connection connection = Connection::usb)
{
    DiskFacts disk;
    disk.kernelName = kernelName;
    disk.displayName = QStringLiteral("Test Disk");
    disk.size = size;
    disk.connection = connection;
    disk.isInternal = connection == Connection::builtIn;
    return disk;
}

// Names disks like the inventory does, and opens the image file behind each.
class ImageDisks final : public DiskServices {
public:
    void add(const QString& kernelName, const QString& image)
    {
        QMutexLocker lock(&m_mutex);
        m_images.insert(kernelName, image);
    }
    // Folders that answer as lying on a disk, for the same-disk rule.
    void placeFolder(const QString& folder, const QString& kernelName)
    {
        QMutexLocker lock(&m_mutex);
        m_folders.insert(folder, kernelName);
    }
    QStringList unmounted() const
    {
        QMutexLocker lock(&m_mutex);
        return m_unmounted;
    }
    int opens() const
    {
        QMutexLocker lock(&m_mutex);
        return m_opens;
    }

    Outcome<Done, QString> unmountAll(const QString& kernelName) override
    {
        QMutexLocker lock(&m_mutex);
        m_unmounted << kernelName;
        return Done{};
    }
    Outcome<int, QString> openReadOnly(const QString& kernelName) override
    {
        QString path;
        {
            QMutexLocker lock(&m_mutex);
            ++m_opens;
            path = kernelName.startsWith(QLatin1Char('/')) ? kernelName : m_images.value(kernelName);
        }
        // A name it does not hold fails the way a missing image file does.
        const int fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return DiskAccess::Failure::open(path.isEmpty() ? ENOENT : errno).description();
        return fd;
    }
    QSet<QString> disksContaining(const QString& folder) override
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_folders.constBegin(); it != m_folders.constEnd(); ++it)
            if (folder == it.key() || folder.startsWith(it.key() + QLatin1Char('/'))) return {it.value()};
        return {};
    }

private:
    mutable QMutex m_mutex;
    QHash<QString, QString> m_images;
    QHash<QString, QString> m_folders;
    QStringList m_unmounted;
    int m_opens = 0;
};

} // namespace quorvik::test
