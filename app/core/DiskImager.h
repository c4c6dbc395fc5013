// Copying a failing disk to an image file: every good byte read once, the
// bad ones left as zeros and written down, and a map of what is where so an
// interrupted copy goes on where it stopped.
//
// The map is the plain-text rescue map that disk rescue copiers share:
//
//   # any number of comment lines
//   0x00A00000     ?               1          current position, phase, pass
//   #      pos        size  status
//   0x00000000  0x00A00000  +
//   0x00A00000  0x00010000  -
//   0x00A10000  0x1F5F0000  ?
//
// Blocks are contiguous from 0. A block's status is one of
//   ?  not tried yet        *  a large read failed, not split into sectors yet
//   /  not read sector by sector yet (what other copiers leave; taken like *)
//   -  a sector that failed every read so far    +  copied
// The phase on the position line uses the same letters: ? first pass,
// / sector pass, - retries, + done.
#pragma once

#include "Outcome.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace quorvik {

class RescueMap {
public:
    struct Block {
        std::uint64_t position = 0;
        std::uint64_t size = 0;
        char status = '?';
        bool operator==(const Block&) const = default;
    };

    // One block of `size` bytes, none tried.
    explicit RescueMap(std::uint64_t size);

    // The map of a disk of `size` bytes from a map's text. A map shorter than
    // the disk leaves the rest untried; one reaching past it, with a gap, an
    // overlap or an unknown status is refused.
    static Outcome<RescueMap, QString> parse(const QByteArray& text, std::uint64_t size);
    QByteArray text() const;

    // Gives [position, position + size) the status, merging equal neighbours.
    void set(std::uint64_t position, std::uint64_t size, char status);

    // The first block at or after `position` (the one holding it, clipped)
    // whose status is one of `statuses`; size 0 when none.
    Block next(std::uint64_t position, const char* statuses) const;

    std::uint64_t bytes(char status) const;
    std::uint64_t size() const { return m_size; }
    QList<Block> blocks() const;

    std::uint64_t currentPosition = 0;
    char phase = '?';
    int pass = 1;

private:
    struct Extent {
        std::uint64_t size;
        char status;
    };
    void splitAt(std::uint64_t position);
    std::map<std::uint64_t, Extent> m_blocks;  // by position
    std::map<char, std::uint64_t> m_bytes;     // per status
    std::uint64_t m_size;
};

// What the copier reads through: reads like pread into a buffer of the
// source's own, so a source that reads on another thread hands over its
// buffer instead of copying it.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    // The bytes read (`*data` then points at them, valid until the next
    // read), 0 at the end, -1 on a failure with errno set; ECANCELED when the
    // read was called off, which says nothing about the disk.
    virtual long long read(std::size_t length, std::uint64_t offset, const char** data) = 0;
    // The read most likely to come next; a source may start it early.
    virtual void expect(std::size_t, std::uint64_t) {}
};

class DiskImager {
public:
    // Reads like pread: the bytes read, 0 at the end, -1 on a failure.
    using Read = std::function<long long(char* buffer, std::size_t length, std::uint64_t offset)>;

    struct Settings {
        std::size_t largeRead = 1 << 20;          // first pass reads
        std::size_t sector = 512;                 // the smallest read that can fail alone
        std::uint64_t firstSkip = 64 << 10;       // after the first failure in a row
        std::uint64_t largestSkip = 256ULL << 20; // skips double up to this
        int retries = 2;                          // rereads of each bad sector
        int mapSeconds = 30;                      // between saves of the map
    };

    struct Progress {
        std::uint64_t total = 0;
        std::uint64_t rescued = 0;   // copied, in this run and before
        std::uint64_t bad = 0;       // failed at least once, not copied yet
        std::uint64_t untried = 0;
        std::uint64_t position = 0;
        int pass = 1;                // 1 large reads, 2 sector reads, 3 retries
    };
    // False stops the copy (the map is saved first).
    using ProgressHandler = std::function<bool(const Progress&)>;

    struct Result {
        Progress last;
        bool stopped = false;
    };

    // `image` is a descriptor open for writing; the map is saved to
    // `mapPath` unless it is empty. The image is grown to the disk's size so
    // that whatever is never read reads back as zeros. The source must
    // outlive the imager.
    DiskImager(Read read, int image, RescueMap map, QString mapPath, Settings settings);
    DiskImager(ImageSource& source, int image, RescueMap map, QString mapPath, Settings settings);

    Outcome<Result, QString> run(const ProgressHandler& progress);

    const RescueMap& map() const { return m_map; }

private:
    enum class Step { ok, stop, failed };
    Step copyRange(std::uint64_t position, std::uint64_t length, char failedStatus, std::uint64_t* good);
    Step report(const ProgressHandler& progress);
    bool saveMap();
    Progress progressNow() const;

    std::unique_ptr<ImageSource> m_ownSource;
    ImageSource* m_source;
    int m_image;
    RescueMap m_map;
    QString m_mapPath;
    Settings m_settings;
    QString m_failure;
    long long m_lastSave = 0;
};

// A read that gives up: reads run on a thread of their own, and one that
// has not returned in time is left behind on that thread (a dying disk may
// keep a read in the kernel for minutes) while the copy goes on with a fresh
// thread and calls the range unreadable. After `maxAbandoned` reads left
// behind the disk is taken as gone: every read fails at once.
//
// The thread reads into buffers of its own, aligned for direct I/O, and
// hands them over without a copy; an expected read is started while the
// copier writes the previous one, so reading and writing overlap.
class TimedRead final : public ImageSource {
public:
    TimedRead(DiskImager::Read read, int timeoutMs, int maxAbandoned);
    ~TimedRead() override;
    TimedRead(const TimedRead&) = delete;
    TimedRead& operator=(const TimedRead&) = delete;

    // Fails with ETIMEDOUT when the read did not return in time.
    long long read(std::size_t length, std::uint64_t offset, const char** data) override;
    void expect(std::size_t length, std::uint64_t offset) override;
    // The copying form of read.
    long long operator()(char* buffer, std::size_t length, std::uint64_t offset);

    // From any thread: the read being waited for, and every later one, fails
    // with ECANCELED within a tenth of a second.
    void cancel();
    bool gaveUp() const { return m_abandoned >= m_maxAbandoned; }

private:
    struct Worker;
    void start();
    void abandon();
    DiskImager::Read m_read;
    int m_timeoutMs;
    int m_maxAbandoned;
    int m_abandoned = 0;
    int m_held = -1;  // the slot whose bytes the caller holds
    std::atomic<bool> m_cancelled = false;
    std::shared_ptr<Worker> m_worker;
    std::thread m_thread;
};

} // namespace quorvik
