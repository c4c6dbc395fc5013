#include "TakenTimes.h"

#include "Presentation.h"

#include <QCoreApplication>
#include <QDate>
#include <QPointer>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <thread>

namespace quorvik {

namespace {

// Fields of the head read by offset in the record's byte order. A read that
// does not fit gives 0 and leaves the reader failed, so a record is read in
// straight lines and checked once.
class FieldReader {
public:
    FieldReader(QByteArrayView bytes, bool bigEndian) : m_bytes(bytes), m_bigEndian(bigEndian) {}
    quint32 u16(qint64 at) { return quint32(number(at, 2)); }
    quint32 u32(qint64 at) { return quint32(number(at, 4)); }
    QByteArrayView bytes(qint64 at, qint64 count)
    {
        if (at < 0 || count < 0 || at > m_bytes.size() || count > m_bytes.size() - at) {
            m_ok = false;
            return {};
        }
        return m_bytes.sliced(at, count);
    }
    bool ok() const { return m_ok; }

private:
    quint64 number(qint64 at, int width)
    {
        const QByteArrayView field = bytes(at, width);
        if (field.isEmpty()) return 0;
        quint64 value = 0;
        for (int i = 0; i < width; ++i) {
            const int from = m_bigEndian ? i : width - 1 - i;
            value = (value << 8) | quint8(field[from]);
        }
        return value;
    }
    QByteArrayView m_bytes;
    bool m_bigEndian;
    bool m_ok = true;
};

// JPEG: FF D8, then segments FF <marker> <length, big-endian, counting
// itself> <payload>, up to the image data (SOS, FF DA). The EXIF record is
// an APP1 segment (FF E1) whose payload opens with "Exif\0\0" and goes on
// with a TIFF structure. Cameras put it first or second.
constexpr int maxJpegSegments = 64;
// Directory entries looked at in one TIFF directory.
constexpr quint32 maxDirectoryEntries = 1024;

constexpr quint32 exifDirectoryTag = 0x8769;
constexpr quint32 dateTimeOriginalTag = 0x9003;
constexpr quint32 offsetTimeOriginalTag = 0x9011;
constexpr quint32 asciiType = 2;

std::optional<QByteArrayView> tiffRecord(QByteArrayView head)
{
    if (head.startsWith(QByteArrayView("II*\0", 4)) || head.startsWith(QByteArrayView("MM\0*", 4))) return head;
    if (head.size() < 4 || quint8(head[0]) != 0xFF || quint8(head[1]) != 0xD8) return std::nullopt;
    qsizetype at = 2;
    for (int segment = 0; segment < maxJpegSegments; ++segment) {
        // A marker may follow fill bytes of FF.
        while (at + 1 < head.size() && quint8(head[at]) == 0xFF && quint8(head[at + 1]) == 0xFF) ++at;
        if (at + 4 > head.size() || quint8(head[at]) != 0xFF) return std::nullopt;
        const quint8 marker = quint8(head[at + 1]);
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;
        const qsizetype length = (qsizetype(quint8(head[at + 2])) << 8) | quint8(head[at + 3]);
        if (length < 2) return std::nullopt;
        const qsizetype payload = at + 4;
        const qsizetype end = at + 2 + length;
        const QByteArrayView exif("Exif\0\0", 6);
        if (marker == 0xE1 && payload + exif.size() <= head.size() && head.sliced(payload, exif.size()) == exif) {
            // A record cut off by the end of the head still gives what lies inside it.
            const qsizetype start = payload + exif.size();
            return head.sliced(start, std::min(end, head.size()) - start);
        }
        at = end;
    }
    return std::nullopt;
}

// TIFF header: "II" (little-endian) or "MM" (big-endian), 42, then the
// offset of the first directory. A directory: a 2-byte entry count, then
// 12-byte entries of tag (2), type (2), count (4) and the value itself when
// it fits in 4 bytes, else its offset (4). Offsets count from the header.
struct Entry {
    quint32 type = 0;
    quint32 count = 0;
    qint64 valueAt = 0;  // where the value's bytes are
};

std::optional<Entry> findEntry(FieldReader& reader, qint64 directory, quint32 tag)
{
    const quint32 count = std::min(reader.u16(directory), maxDirectoryEntries);
    for (quint32 i = 0; i < count && reader.ok(); ++i) {
        const qint64 at = directory + 2 + qint64(i) * 12;
        if (reader.u16(at) != tag) continue;
        Entry entry{reader.u16(at + 2), reader.u32(at + 4), at + 8};
        const qint64 width = entry.type == asciiType ? qint64(entry.count) : 4;
        if (width > 4) entry.valueAt = reader.u32(at + 8);
        if (!reader.ok()) return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

std::optional<QByteArrayView> asciiValue(FieldReader& reader, qint64 directory, quint32 tag)
{
    const auto entry = findEntry(reader, directory, tag);
    if (!entry || entry->type != asciiType) return std::nullopt;
    const QByteArrayView value = reader.bytes(entry->valueAt, entry->count);
    if (!reader.ok()) return std::nullopt;
    return value;
}

// "YYYY:MM:DD HH:MM:SS": the digits must be digits; the separators are not
// looked at, as some cameras write dashes.
std::optional<StoredTime> parseDateTime(QByteArrayView text)
{
    if (text.size() < 19) return std::nullopt;
    const auto field = [&](int from, int width) {
        int value = 0;
        for (int i = from; i < from + width; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    StoredTime time{field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2), field(17, 2), std::nullopt};
    // An unset date is written as zeros (or blanks) by many cameras.
    if (time.year < 1 || !QDate(time.year, time.month, time.day).isValid() || !QTime(time.hour, time.minute, time.second).isValid())
        return std::nullopt;
    return time;
}

// "+09:00" east of Greenwich, "-05:00" west.
std::optional<int> parseOffset(QByteArrayView text)
{
    if (text.size() < 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
    for (int i : {1, 2, 4, 5})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int hours = (text[1] - '0') * 10 + (text[2] - '0');
    const int minutes = (text[4] - '0') * 10 + (text[5] - '0');
    if (hours > 14 || minutes > 59) return std::nullopt;
    return (text[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
}

void postToMainThread(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

double uptime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Times found are handed over in batches, not one signal per photo.
constexpr double batchInterval = 0.25;

} // namespace

std::optional<StoredTime> takenTime(QByteArrayView head)
{
    const auto record = tiffRecord(head);
    if (!record || record->size() < 8) return std::nullopt;
    const bool bigEndian = (*record)[0] == 'M';
    FieldReader reader(*record, bigEndian);
    if (reader.u16(2) != 42) return std::nullopt;
    const qint64 first = reader.u32(4);
    const auto exif = findEntry(reader, first, exifDirectoryTag);
    if (!exif || exif->count != 1) return std::nullopt;
    // The pointer is a LONG (4) or, in some writers, an IFD (13): either is a 4-byte offset.
    const qint64 directory = reader.u32(exif->valueAt);
    if (!reader.ok()) return std::nullopt;
    const auto text = asciiValue(reader, directory, dateTimeOriginalTag);
    if (!text) return std::nullopt;
    auto time = parseDateTime(*text);
    if (time) {
        if (const auto offset = asciiValue(reader, directory, offsetTimeOriginalTag)) time->utcOffsetMinutes = parseOffset(*offset);
    }
    return time;
}

TakenTimes::TakenTimes(QObject* parent) : QObject(parent) {}

TakenTimes::~TakenTimes() { stopReading(); }

void TakenTimes::stopReading()
{
    if (m_stop) m_stop->store(true);
    m_stop.reset();
    ++m_generation;
    m_reading = false;
}

void TakenTimes::clear()
{
    stopReading();
    if (m_times.isEmpty()) return;
    m_times.clear();
    emit changed();
}

void TakenTimes::start(std::shared_ptr<ScanSession> session, const QList<FoundItem>& items)
{
    clear();
    if (!session) return;
    QList<FoundItem> photos;
    for (const FoundItem& item : items) {
        if (photos.size() >= photoLimit) break;
        if (item.size > 0 && category(item) == FileCategory::photo) photos << item;
    }
    if (photos.isEmpty()) return;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_stop = stop;
    m_reading = true;
    const quint64 generation = m_generation;
    QPointer<TakenTimes> self(this);
    auto hand = [self, generation](QHash<qint64, StoredTime> batch, bool last) {
        postToMainThread([self, generation, batch = std::move(batch), last] {
            if (!self || self->m_generation != generation) return;
            if (!batch.isEmpty()) {
                self->m_times.insert(batch);
                emit self->changed();
            }
            if (last) {
                self->m_reading = false;
                emit self->finished();
            }
        });
    };
    // Not tied to the window, like the scan: never waited for. The session
    // stays open until this ends, which the stop flag makes soon.
    std::thread([session = std::move(session), photos = std::move(photos), stop, hand] {
        QHash<qint64, StoredTime> batch;
        double handed = uptime();
        for (const FoundItem& photo : photos) {
            if (stop->load()) return;
            const auto head = session->read(photo, 0, headBytes);
            if (!head.has_value()) continue;
            if (const auto time = takenTime(*head)) batch.insert(photo.index, *time);
            if (!batch.isEmpty() && uptime() - handed >= batchInterval) {
                hand(std::exchange(batch, {}), false);
                handed = uptime();
            }
        }
        hand(std::move(batch), true);
    }).detach();
}

std::optional<StoredTime> TakenTimes::value(qint64 index) const
{
    const auto found = m_times.constFind(index);
    if (found == m_times.constEnd()) return std::nullopt;
    return *found;
}

} // namespace quorvik
