// The stand-ins' payload reader over hand-made cpio archives of every flavour it takes, plain
// and gzip-compressed: sound payloads extract whole, and headers that declare more than the
// reader allows are refused before libarchive reserves memory for them.
#include "package/PackageArchive.h"
#include "package/PackageToolError.h"

#include "TemporaryHome.h"

#include "common/FileOperations.h"

#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>

namespace {

using namespace varnel;
using namespace varnel::tools;
using varnel::test::TemporaryHome;

enum class Flavour { newc, crc, odc, afio, binaryLittleEndian, binaryBigEndian };

const char* nameOf(Flavour flavour) {
    switch (flavour) {
    case Flavour::newc:
        return "newc";
    case Flavour::crc:
        return "crc";
    case Flavour::odc:
        return "odc";
    case Flavour::afio:
        return "afio";
    case Flavour::binaryLittleEndian:
        return "binary_little_endian";
    case Flavour::binaryBigEndian:
        return "binary_big_endian";
    }
    return "";
}

constexpr std::uint32_t folderMode = 040755;
constexpr std::uint32_t fileMode = 0100644;
constexpr std::uint32_t toolMode = 0100755;
constexpr std::uint32_t linkMode = 0120777;

// One entry as the test writes it; the declared sizes may say what the bytes do not.
struct CpioEntry {
    QByteArray name;
    std::uint32_t mode = fileMode;
    QByteArray data;                                 // a link's target for a link
    std::optional<std::uint64_t> declaredNameSize{}; // the NUL included
    std::optional<std::uint64_t> declaredDataSize{};
};

QByteArray digits(std::uint64_t value, int base, int width) {
    return QByteArray::number(qulonglong(value), base).rightJustified(width, '0');
}

QByteArray words(std::initializer_list<std::uint64_t> values, bool littleEndian) {
    QByteArray bytes;
    for (const std::uint64_t value : values) {
        const char low = char(value & 0xff);
        const char high = char((value >> 8) & 0xff);
        bytes += littleEndian ? low : high;
        bytes += littleEndian ? high : low;
    }
    return bytes;
}

QByteArray padding(qsizetype size, qsizetype multiple) {
    return QByteArray((multiple - size % multiple) % multiple, '\0');
}

// The header of an entry, then as much of its name and data as `whole` asks for.
QByteArray cpioEntry(Flavour flavour, const CpioEntry& entry, std::uint64_t inode, bool whole) {
    const std::uint64_t nameSize = entry.declaredNameSize.value_or(entry.name.size() + 1);
    const std::uint64_t dataSize = entry.declaredDataSize.value_or(entry.data.size());
    QByteArray bytes;
    switch (flavour) {
    case Flavour::newc:
    case Flavour::crc: {
        std::uint64_t sum = 0;
        for (const char c : entry.data) {
            sum += static_cast<unsigned char>(c);
        }
        bytes = flavour == Flavour::newc ? "070701" : "070702";
        for (const std::uint64_t value :
             {inode, std::uint64_t(entry.mode), std::uint64_t(0), std::uint64_t(0),
              std::uint64_t(1), std::uint64_t(0), dataSize, std::uint64_t(0), std::uint64_t(0),
              std::uint64_t(0), std::uint64_t(0), nameSize,
              flavour == Flavour::crc ? sum & 0xffffffff : 0}) {
            bytes += digits(value, 16, 8);
        }
        break;
    }
    case Flavour::odc:
        bytes = "070707" + digits(0, 8, 6) + digits(inode, 8, 6) + digits(entry.mode, 8, 6) +
                digits(0, 8, 6) + digits(0, 8, 6) + digits(1, 8, 6) + digits(0, 8, 6) +
                digits(0, 8, 11) + digits(nameSize, 8, 6) + digits(dataSize, 8, 11);
        break;
    case Flavour::afio:
        bytes = "070727" + digits(0, 16, 8) + digits(inode, 16, 16) + "m" +
                digits(entry.mode, 8, 6) + digits(0, 16, 8) + digits(0, 16, 8) + digits(1, 16, 8) +
                digits(0, 16, 8) + digits(0, 16, 16) + "n" + digits(nameSize, 16, 4) +
                digits(0, 16, 4) + digits(0, 16, 4) + "s" + digits(dataSize, 16, 16) + ":";
        break;
    case Flavour::binaryLittleEndian:
    case Flavour::binaryBigEndian:
        bytes = words({070707, 0, inode, entry.mode, 0, 0, 1, 0, 0, 0, nameSize, dataSize >> 16,
                       dataSize & 0xffff},
                      flavour == Flavour::binaryLittleEndian);
        break;
    }
    const bool newc = flavour == Flavour::newc || flavour == Flavour::crc;
    const bool binary =
        flavour == Flavour::binaryLittleEndian || flavour == Flavour::binaryBigEndian;
    if (!whole) {
        return bytes + "./"; // what a cut-off archive holds
    }
    bytes += entry.name + '\0';
    bytes += newc ? padding(bytes.size(), 4) : binary ? padding(bytes.size(), 2) : QByteArray();
    bytes += entry.data;
    bytes += newc     ? padding(entry.data.size(), 4)
             : binary ? padding(entry.data.size(), 2)
                      : QByteArray();
    return bytes;
}

QByteArray cpioArchive(Flavour flavour, const std::vector<CpioEntry>& entries) {
    QByteArray bytes;
    std::uint64_t inode = 0;
    for (const CpioEntry& entry : entries) {
        bytes += cpioEntry(flavour, entry, ++inode, true);
    }
    return bytes + cpioEntry(flavour, {"TRAILER!!!", 0, {}}, 0, true);
}

QByteArray gzipped(const QByteArray& bytes) {
    QByteArray output;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                          archive_write_free);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), "data");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), bytes.size());
    const auto append = [](struct archive*, void* target, const void* data,
                           std::size_t size) -> la_ssize_t {
        static_cast<QByteArray*>(target)->append(static_cast<const char*>(data), qsizetype(size));
        return la_ssize_t(size);
    };
    EXPECT_EQ(archive_write_set_format_raw(writer.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_add_filter_gzip(writer.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open(writer.get(), &output, nullptr, append, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(writer.get(), bytes.constData(), std::size_t(bytes.size())),
              bytes.size());
    EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
    return output;
}

struct Form {
    Flavour flavour;
    bool compressed;
};

const Form everyForm[] = {
    {Flavour::newc, false},
    {Flavour::newc, true},
    {Flavour::crc, false},
    {Flavour::crc, true},
    {Flavour::odc, false},
    {Flavour::odc, true},
    {Flavour::afio, false},
    {Flavour::afio, true},
    {Flavour::binaryLittleEndian, false},
    {Flavour::binaryLittleEndian, true},
    {Flavour::binaryBigEndian, false},
    {Flavour::binaryBigEndian, true},
};

std::string formName(const Form& form) {
    return std::string(nameOf(form.flavour)) + (form.compressed ? "_gzip" : "_plain");
}

void PrintTo(const Form& form, std::ostream* stream) {
    *stream << formName(form);
}

// Writes the payload into the home, reads it with the stand-ins' reader and extracts it below
// "extracted" there; throws what the reader throws.
void extract(const TemporaryHome& home, const Form& form, const QByteArray& archive) {
    home.writeFile(QStringLiteral("Payload"), form.compressed ? gzipped(archive) : archive);
    const UniqueFd fd = files::openAt(files::openDirectory(home.path()).get(), "Payload", O_RDONLY);
    const UniqueFd destination =
        files::openDirectory(home.makeDirectory(QStringLiteral("extracted")));
    ArchiveReader reader = ArchiveReader::openPayload(fd.get());
    extractArchive(reader, destination.get());
}

// The reader's error for the payload; none when it reads.
std::optional<std::string> refusal(const Form& form, const QByteArray& archive) {
    try {
        extract(TemporaryHome(), form, archive);
    } catch (const PackageToolError& error) {
        return error.what();
    }
    return std::nullopt;
}

class SoundPayloadTest : public ::testing::TestWithParam<Form> {};

// Odd sizes and a file larger than one read block, so that padding and headers fall anywhere.
TEST_P(SoundPayloadTest, ExtractsWhole) {
    QByteArray large;
    for (int i = 0; large.size() < 200'003; ++i) {
        large += QByteArray::number(i) + ' ';
    }
    large.truncate(200'003);
    const QByteArray archive =
        cpioArchive(GetParam().flavour, {
                                            {".", folderMode, {}},
                                            {"./Library", folderMode, {}},
                                            {"./Library/notes.txt", fileMode, "hello"},
                                            {"./Library/large.bin", fileMode, large},
                                            {"./Library/tool", toolMode, "#!/bin/sh\n"},
                                            {"./Library/latest", linkMode, "notes.txt"},
                                            {"./Library/empty", fileMode, {}},
                                        });

    const TemporaryHome home;
    ASSERT_NO_THROW(extract(home, GetParam(), archive));

    EXPECT_EQ(home.readFile(QStringLiteral("extracted/Library/notes.txt")), "hello");
    EXPECT_EQ(home.readFile(QStringLiteral("extracted/Library/large.bin")), large);
    EXPECT_EQ(home.readFile(QStringLiteral("extracted/Library/empty")), "");
    EXPECT_EQ(test::permissionsOf(home.filePath(QStringLiteral("extracted/Library/tool"))), 0755u);
    EXPECT_EQ(QFileInfo(home.filePath(QStringLiteral("extracted/Library/latest"))).symLinkTarget(),
              home.filePath(QStringLiteral("extracted/Library/notes.txt")));
}

INSTANTIATE_TEST_SUITE_P(EveryForm, SoundPayloadTest, ::testing::ValuesIn(everyForm),
                         [](const auto& info) { return formName(info.param); });

// A header that declares more than the reader allows, as the first entry or after a sound
// one, followed by two bytes as a fuzzer's payload is: refused with the reason, whatever
// libarchive would have reserved.
struct Overdeclared {
    const char* name;
    Flavour flavour;
    CpioEntry entry;
    const char* reason;
};

void PrintTo(const Overdeclared& overdeclared, std::ostream* stream) {
    *stream << overdeclared.name;
}

const Overdeclared overdeclaredHeaders[] = {
    {"newc_name",
     Flavour::newc,
     {"./x", fileMode, {}, 0xFFFFFFFF},
     "a name of 4294967295 bytes, more than 1027"},
    {"crc_name",
     Flavour::crc,
     {"./x", fileMode, {}, 0xFFFFFFFF},
     "a name of 4294967295 bytes, more than 1027"},
    {"odc_name",
     Flavour::odc,
     {"./x", fileMode, {}, 0777777},
     "a name of 262143 bytes, more than 1027"},
    {"afio_name",
     Flavour::afio,
     {"./x", fileMode, {}, 0xFFFF},
     "a name of 65535 bytes, more than 1027"},
    {"binary_little_endian_name",
     Flavour::binaryLittleEndian,
     {"./x", fileMode, {}, 0xFFFF},
     "a name of 65535 bytes, more than 1027"},
    {"binary_big_endian_name",
     Flavour::binaryBigEndian,
     {"./x", fileMode, {}, 0xFFFF},
     "a name of 65535 bytes, more than 1027"},
    {"newc_link",
     Flavour::newc,
     {"./x", linkMode, {}, std::nullopt, 0xFFFFFFFF},
     "a link target of 4294967295 bytes, more than 1024"},
    {"crc_link",
     Flavour::crc,
     {"./x", linkMode, {}, std::nullopt, 1025},
     "a link target of 1025 bytes, more than 1024"},
    {"odc_link",
     Flavour::odc,
     {"./x", linkMode, {}, std::nullopt, 077777777777},
     "a link target of 8589934591 bytes, more than 1024"},
    {"afio_link",
     Flavour::afio,
     {"./x", linkMode, {}, std::nullopt, 0xFFFFFFFFFFFFFFFF},
     "a link target of 18446744073709551615 bytes, more than 1024"},
    {"binary_little_endian_link",
     Flavour::binaryLittleEndian,
     {"./x", linkMode, {}, std::nullopt, 0x7FFFFFFF},
     "a link target of 2147483647 bytes, more than 1024"},
    {"binary_big_endian_link",
     Flavour::binaryBigEndian,
     {"./x", linkMode, {}, std::nullopt, 0x7FFFFFFF},
     "a link target of 2147483647 bytes, more than 1024"},
    {"afio_data",
     Flavour::afio,
     {"./x", fileMode, {}, std::nullopt, 0x400000001},
     "17179869185 bytes of data, more than 17179869184"},
    // libarchive reads the binary size as a signed number, so a set top bit is refused.
    {"binary_little_endian_data",
     Flavour::binaryLittleEndian,
     {"./x", fileMode, {}, std::nullopt, 0x80000000},
     "2147483648 bytes of data, more than 2147483647"},
    {"binary_big_endian_data",
     Flavour::binaryBigEndian,
     {"./x", fileMode, {}, std::nullopt, 0x80000000},
     "2147483648 bytes of data, more than 2147483647"},
};

class OverdeclaredHeaderTest : public ::testing::TestWithParam<Overdeclared> {};

TEST_P(OverdeclaredHeaderTest, IsRefusedWithItsReason) {
    const Overdeclared& header = GetParam();
    const std::string expected = std::string("Payload: an entry header declares ") + header.reason;
    const QByteArray hostile = cpioEntry(header.flavour, header.entry, 7, false);
    if (header.flavour == Flavour::newc) {
        ASSERT_EQ(hostile.size(), 112); // the fuzzer's payload
    }
    const QByteArray afterSoundEntry =
        cpioEntry(header.flavour, {".", folderMode, {}}, 1, true) + hostile;
    for (const bool compressed : {false, true}) {
        for (const QByteArray& archive : {hostile, afterSoundEntry}) {
            SCOPED_TRACE(testing::Message() << (compressed ? "gzip " : "plain ")
                                            << (archive == hostile ? "first" : "second"));
            EXPECT_EQ(refusal({header.flavour, compressed}, archive), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFlavour, OverdeclaredHeaderTest,
                         ::testing::ValuesIn(overdeclaredHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// Where libarchive would search onwards for a header, the reader refuses: it never lets
// libarchive read a header it has not seen.
TEST(PayloadHeaders, RefusesWhatIsNoHeaderWhereOneBelongs) {
    const QByteArray root = cpioEntry(Flavour::newc, {".", folderMode, {}}, 1, true);
    const QByteArray file = cpioEntry(Flavour::newc, {"./a", fileMode, "abc"}, 2, true);
    const struct {
        const char* name;
        QByteArray archive;
    } cases[] = {
        {"junk before a sound header", QByteArray("junk") + file},
        {"junk between entries", root + QByteArray(8, 'x') + file},
        {"a header of another flavour",
         root + cpioEntry(Flavour::odc, {"./a", fileMode, "abc"}, 2, true)},
        {"a header with a non-hex digit", root + QByteArray(file).replace(20, 1, "g")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal({Flavour::newc, false}, c.archive),
                  "Payload: no entry header where one belongs");
    }
}

// A payload is gzip-compressed once or not at all, however deep libarchive would unpack it.
TEST(PayloadCompression, RefusesMoreThanOneLayer) {
    const QByteArray archive =
        cpioArchive(Flavour::newc, {{".", folderMode, {}}, {"./a", fileMode, "abc"}});
    for (const int layers : {2, 3}) {
        SCOPED_TRACE(testing::Message() << layers << " layers");
        QByteArray payload = archive;
        for (int layer = 0; layer < layers; ++layer) {
            payload = gzipped(payload);
        }
        EXPECT_EQ(refusal({Flavour::newc, false}, payload), "Payload: compressed more than once");
    }
}

} // namespace
