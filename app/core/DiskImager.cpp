#include "DiskImager.h"

#include "Localization.h"

#include <QSaveFile>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvik {

namespace {

bool isBlockStatus(char c) { return c != '\0' && std::strchr("?*/-+", c) != nullptr; }
// The position line may also carry the phases other copiers have (filling,
// generating); they are read and replaced by ours.
bool isPhase(char c) { return c != '\0' && std::strchr("?*/-FG+", c) != nullptr; }

QByteArray hex(std::uint64_t value) { return "0x" + QByteArray::number(static_cast<qulonglong>(value), 16).toUpper().rightJustified(8, '0'); }

long long seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool writeAll(int fd, const char* data, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

RescueMap::RescueMap(std::uint64_t size) : m_size(size)
{
    if (size > 0) {
        m_blocks.emplace(0, Extent{size, '?'});
        m_bytes['?'] = size;
    }
}

Outcome<RescueMap, QString> RescueMap::parse(const QByteArray& text, std::uint64_t size)
{
    // A map has a line per run of equal sectors; a disk of a few TB with
    // every other sector bad would still fit under this.
    constexpr qsizetype maxMapLines = 1 << 24;
    const auto refuse = [](const QString& why) { return localized("이미지 기록 파일을 읽을 수 없습니다: %1").arg(why); };

    RescueMap map(size);
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() > maxMapLines) return refuse(QStringLiteral("too many lines"));
    bool positionRead = false;
    std::uint64_t end = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        const QString where = QStringLiteral("line %1").arg(i + 1);
        bool ok = true;
        if (!positionRead) {
            if (fields.size() < 2 || fields.size() > 3 || fields[1].size() != 1 || !isPhase(fields[1][0])) return refuse(where);
            map.currentPosition = fields[0].toULongLong(&ok, 0);
            map.pass = fields.size() == 3 ? fields[2].toInt(&ok) : 1;
            if (!ok || map.pass < 1) return refuse(where);
            map.phase = fields[1][0];
            positionRead = true;
            continue;
        }
        if (fields.size() != 3 || fields[2].size() != 1 || !isBlockStatus(fields[2][0])) return refuse(where);
        bool sizeOk = true;
        const std::uint64_t position = fields[0].toULongLong(&ok, 0);
        const std::uint64_t length = fields[1].toULongLong(&sizeOk, 0);
        if (!ok || !sizeOk || position != end || length == 0 || length > size - position) return refuse(where);
        map.set(position, length, fields[2][0]);
        end = position + length;
    }
    if (!positionRead) return refuse(QStringLiteral("no current position"));
    return map;
}

QByteArray RescueMap::text() const
{
    QByteArray out = "# Rescue map of a disk image, written by quorvik.\n"
                     "# current_pos  current_status  current_pass\n";
    out += hex(currentPosition) + "     " + phase + "               " + QByteArray::number(pass) + "\n";
    out += "#      pos        size  status\n";
    for (const auto& [position, extent] : m_blocks)
        out += hex(position) + "  " + hex(extent.size) + "  " + extent.status + "\n";
    return out;
}

void RescueMap::splitAt(std::uint64_t position)
{
    auto it = m_blocks.upper_bound(position);
    if (it == m_blocks.begin()) return;
    --it;
    const std::uint64_t end = it->first + it->second.size;
    if (it->first < position && position < end) {
        m_blocks.emplace(position, Extent{end - position, it->second.status});
        it->second.size = position - it->first;
    }
}

void RescueMap::set(std::uint64_t position, std::uint64_t size, char status)
{
    if (position >= m_size) return;
    size = std::min(size, m_size - position);
    if (size == 0) return;
    splitAt(position);
    splitAt(position + size);
    auto first = m_blocks.lower_bound(position);
    const auto last = m_blocks.lower_bound(position + size);
    for (auto it = first; it != last; ++it) m_bytes[it->second.status] -= it->second.size;
    m_blocks.erase(first, last);
    auto it = m_blocks.emplace(position, Extent{size, status}).first;
    m_bytes[status] += size;
    if (it != m_blocks.begin()) {
        const auto before = std::prev(it);
        if (before->second.status == status) {
            before->second.size += it->second.size;
            m_blocks.erase(it);
            it = before;
        }
    }
    const auto after = std::next(it);
    if (after != m_blocks.end() && after->second.status == status) {
        it->second.size += after->second.size;
        m_blocks.erase(after);
    }
}

RescueMap::Block RescueMap::next(std::uint64_t position, const char* statuses) const
{
    auto it = m_blocks.upper_bound(position);
    if (it != m_blocks.begin() && std::prev(it)->first + std::prev(it)->second.size > position) --it;
    for (; it != m_blocks.end(); ++it) {
        if (std::strchr(statuses, it->second.status) == nullptr) continue;
        const std::uint64_t start = std::max(it->first, position);
        return {start, it->first + it->second.size - start, it->second.status};
    }
    return {};
}

std::uint64_t RescueMap::bytes(char status) const
{
    const auto it = m_bytes.find(status);
    return it == m_bytes.end() ? 0 : it->second;
}

QList<RescueMap::Block> RescueMap::blocks() const
{
    QList<Block> out;
    for (const auto& [position, extent] : m_blocks) out.append({position, extent.size, extent.status});
    return out;
}

namespace {

// A plain read into one buffer of the copier's own.
class PlainSource final : public ImageSource {
public:
    explicit PlainSource(DiskImager::Read read) : m_read(std::move(read)) {}
    long long read(std::size_t length, std::uint64_t offset, const char** data) override
    {
        if (m_buffer.size() < length) m_buffer.resize(length);
        *data = m_buffer.data();
        return m_read(m_buffer.data(), length, offset);
    }

private:
    DiskImager::Read m_read;
    std::vector<char> m_buffer;
};

} // namespace

DiskImager::DiskImager(Read read, int image, RescueMap map, QString mapPath, Settings settings)
    : DiskImager(*new PlainSource(std::move(read)), image, std::move(map), std::move(mapPath), settings)
{
    m_ownSource.reset(m_source);
}

DiskImager::DiskImager(ImageSource& source, int image, RescueMap map, QString mapPath, Settings settings)
    : m_source(&source), m_image(image), m_map(std::move(map)), m_mapPath(std::move(mapPath)), m_settings(settings)
{
    m_settings.sector = std::max<std::size_t>(m_settings.sector, 1);
    m_settings.largeRead = std::max(m_settings.largeRead, m_settings.sector);
}

DiskImager::Progress DiskImager::progressNow() const
{
    Progress p;
    p.total = m_map.size();
    p.rescued = m_map.bytes('+');
    p.bad = m_map.bytes('*') + m_map.bytes('/') + m_map.bytes('-');
    p.untried = m_map.bytes('?');
    p.position = m_map.currentPosition;
    p.pass = m_map.phase == '?' ? 1 : m_map.phase == '-' ? 3 : 2;
    return p;
}

bool DiskImager::saveMap()
{
    m_lastSave = seconds();
    if (m_mapPath.isEmpty()) return true;
    // The map must never call copied what is not yet on the image's disk.
    if (::fdatasync(m_image) != 0 && errno != EINVAL) {
        m_failure = localized("이미지 파일에 쓰지 못했습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QSaveFile file(m_mapPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(m_map.text()) < 0 || !file.commit()) {
        m_failure = localized("이미지 기록 파일에 쓰지 못했습니다: %1").arg(file.errorString());
        return false;
    }
    return true;
}

DiskImager::Step DiskImager::report(const ProgressHandler& progress)
{
    if (progress && !progress(progressNow())) return saveMap() ? Step::stop : Step::failed;
    if (seconds() - m_lastSave >= m_settings.mapSeconds && !saveMap()) return Step::failed;
    return Step::ok;
}

// One read of [position, position + length): what came back is written to
// the image and called copied; a failed read gives the whole range
// `failedStatus`. `good` is how many bytes were copied.
DiskImager::Step DiskImager::copyRange(std::uint64_t position, std::uint64_t length, char failedStatus, std::uint64_t* good)
{
    *good = 0;
    m_map.currentPosition = position;
    const char* data = nullptr;
    errno = 0;
    const long long n = m_source->read(static_cast<std::size_t>(length), position, &data);
    // A read called off tried nothing: the range keeps its status.
    if (n < 0 && errno == ECANCELED) return saveMap() ? Step::stop : Step::failed;
    if (n <= 0) {
        // An end before the disk's size (the disk went away or shrank) is
        // a failure like any other: those bytes were not read.
        m_map.set(position, length, failedStatus);
        return Step::ok;
    }
    const auto copied = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), length);
    // A whole large read of untried bytes: the untried bytes right after it
    // are what comes next, read while this one is written.
    if (copied == length && failedStatus == '*') {
        const RescueMap::Block ahead = m_map.next(position + length, "?");
        if (ahead.size > 0 && ahead.position == position + length) {
            const std::uint64_t large = m_settings.largeRead;
            m_source->expect(static_cast<std::size_t>(std::min(large - ahead.position % large, ahead.size)), ahead.position);
        }
    }
    if (!writeAll(m_image, data, static_cast<std::size_t>(copied), position)) {
        m_failure = localized("이미지 파일에 쓰지 못했습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return Step::failed;
    }
    m_map.set(position, copied, '+');
    *good = copied;
    return Step::ok;
}

Outcome<DiskImager::Result, QString> DiskImager::run(const ProgressHandler& progress)
{
    const std::uint64_t size = m_map.size();
    struct stat st {};
    if (::fstat(m_image, &st) != 0 || !S_ISREG(st.st_mode)) return localized("이미지는 일반 파일로만 만듭니다.");
    if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(m_image, static_cast<off_t>(size)) != 0)
        return localized("이미지 파일에 쓰지 못했습니다: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!saveMap()) return m_failure;

    const auto stopped = [&](Step step) -> Outcome<Result, QString> {
        if (step == Step::failed) {
            (void)saveMap();
            return m_failure;
        }
        return Result{progressNow(), true};
    };
    const std::uint64_t large = m_settings.largeRead;
    const std::uint64_t sector = m_settings.sector;
    std::uint64_t good = 0;

    // First pass: large reads over what was never tried. After a failure the
    // next stretch is left for later and the stretch doubles with each
    // failure in a row, so a dying area costs a few reads, not thousands,
    // while the good rest of the disk is copied first.
    m_map.phase = '?';
    m_map.pass = 1;
    std::uint64_t skip = m_settings.firstSkip;
    for (std::uint64_t pos = 0;;) {
        const RescueMap::Block block = m_map.next(pos, "?");
        if (block.size == 0) break;
        pos = block.position;
        const std::uint64_t length = std::min(large - pos % large, block.size);
        if (const Step s = copyRange(pos, length, '*', &good); s != Step::ok) return stopped(s);
        if (good > 0) {
            pos += good;
            skip = m_settings.firstSkip;
        } else {
            pos += length + skip / sector * sector;
            skip = std::min(skip * 2, m_settings.largestSkip);
        }
        if (const Step s = report(progress); s != Step::ok) return stopped(s);
    }

    // Second pass: what was skipped with large reads again, and every range
    // where a large read failed sector by sector, so only the bad sectors
    // themselves stay behind.
    m_map.phase = '/';
    m_map.pass = 2;
    for (std::uint64_t pos = 0;;) {
        const RescueMap::Block block = m_map.next(pos, "?*/");
        if (block.size == 0) break;
        pos = block.position;
        const bool untried = block.status == '?';
        const std::uint64_t unit = untried ? large : sector;
        const std::uint64_t length = std::min(unit - pos % unit, block.size);
        if (const Step s = copyRange(pos, length, untried ? '*' : '-', &good); s != Step::ok) return stopped(s);
        // A failed large read turned the range into '*': the next round
        // splits it without moving on.
        if (!untried || good > 0) pos += good > 0 ? good : length;
        if (const Step s = report(progress); s != Step::ok) return stopped(s);
    }

    // Retries: each bad sector a bounded number of times more.
    m_map.phase = '-';
    m_map.pass = 3;
    for (int attempt = 0; attempt < m_settings.retries; ++attempt) {
        for (std::uint64_t pos = 0;;) {
            const RescueMap::Block block = m_map.next(pos, "-");
            if (block.size == 0) break;
            pos = block.position;
            const std::uint64_t length = std::min(sector - pos % sector, block.size);
            if (const Step s = copyRange(pos, length, '-', &good); s != Step::ok) return stopped(s);
            pos += good > 0 ? good : length;
            if (const Step s = report(progress); s != Step::ok) return stopped(s);
        }
    }

    m_map.phase = '+';
    m_map.currentPosition = 0;
    if (!saveMap()) return m_failure;
    return Result{progressNow(), false};
}

// What one reading thread shares with the copier: two slots, the one whose
// bytes the copier is writing and the one being read. The thread keeps it
// alive after being left behind, so a read that returns late writes into its
// own buffer, never into one the copier uses.
struct TimedRead::Worker {
    // Direct reads want the buffer aligned to the device's block; a page
    // covers every block size in use.
    static constexpr std::size_t alignment = 4096;
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    enum class State { idle, queued, reading, done };
    struct Slot {
        State state = State::idle;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        std::uint64_t order = 0;
        std::unique_ptr<char, Free> buffer;
        std::size_t capacity = 0;
        long long result = -1;
        int error = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    Slot cells[2];
    std::uint64_t queued = 0;
    bool quit = false;

    // Under the mutex.
    void queue(Slot& slot, std::size_t length, std::uint64_t offset)
    {
        slot.state = State::queued;
        slot.offset = offset;
        slot.length = length;
        slot.order = ++queued;
        changed.notify_all();
    }
    bool reading() const
    {
        return std::any_of(std::begin(cells), std::end(cells), [](const Slot& s) { return s.state == State::reading; });
    }
};

TimedRead::TimedRead(DiskImager::Read read, int timeoutMs, int maxAbandoned)
    : m_read(std::move(read)), m_timeoutMs(timeoutMs), m_maxAbandoned(maxAbandoned)
{
    start();
}

TimedRead::~TimedRead()
{
    std::unique_lock lock(m_worker->mutex);
    m_worker->quit = true;
    m_worker->changed.notify_all();
    // A read started ahead may be stuck on a bad sector: it is waited for as
    // long as any read, then left behind.
    const bool stopped = m_worker->changed.wait_for(lock, std::chrono::milliseconds(m_timeoutMs), [&] { return !m_worker->reading(); });
    lock.unlock();
    if (stopped) m_thread.join();
    else m_thread.detach();
}

void TimedRead::start()
{
    m_worker = std::make_shared<Worker>();
    m_held = -1;
    // The thread holds its own copy of the read: it may outlive this object.
    m_thread = std::thread([worker = m_worker, read = m_read] {
        std::unique_lock lock(worker->mutex);
        for (;;) {
            Worker::Slot* next = nullptr;
            worker->changed.wait(lock, [&] {
                for (Worker::Slot& s : worker->cells)
                    if (s.state == Worker::State::queued && (next == nullptr || s.order < next->order)) next = &s;
                return next != nullptr || worker->quit;
            });
            if (worker->quit) return;
            next->state = Worker::State::reading;
            lock.unlock();
            // Only this thread touches a slot's buffer while it is being read.
            if (next->capacity < next->length) {
                const std::size_t capacity = (next->length + Worker::alignment - 1) / Worker::alignment * Worker::alignment;
                next->buffer.reset(static_cast<char*>(std::aligned_alloc(Worker::alignment, capacity)));
                next->capacity = next->buffer ? capacity : 0;
            }
            errno = ENOMEM;
            const long long n = next->buffer ? read(next->buffer.get(), next->length, next->offset) : -1;
            const int error = errno;
            lock.lock();
            next->result = n;
            next->error = error;
            next->state = Worker::State::done;
            worker->changed.notify_all();
        }
    });
}

void TimedRead::abandon()
{
    {
        const std::lock_guard lock(m_worker->mutex);
        m_worker->quit = true;
    }
    m_worker->changed.notify_all();
    m_thread.detach();
    ++m_abandoned;
    start();
}

void TimedRead::expect(std::size_t length, std::uint64_t offset)
{
    if (m_cancelled || gaveUp()) return;
    const std::lock_guard lock(m_worker->mutex);
    for (int i = 0; i < 2; ++i) {
        const Worker::Slot& s = m_worker->cells[i];
        if (s.state != Worker::State::idle && s.offset == offset && s.length == length) return;
    }
    for (int i = 0; i < 2; ++i) {
        Worker::Slot& s = m_worker->cells[i];
        if (i != m_held && s.state == Worker::State::idle) return m_worker->queue(s, length, offset);
    }
}

long long TimedRead::read(std::size_t length, std::uint64_t offset, const char** data)
{
    if (m_cancelled) return errno = ECANCELED, -1;
    if (gaveUp()) return errno = ETIMEDOUT, -1;
    std::unique_lock lock(m_worker->mutex);
    Worker::Slot* cells = m_worker->cells;
    if (m_held >= 0) cells[m_held].state = Worker::State::idle;
    m_held = -1;
    int mine = -1;
    for (int i = 0; i < 2; ++i)
        if (cells[i].state != Worker::State::idle && cells[i].offset == offset && cells[i].length == length) mine = i;
    // A read started ahead that turned out not to be wanted.
    for (int i = 0; i < 2; ++i)
        if (i != mine && cells[i].state == Worker::State::done) cells[i].state = Worker::State::idle;
    if (mine < 0) {
        // At most one slot is still busy with an unwanted read; this one
        // queues behind it.
        mine = cells[0].state == Worker::State::idle ? 0 : 1;
        m_worker->queue(cells[mine], length, offset);
    }
    // Waited for in short slices, so a cancel is seen at once.
    constexpr auto slice = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (cells[mine].state != Worker::State::done) {
        if (m_cancelled) return errno = ECANCELED, -1;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            lock.unlock();
            abandon();
            return errno = ETIMEDOUT, -1;
        }
        m_worker->changed.wait_until(lock, std::min(deadline, now + slice));
    }
    m_held = mine;
    *data = cells[mine].buffer.get();
    errno = cells[mine].error;
    return cells[mine].result;
}

long long TimedRead::operator()(char* buffer, std::size_t length, std::uint64_t offset)
{
    const char* data = nullptr;
    const long long n = read(length, offset, &data);
    const int error = errno;
    if (n > 0) std::memcpy(buffer, data, static_cast<std::size_t>(std::min<long long>(n, static_cast<long long>(length))));
    errno = error;
    return n;
}

void TimedRead::cancel() { m_cancelled = true; }

} // namespace quorvik
