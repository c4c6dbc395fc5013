#include "DocumentText.h"

#include <QFile>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cstdint>

namespace quorvik {

namespace {

constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t directorySignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;
constexpr qint64 endOfDirectorySize = 22;
// The end record may be followed by a comment of up to 64 KiB.
constexpr qint64 endSearchSpan = endOfDirectorySize + 0xffff;
constexpr qint64 directoryLimit = 4 << 20;

// Little-endian fields by offset; a read past the end gives 0 and marks
// the reader failed, so a record is read straight and checked once.
class Fields {
public:
    // Holds its bytes (shared, not copied), so a read from a temporary stays valid.
    explicit Fields(QByteArray bytes, qsizetype base = 0) : m_bytes(std::move(bytes)), m_base(base) {}
    std::uint32_t u16(qsizetype at) { return take(at, 2); }
    std::uint32_t u32(qsizetype at) { return take(at, 4); }
    bool ok() const { return m_ok; }

private:
    std::uint32_t take(qsizetype at, int width)
    {
        const qsizetype from = m_base + at;
        if (from < 0 || from > m_bytes.size() - width) {
            m_ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | std::uint8_t(m_bytes.at(from + i));  // at(): no detach, no copy
        return value;
    }
    QByteArray m_bytes;
    qsizetype m_base;
    bool m_ok = true;
};

QByteArray readAt(QFile& file, qint64 offset, qint64 length)
{
    if (offset < 0 || length < 0 || offset > file.size() || length > file.size() - offset || !file.seek(offset)) return {};
    QByteArray bytes = file.read(length);
    return bytes.size() == length ? bytes : QByteArray();
}

// Raw deflate, stopped at `limit` bytes out whatever the stream claims.
std::optional<QByteArray> inflateRaw(const QByteArray& packed, qint64 expected, qint64 limit)
{
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    QByteArray out;
    out.resize(qsizetype(std::min(expected, limit)));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = uInt(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int status = Z_OK;
    while (status == Z_OK && stream.avail_out > 0) status = inflate(&stream, Z_NO_FLUSH);
    const qint64 produced = qint64(stream.total_out);
    inflateEnd(&stream);
    if (status != Z_STREAM_END && status != Z_OK) return std::nullopt;
    out.truncate(qsizetype(produced));
    return out;
}

} // namespace

// End of central directory:         Central directory entry:          Local header:
//   off size                           off size                          off size
//    0   4  signature 50 4b 05 06       0   4  signature 50 4b 01 02      0   4  signature 50 4b 03 04
//   10   2  entries in all             10   2  method (0 stored, 8)      26   2  name length
//   12   4  directory size             20   4  packed size               28   2  extra length
//   16   4  directory offset           24   4  unpacked size             30      name, extra, data
//                                      28   2  name length
//                                      30   2  extra length
//                                      32   2  comment length
//                                      42   4  local header offset
//                                      46      name
std::optional<QByteArray> zipEntry(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < endOfDirectorySize) return std::nullopt;
    const qint64 tailStart = std::max<qint64>(0, file.size() - endSearchSpan);
    const QByteArray tail = readAt(file, tailStart, file.size() - tailStart);
    qsizetype end = -1;
    for (qsizetype at = tail.size() - endOfDirectorySize; at >= 0 && end < 0; --at)
        if (Fields(tail, at).u32(0) == endOfDirectorySignature) end = at;
    if (end < 0) return std::nullopt;
    Fields record(tail, end);
    const std::uint32_t entries = record.u16(10);
    const std::uint32_t directorySize = record.u32(12);
    const std::uint32_t directoryOffset = record.u32(16);
    if (!record.ok() || directorySize > directoryLimit) return std::nullopt;
    const QByteArray directory = readAt(file, directoryOffset, directorySize);
    if (directory.isEmpty()) return std::nullopt;

    const QByteArray wanted = name.toUtf8();
    qsizetype at = 0;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(entries, documentEntryLimit); ++i) {
        Fields entry(directory, at);
        if (entry.u32(0) != directorySignature) return std::nullopt;
        const std::uint32_t method = entry.u16(10);
        const std::uint32_t packedSize = entry.u32(20);
        const std::uint32_t size = entry.u32(24);
        const std::uint32_t nameLength = entry.u16(28);
        const qsizetype next = at + 46 + entry.u16(28) + entry.u16(30) + entry.u16(32);
        const std::uint32_t localOffset = entry.u32(42);
        if (!entry.ok() || next > directory.size()) return std::nullopt;
        if (directory.mid(at + 46, nameLength) == wanted) {
            if (packedSize > documentPartLimit || (method != 0 && method != 8)) return std::nullopt;
            Fields local(readAt(file, localOffset, 30));
            if (local.u32(0) != localSignature) return std::nullopt;
            const qint64 dataStart = qint64(localOffset) + 30 + local.u16(26) + local.u16(28);
            if (!local.ok()) return std::nullopt;
            const QByteArray packed = readAt(file, dataStart, packedSize);
            if (packed.size() != qsizetype(packedSize)) return std::nullopt;
            if (method == 0) return packed;
            return inflateRaw(packed, size, documentPartLimit);
        }
        at = next;
    }
    return std::nullopt;
}

namespace {

// The readable text of an XML part. `textElements` limits the characters
// taken to those elements (a word processor keeps field codes and deleted
// text in others); empty takes every element's text. Paragraph-like
// elements end a line.
QString xmlText(const QByteArray& xml, const QStringList& textElements, const QStringList& lineElements, const QStringList& skipped)
{
    QXmlStreamReader reader(xml);
    QString text;
    int inside = 0;
    int skipping = 0;
    while (!reader.atEnd() && text.size() < documentTextLimit) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            const QStringView local = reader.name();
            if (skipped.contains(local)) ++skipping;
            if (textElements.contains(local)) ++inside;
            if (local == u"tab") text += QLatin1Char('\t');
            else if (local == u"br" || local == u"line-break") text += QLatin1Char('\n');
            else if (local == u"s" && reader.namespaceUri().contains(u"opendocument")) text += QLatin1Char(' ');
            break;
        }
        case QXmlStreamReader::EndElement: {
            const QStringView local = reader.name();
            if (skipped.contains(local)) --skipping;
            if (textElements.contains(local)) --inside;
            if (lineElements.contains(local)) text += QLatin1Char('\n');
            break;
        }
        case QXmlStreamReader::Characters:
            if (skipping == 0 && (textElements.isEmpty() ? !reader.isWhitespace() : inside > 0)) text += reader.text();
            break;
        default: break;
        }
    }
    // A part cut short still shows what was read before the damage.
    text.truncate(documentTextLimit);
    return text.trimmed();
}

} // namespace

std::optional<QString> documentText(const QString& path)
{
    if (const auto word = zipEntry(path, QStringLiteral("word/document.xml")))
        return xmlText(*word, {QStringLiteral("t")}, {QStringLiteral("p")}, {});
    if (const auto strings = zipEntry(path, QStringLiteral("xl/sharedStrings.xml")))
        return xmlText(*strings, {QStringLiteral("t")}, {QStringLiteral("si")}, {QStringLiteral("rPh")});
    if (const auto open = zipEntry(path, QStringLiteral("content.xml")))
        return xmlText(*open, {}, {QStringLiteral("p"), QStringLiteral("h")}, {QStringLiteral("automatic-styles"), QStringLiteral("font-face-decls")});
    return std::nullopt;
}

} // namespace quorvik
