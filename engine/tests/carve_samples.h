// Real files of every carved kind, made once per test run by the real tools
// (ImageMagick, exiftool, ffmpeg, zip, 7z, gzip, tar, python's sqlite3) or taken from the shared test data,
// with the extension and length a measurement must give.
#pragma once

#include "carve.h"
#include "carve_builders.h"
#include "support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// One expected measurement: kind picks the rule that is run over bytes, and extension and length
// are the answer it must give. The struct owns its bytes, so the fuzz test can keep pointers into
// them for as long as the vector behind samples() lives.
struct Sample {
    std::string name;
    CarveKind kind;
    // What the measurement must name, judged by content and not by the file's own name:
    // encryptAES.xlsx is expected as "ole", and the clip.vob made below as "mpg".
    std::string extension;
    Bytes8 bytes;
    std::uint64_t length;  // the measured length: the whole file unless it carries trailing bytes
};

namespace samples_detail {

// Entry paths such as META-INF/manifest.xml name folders that do not exist yet in a fresh tree, so
// the parents are created before the file is written.
inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    write_file(path.string(), text_bytes(text));
}

// A ZIP made by the zip tool from a folder of small files; a "mimetype"
// file is stored first and uncompressed, as ODF, EPUB and HWPX require.
inline Bytes8 zip_tree(const TempDir& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
{
    // The tree lies in its own folder beside the archive, "a.docx.d" for "a.docx", so zip does not
    // find its own output while it walks the tree. The samples share one temporary folder, so the
    // names must stay distinct.
    const std::filesystem::path root = dir.path() / (name + ".d");
    bool mimetype = false;
    for (const auto& [path, text] : files) {
        write_text(root / path, text);
        // The flag is set by an exact match, so a mimetype file in a subfolder does not count.
        mimetype = mimetype || path == "mimetype";
    }
    const std::string archive = dir.file(name);
    // Changing into the tree first makes the entry names relative to it: word/document.xml,
    // without the temporary path in front. The rules recognise documents by such names.
    std::string command = "cd '" + root.string() + "' && ";
    // Two zip runs fix the entry order. The first creates the archive with mimetype alone, stored
    // by -0 and without extra fields by -X; the second adds the rest to the existing archive and
    // leaves mimetype out with -x. A single recursive run would choose the order and compression
    // itself.
    if (mimetype)
        command += "zip -q -X -0 '" + archive + "' mimetype && zip -q -X -r '" + archive + "' . -x mimetype";
    else
        command += "zip -q -X -r '" + archive + "' .";
    run(command);
    return read_file(archive);
}

// Runs the command inside the temporary folder and reads back the file it left there. The output
// name is passed twice, once as name and once at the end of the command, and the two must agree.
// The output stays in the folder, and later steps use some of these files again.
inline Bytes8 tool_file(const TempDir& dir, const std::string& name, const std::string& command)
{
    run("cd '" + dir.path().string() + "' && " + command);
    return read_file(dir.file(name));
}

// Builds the whole list in one folder, in an order that later steps rely on: movie.mov is read
// again for the "wide" sample, and tone.wav, tone.mp3 and image.bmp go into the 7z and tar
// archives. Move a command only together with the ones that use its output.
inline std::vector<Sample> make_samples()
{
    // Static, so the folder object lives until the program ends. The samples hold copies of the
    // bytes and do not depend on it.
    static TempDir dir;
    std::vector<Sample> out;
    const auto add = [&](std::string name, CarveKind kind, std::string extension, Bytes8 bytes) {
        // Taken before bytes is moved from: a braced list is evaluated left to right, so calling
        // size() there, after the move, would read an emptied vector. Samples added this way must
        // measure to their full size.
        const std::uint64_t length = bytes.size();
        out.push_back({std::move(name), kind, std::move(extension), std::move(bytes), length});
    };

    // The inputs first, then every edit in one exiftool process (each start
    // of it costs a second).
    const std::string testdata = QV_TESTDATA;
    // ExifTool edits in place, so it gets a copy and the shared test data stays as it is. Without
    // an overwrite option copy_file throws when the target exists.
    std::filesystem::copy_file(testdata + "/exiftool-test-images/PDF2.pdf", dir.file("revised.pdf"));
    // The && chain stops at the first failing tool. Fixed seeds repeat the same plasma pictures in
    // each run. The three tagged TIFFs are copied before exiftool runs, which leaves image.tif
    // untagged for the plain TIFF sample. -execute separates the edits, and the options after
    // -common_args apply to each of them; -overwrite_original keeps the file names without backup
    // copies.
    run("cd '" + dir.path().string() + "' && convert -size 160x120 -seed 3 plasma:fractal -quality 85 baseline.jpg"
        " && convert -size 160x120 -seed 4 plasma:fractal -interlace JPEG progressive.jpg"
        " && convert -size 40x30 -seed 5 plasma:fractal thumb.jpg"
        " && convert -size 64x48 gradient:red-blue image.png && convert -size 40x30 gradient: image.gif"
        " && convert -size 32x32 gradient: -depth 8 image.tif"
        " && cp image.tif nikon.tif && cp image.tif sony.tif && cp image.tif negative.tif"
        // An EXIF thumbnail puts a whole JPEG inside the APP1 segment.
        " && exiftool '-ThumbnailImage<=thumb.jpg' baseline.jpg progressive.jpg"
        " -execute -Make='NIKON CORPORATION' nikon.tif -execute -Make=SONY sony.tif"
        " -execute -DNGVersion=1.4.0.0 negative.tif"
        // ExifTool appends its edit as an incremental update, opened by a comment.
        " -execute -Title=Revised revised.pdf -common_args -q -overwrite_original");
    add("baseline JPEG with thumbnail", CarveKind::Jpeg, "jpg", read_file(dir.file("baseline.jpg")));
    add("progressive JPEG with thumbnail", CarveKind::Jpeg, "jpg", read_file(dir.file("progressive.jpg")));
    add("PNG", CarveKind::Png, "png", read_file(dir.file("image.png")));
    add("GIF89a", CarveKind::Gif, "gif", read_file(dir.file("image.gif")));
    add("PDF with an incremental update by exiftool", CarveKind::Pdf, "pdf", read_file(dir.file("revised.pdf")));

    // 0.4 seconds at 10 frames a second make four 64x48 frames plus a short tone. The string ends
    // in a space so that the callers can append further options and the output name.
    const std::string video =
        "ffmpeg -v error -y -f lavfi -i testsrc=duration=0.4:size=64x48:rate=10 -f lavfi -i sine=duration=0.4"
        " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest ";
    add("MP4", CarveKind::IsoMedia, "mp4", tool_file(dir, "movie.mp4", video + "movie.mp4"));
    add("MOV", CarveKind::IsoMedia, "mov", tool_file(dir, "movie.mov", video + "movie.mov"));
    add("3GP", CarveKind::IsoMedia, "3gp", tool_file(dir, "movie.3gp", video + "-ar 8000 -ac 1 movie.3gp"));
    add("M4A", CarveKind::IsoMedia, "m4a",
        tool_file(dir, "sound.m4a", "ffmpeg -v error -y -f lavfi -i sine=duration=0.4 -c:a aac sound.m4a"));

    // The part texts are mere placeholders. The Office samples are told apart by entry names: the
    // content types part together with a part under word/, xl/ or ppt/.
    const std::string types = "<?xml version=\"1.0\"?><Types/>";
    add("DOCX", CarveKind::Zip, "docx",
        zip_tree(dir, "a.docx",
                 {{"[Content_Types].xml", types}, {"_rels/.rels", "<r/>"}, {"word/document.xml", "<w:document/>"}}));
    add("XLSX", CarveKind::Zip, "xlsx",
        zip_tree(dir, "a.xlsx", {{"[Content_Types].xml", types}, {"xl/workbook.xml", "<workbook/>"}}));
    add("PPTX", CarveKind::Zip, "pptx",
        zip_tree(dir, "a.pptx", {{"[Content_Types].xml", types}, {"ppt/presentation.xml", "<p/>"}}));
    add("ODT", CarveKind::Zip, "odt",
        zip_tree(dir, "a.odt",
                 {{"mimetype", "application/vnd.oasis.opendocument.text"},
                  {"content.xml", "<office/>"},
                  {"META-INF/manifest.xml", "<m/>"}}));
    add("ODS", CarveKind::Zip, "ods",
        zip_tree(dir, "a.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<office/>"}}));
    // The Java manifest is there on purpose. Alone it makes an archive a JAR, as in the sample
    // below, so this one checks that the stored mimetype is given precedence.
    add("EPUB", CarveKind::Zip, "epub",
        zip_tree(dir, "a.epub",
                 {{"mimetype", "application/epub+zip"},
                  {"META-INF/container.xml", "<container/>"},
                  {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}));
    add("HWPX", CarveKind::Zip, "hwpx",
        zip_tree(dir, "a.hwpx", {{"mimetype", "application/hwp+zip"}, {"Contents/section0.xml", "<hs/>"}}));
    add("JAR", CarveKind::Zip, "jar",
        zip_tree(dir, "a.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"a/B.class", std::string(300, 'c')}}));
    // A part under word/ without [Content_Types].xml must not turn the archive into a DOCX.
    add("plain ZIP", CarveKind::Zip, "zip",
        zip_tree(dir, "a.zip", {{"notes.txt", std::string(2000, 'n')}, {"word/stray.xml", "<x/>"}}));

    // The names become directory entries, and these decide the extension; the six data sectors
    // give the file some body to measure.
    const auto ole = [](std::vector<std::string> names) {
        OleFile f;
        f.names = std::move(names);
        f.data_sectors = 6;
        return f.build();
    };
    // The escape \x05 ends before the S because S is not a hex digit. A name going on with a digit
    // or a letter from A to F would be swallowed by the escape.
    add("compound DOC", CarveKind::Ole, "doc", ole({"WordDocument", "1Table", "\x05SummaryInformation"}));
    add("compound XLS", CarveKind::Ole, "xls", ole({"Workbook"}));
    add("compound PPT", CarveKind::Ole, "ppt", ole({"Current User", "PowerPoint Document"}));
    add("compound HWP", CarveKind::Ole, "hwp", ole({"FileHeader", "DocInfo", "BodyText", "Section0"}));

    const Bytes8 tif = read_file(dir.file("image.tif"));
    add("TIFF", CarveKind::Tiff, "tif", tif);
    add("TIFF tagged NIKON", CarveKind::Tiff, "nef", read_file(dir.file("nikon.tif")));
    add("TIFF tagged SONY", CarveKind::Tiff, "arw", read_file(dir.file("sony.tif")));
    add("TIFF tagged with a DNG version", CarveKind::Tiff, "dng", read_file(dir.file("negative.tif")));
    // ImageMagick puts strip data at 8, where Canon raw files carry "CR".
    Bytes8 canon = tif;
    // The guard keeps both indexes in range. The two bytes replace pixel data, so the directory
    // and the length stay as they were and only the expected extension changes, to "cr2".
    if (canon.size() > 10) {
        canon[8] = 'C';
        canon[9] = 'R';
    }
    add("TIFF with CR at 8", CarveKind::Tiff, "cr2", canon);

    // Audio, older video, bitmaps, archives and databases.
    const std::string tone = "ffmpeg -v error -y -f lavfi -i sine=duration=0.5 ";
    // MPEG-1 and MPEG-2 video accept a fixed set of frame rates, with 25 among them and 10 not, so
    // this clip does not share the rate of the MP4 samples. It has 0.4 * 25 = 10 frames.
    const std::string clip =
        "ffmpeg -v error -y -f lavfi -i testsrc=duration=0.4:size=64x48:rate=25 -f lavfi -i sine=duration=0.4 -shortest ";
    add("MP3 with ID3v2", CarveKind::Mp3, "mp3", tool_file(dir, "tone.mp3", tone + "tone.mp3"));
    // Version 0 leaves out the ID3v2 tag, so the file opens directly with an audio frame. The
    // ID3v1 tag is the 128 bytes at the end and belongs to the measured length.
    add("MP3 with ID3v1 only", CarveKind::Mp3, "mp3",
        tool_file(dir, "v1.mp3", tone + "-id3v2_version 0 -write_id3v1 1 -metadata title=Memo v1.mp3"));
    // 22050 Hz is a sample rate of MPEG-2 audio, which makes the encoder write the other kind of
    // layer III frame header.
    add("MPEG-2 layer III", CarveKind::Mp3, "mp3", tool_file(dir, "low.mp3", tone + "-ar 22050 -id3v2_version 0 low.mp3"));
    add("WAV", CarveKind::Riff, "wav", tool_file(dir, "tone.wav", tone + "tone.wav"));
    add("FLAC", CarveKind::Flac, "flac", tool_file(dir, "tone.flac", tone + "tone.flac"));
    add("Ogg Vorbis", CarveKind::Ogg, "ogg", tool_file(dir, "tone.ogg", tone + "-c:a libvorbis tone.ogg"));
    add("Ogg Opus", CarveKind::Ogg, "opus", tool_file(dir, "tone.opus", tone + "tone.opus"));
    add("Ogg Theora and Vorbis", CarveKind::Ogg, "ogv",
        tool_file(dir, "clip.ogv", clip + "-c:v libtheora -c:a libvorbis clip.ogv"));
    add("AVI", CarveKind::Riff, "avi", tool_file(dir, "clip.avi", clip + "-c:v mpeg4 -c:a mp3 clip.avi"));
    add("Matroska", CarveKind::Matroska, "mkv", tool_file(dir, "clip.mkv", clip + "-c:v libx264 clip.mkv"));
    add("WebM", CarveKind::Matroska, "webm", tool_file(dir, "clip.webm", clip + "-c:v libvpx -c:a libopus clip.webm"));
    add("MPEG-TS, 188-byte packets", CarveKind::MpegTs, "m2t",
        tool_file(dir, "clip.m2t", clip + "-c:v libx264 -c:a ac3 -f mpegts clip.m2t"));
    // This mode puts a 4-byte timestamp before each 188-byte packet, 192 bytes in all, and the
    // expected extension changes from m2t to mts.
    add("MPEG-TS, 192-byte packets", CarveKind::MpegTs, "mts",
        tool_file(dir, "clip.mts", clip + "-c:v libx264 -c:a ac3 -f mpegts -mpegts_m2ts_mode 1 clip.mts"));
    add("MPEG-1 program stream", CarveKind::MpegPs, "mpg",
        tool_file(dir, "clip.mpg", clip + "-c:v mpeg1video -c:a mp2 clip.mpg"));
    add("MPEG-2 program stream", CarveKind::MpegPs, "mpg",
        tool_file(dir, "clip.vob", clip + "-c:v mpeg2video -c:a mp2 -f vob clip.vob"));
    // ffmpeg opens a QuickTime movie with "ftyp", "wide": without the first
    // box it is laid out as older cameras wrote theirs.
    const Bytes8 mov = read_file(dir.file("movie.mov"));
    // The first four bytes are the size of the ftyp box, big-endian: 00 00 00 14 gives 20, and the
    // sample then starts at byte 20. The top byte is widened before the shift, since a value of
    // 0x80 or more would not fit an int.
    const std::size_t ftyp = (std::size_t{mov[0]} << 24) | (mov[1] << 16) | (mov[2] << 8) | mov[3];
    add("MOV opening with wide", CarveKind::QuickTime, "mov", Bytes8(mov.begin() + static_cast<std::ptrdiff_t>(ftyp), mov.end()));
    // The two 7z archives differ in their header: -mhc=off stores it uncompressed. The 200 rows of
    // more than 100 bytes do not fit one database page, so the SQLite file has several.
    run("cd '" + dir.path().string() + "' && convert -size 40x30 gradient:red-blue image.bmp && convert -size 33x20 gradient: -type palette BMP3:palette.bmp"
        " && convert -size 40x30 gradient: image.webp && convert -size 40x30 gradient: -define webp:lossless=true lossless.webp"
        " && 7z a -bd -bso0 archive.7z tone.wav image.bmp && 7z a -bd -bso0 -mhc=off plain.7z tone.mp3"
        " && python3 -c \"import sqlite3; c = sqlite3.connect('data.sqlite'); c.execute('create table t(a, b)');"
        " c.executemany('insert into t values(?, ?)', [(i, 'x' * 100) for i in range(200)]); c.commit()\"");
    add("BMP", CarveKind::Bmp, "bmp", read_file(dir.file("image.bmp")));
    add("BMP with a palette", CarveKind::Bmp, "bmp", read_file(dir.file("palette.bmp")));
    add("WebP", CarveKind::Riff, "webp", read_file(dir.file("image.webp")));
    add("WebP lossless", CarveKind::Riff, "webp", read_file(dir.file("lossless.webp")));
    add("7z", CarveKind::SevenZip, "7z", read_file(dir.file("archive.7z")));
    add("7z with a plain header", CarveKind::SevenZip, "7z", read_file(dir.file("plain.7z")));
    add("SQLite", CarveKind::Sqlite, "sqlite", read_file(dir.file("data.sqlite")));
    // A stored block holds at most 65535 bytes, so 70000 incompressible ones need at least two.
    // They come from /dev/urandom, so this sample differs from run to run, even where the tests
    // seed their own generators. -k keeps the inputs.
    run("cd '" + dir.path().string() + "' && seq 1 20000 > numbers.txt && gzip -k -9 numbers.txt"
        " && head -c 70000 /dev/urandom > noise.bin && gzip -k noise.bin && tar czf sounds.tgz tone.wav tone.mp3");
    add("gzip, dynamic codes", CarveKind::Gzip, "gz", read_file(dir.file("numbers.txt.gz")));
    add("gzip, stored blocks", CarveKind::Gzip, "gz", read_file(dir.file("noise.bin.gz")));
    add("tar.gz", CarveKind::Gzip, "gz", read_file(dir.file("sounds.tgz")));

    // Raws whose image data was cut down to a dummy text by the test data's
    // maker, with the fields that locate it set to what is left, as a camera
    // would have written them for data of that size.
    Bytes8 rw2 = read_file(testdata + "/exiftool-test-images/Panasonic.rw2");
    // The strip then ends at 12322 + 22 = 12344, which must be the size of the whole file for the
    // expected length to hold.
    put_le(rw2, 406, 12322, 4);  // strip offset: where the raw data starts
    put_le(rw2, 442, 22, 4);  // strip byte count: the 22 bytes left of it
    add("RW2 with its strip where the raw data is", CarveKind::Tiff, "rw2", rw2);
    Bytes8 mrw = read_file(testdata + "/exiftool-test-images/Minolta.mrw");
    // The field is big-endian but put_le writes the low byte first, so the constant is given
    // reversed: 0x04000200 lands as 00 02 00 04, the numbers 2 and 4. That gives 2 * 4 * 2 = 16
    // bytes of samples.
    put_le(mrw, 24, 0x04000200, 4);  // a 2 x 4 sensor: 16 bytes of 16-bit samples, big-endian
    add("MRW with a sensor the size of its data", CarveKind::Mrw, "mrw", mrw);

    // Real files kept in the shared test data, with their structural lengths.
    struct Kept {
        // Relative to the test data folder; it also serves as the sample's name in failure
        // messages.
        const char* path;
        CarveKind kind;
        const char* extension;
        std::uint64_t length;
    };
    // The lengths are literals and not file sizes, because some files carry bytes after their end:
    // moon_impact.gif must measure 171308 although 47 more bytes follow. Replacing a test file
    // means measuring its row again.
    const Kept kept[] = {
        {"exif-samples-ianare/jpg/exif-org/nikon-e950.jpg", CarveKind::Jpeg, "jpg", 164151},
        {"exif-samples-ianare/jpg/exif-org/olympus-d320l.jpg", CarveKind::Jpeg, "jpg", 61263},  // 1 byte after EOI
        {"exif-samples-ianare/jpg/tests/35-empty.jpg", CarveKind::Jpeg, "jpg", 1010466},  // thumbnail and preview
        {"exiftool-test-images/ExifTool.jpg", CarveKind::Jpeg, "jpg", 22193},  // trailer after EOI
        {"libpng-pngsuite-crashers/pngsuite/basn6a16.png", CarveKind::Png, "png", 3435},
        {"libpng-pngsuite-crashers/pngsuite/ibasn3p08.png", CarveKind::Png, "png", 1492},
        {"image-gif-samples/samples/moon_impact.gif", CarveKind::Gif, "gif", 171308},  // 47 bytes after the trailer
        {"image-gif-samples/samples/gifplayer-muybridge.gif", CarveKind::Gif, "gif", 356707},
        {"format-corpus-opf/pdf/137036.pdf", CarveKind::Pdf, "pdf", 258019},  // three updates
        {"format-corpus-opf/pdf/160721.pdf", CarveKind::Pdf, "pdf", 37382},  // linearized and updated
        {"format-corpus-opf/mov/photo-jpeg.mov", CarveKind::IsoMedia, "mov", 575929},
        {"exiftool-test-images/CanonRaw.cr3", CarveKind::IsoMedia, "cr3", 52502},
        {"exiv2-test-data/Stonehenge.heic", CarveKind::IsoMedia, "heic", 18241},
        {"python-docx/having-images.docx", CarveKind::Zip, "docx", 132875},
        {"python-pptx/test.pptx", CarveKind::Zip, "pptx", 37859},
        {"excelize/Book1.xlsx", CarveKind::Zip, "xlsx", 20451},
        {"format-corpus-opf/epub/lorem-ipsum-calibre-0.9.0.epub", CarveKind::Zip, "epub", 133601},
        {"format-corpus-opf/odf/LibreOfficeImpress_odp_1.3.odp", CarveKind::Zip, "odp", 24035},
        {"format-corpus-opf/ole/lorem-ipsum.doc", CarveKind::Ole, "doc", 35840},
        {"format-corpus-opf/ole/valid.xls", CarveKind::Ole, "xls", 270336},
        {"format-corpus-opf/ole/ecdl+paris2001.ppt", CarveKind::Ole, "ppt", 45056},
        {"hwp-rs/hello_world.hwp", CarveKind::Ole, "hwp", 25600},
        {"excelize/encryptAES.xlsx", CarveKind::Ole, "ole", 8192},  // OOXML inside a compound file
        {"format-corpus-opf/tiff/old-style-jpeg-compression.tif", CarveKind::Tiff, "tif", 213760},
        {"exiftool-test-images/Nikon.nef", CarveKind::Tiff, "nef", 6188},
        {"exiftool-test-images/DNG.dng", CarveKind::Tiff, "dng", 13662},
        {"exiftool-test-images/CanonRaw.cr2", CarveKind::Tiff, "cr2", 8706},
        {"exiftool-test-images/QuickTime.mov", CarveKind::QuickTime, "mov", 3871},
        {"exiftool-test-images/FujiFilm.raf", CarveKind::Raf, "raf", 38452},
    };
    for (const Kept& k : kept) {
        // Does not go through add, which would take the size of the file as the expected length.
        out.push_back({k.path, k.kind, k.extension, read_file(testdata + "/" + k.path), k.length});
    }
    return out;
}

}  // namespace samples_detail

// The samples are built on the first call, since running the tools is slow, and later calls return
// the same vector. The static of an inline function is shared by the whole program, so test files
// that include this header do not build their own set. References into the vector stay valid until
// exit.
inline const std::vector<Sample>& samples()
{
    static const std::vector<Sample> all = samples_detail::make_samples();
    return all;
}

}  // namespace qv::test
