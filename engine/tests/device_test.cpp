/*
 * Checks the block-reading layer against real files, a loop device and in-memory bytes, along with
 * its error texts and its buffer and byte-reader helpers. The source tests open or build a source,
 * then read by sector number or byte offset and compare the result with the bytes written
 * beforehand. Failures come back as values, so ASSERT guards stand before a result or error is
 * dereferenced. Offsets near the top of the integer range recur, because a bounds check that
 * simply adds offset and length would wrap there.
 */
#include "device.h"
#include "support.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

using test::TempDir;

// The three forms render differently: a system code gives its message plus the number, a bare kind
// gives fixed wording, and invalid_data() shows only the caller's message.
TEST(EngineError, TextsByForm)
{
    EXPECT_EQ(EngineError::os(9).text(), "Bad file descriptor (os error 9)");
    EXPECT_EQ(EngineError::os(2).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(EngineError::kind(ErrorKind::unexpected_end).text(), "unexpected end of file");
    EXPECT_EQ(EngineError::kind(ErrorKind::invalid_data).text(), "invalid data");
    EXPECT_EQ(EngineError::kind(ErrorKind::interrupted).text(), "operation interrupted");
    EXPECT_EQ(EngineError::kind(ErrorKind::unsupported).text(), "unsupported");
    EXPECT_EQ(invalid_data("FAT32 boot sector has impossible geometry").text(), "FAT32 boot sector has impossible geometry");
}

TEST(FileSource, ImageFileSizesAndBounds)
{
    TempDir dir;
    test::write_file(dir.file("small.img"), test::random_bytes(1000, 1));
    auto source = FileSource::open(dir.file("small.img"));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->size(), 1000u);
    EXPECT_EQ(source->block(), 1u);

    // Sector 1 spans bytes 512 to 1023, but the image ends at 1000, so a partial sector is an
    // error, not a short read.
    const auto second = source->read_sector(1);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "unexpected end of file");

    std::vector<std::uint8_t> buffer(512);
    // 488 + 512 = 1000, so this read ends exactly at the end. An empty read is accepted at offset
    // 1000 but not beyond it.
    EXPECT_TRUE(source->read_at(488, buffer).has_value());
    EXPECT_TRUE(source->read_at(1000, std::span<std::uint8_t>{}).has_value());
    EXPECT_FALSE(source->read_at(1001, std::span<std::uint8_t>{}).has_value());
    // Added in 64 bits, this offset plus 512 wraps to 501, which would look in range.
    const auto overflow = source->read_at(UINT64_MAX - 10, buffer);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().text(), "unexpected end of file");
}

TEST(FileSource, OpenFailuresCarryTheSystemText)
{
    const auto missing = FileSource::open("/nonexistent/quorvik.img");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // Relies on descriptor 987 not being open in the test process.
    const auto closed = FileSource::from_borrowed_fd(987);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text(), "Bad file descriptor (os error 9)");
}

TEST(FileSource, BorrowedDescriptorStaysTheCallers)
{
    TempDir dir;
    test::write_file(dir.file("a.img"), test::random_bytes(4096, 2));
    const int fd = ::open(dir.file("a.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        auto source = FileSource::from_borrowed_fd(fd);
        ASSERT_TRUE(source.has_value());
        // A different number shows that the source holds its own descriptor. Close-on-exec is a
        // per-descriptor flag that a plain dup() does not carry over, hence the separate check.
        EXPECT_NE(source->descriptor(), fd);
        EXPECT_TRUE(::fcntl(source->descriptor(), F_GETFD) & FD_CLOEXEC);
    }
    // The inner scope has destroyed the source by now, so this sees whether its cleanup touched
    // the caller's descriptor.
    EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true) << "the caller's descriptor was closed";
    ::close(fd);
}

TEST(MemSource, Bounds)
{
    MemSource source{std::vector<std::uint8_t>(1024, 7)};
    EXPECT_TRUE(source.read_sector(1).has_value());
    EXPECT_FALSE(source.read_sector(2).has_value());
    // 1024 bytes hold sectors 0 and 1 only. For UINT64_MAX, multiplying by 512 overflows, so the
    // sector number itself must be bounded.
    EXPECT_FALSE(source.read_sector(UINT64_MAX).has_value());
    std::vector<std::uint8_t> buffer(16);
    EXPECT_FALSE(source.read_at(UINT64_MAX - 4, buffer).has_value());
}

// Raw devices take only whole blocks: unaligned reads are widened.
TEST(FileSource, LoopDeviceWithLargeBlocksServesUnalignedReads)
{
    TempDir dir;
    const auto bytes = test::random_bytes(1 << 20, 3);
    test::write_file(dir.file("disk.img"), bytes);
    test::LoopDevice loop{dir.file("disk.img"), 4096};
    ASSERT_TRUE(loop.attached()) << loop.path();

    auto source = FileSource::open(loop.path());
    ASSERT_TRUE(source.has_value()) << source.error().text();
    EXPECT_EQ(source->block(), 4096u);
    EXPECT_EQ(source->size(), bytes.size());

    const auto sector = source->read_sector(1);
    ASSERT_TRUE(sector.has_value()) << sector.error().text();
    EXPECT_TRUE(std::equal(sector->begin(), sector->end(), bytes.begin() + 512));

    // Bytes 4095 to 14094 are misaligned at both ends and touch four 4096-byte blocks, so the
    // widened read covers 0 to 16383 and only the requested part may reach the caller.
    std::vector<std::uint8_t> odd(10000);
    ASSERT_TRUE(source->read_at(4095, odd).has_value());
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), bytes.begin() + 4095));
    EXPECT_FALSE(source->read_at(bytes.size() - 100, odd).has_value());
}

// Large buffers live in a mapping of their own; small ones and odd sizes
// must behave the same: zeros at first, every byte writable, and first()
// never longer than the buffer.
TEST(BulkBuffer, ZeroedWritableAndBounded)
{
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{2} << 20, (std::size_t{4} << 20) + 1}) {
        SCOPED_TRACE(size);
        BulkBuffer buffer(size);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.span().size(), size);
        const auto bytes = buffer.span();
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
        if (size > 0) {
            // The order matters for size 1, where back and front are the same byte: writing the
            // front last leaves the 1 expected below.
            bytes.back() = 2;
            bytes.front() = 1;
            EXPECT_EQ(buffer.first(size + 100).size(), size);
            EXPECT_EQ(buffer.first(1)[0], 1);
        }
    }
}

TEST(LeReader, StickyFailurePastTheEnd)
{
    const std::uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56};
    LeReader r{bytes};
    EXPECT_EQ(r.u16(0), 0x1234);
    EXPECT_EQ(r.u32(0), 0x56781234u);
    EXPECT_EQ(r.be16(0), 0x3412);
    EXPECT_TRUE(r.ok());
    // Four bytes from offset 1 would need a fifth byte, so the reader returns 0 and clears ok().
    // Later valid reads still return data, which lets a caller check ok() once after a series of
    // reads.
    EXPECT_EQ(r.u32(1), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(0), 0x34);
    EXPECT_FALSE(r.ok()) << "failure is sticky";
    LeReader far{bytes};
    EXPECT_EQ(far.u64(SIZE_MAX - 2), 0u);
    EXPECT_FALSE(far.ok());
}

}  // namespace
}  // namespace qv
