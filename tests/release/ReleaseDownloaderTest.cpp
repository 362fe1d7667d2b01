#include "release/ReleaseDownloader.h"

#include "common/FileOperations.h"
#include "release/CurlFileDownloadTransport.h"

#include "EventLoopWait.h"
#include "FaultInjection.h"
#include "HTTPSTestServer.h"
#include "NginxServer.h"
#include "QtPrinting.h"
#include "ReleaseErrorPrinters.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>

using namespace varnel;
using varnel::test::Fault;
using varnel::test::FaultAction;
using varnel::test::HTTPSTestServer;
using varnel::test::InjectedFault;
using varnel::test::NginxServer;
using varnel::test::permissionsOf;
using varnel::test::RecordedRequest;
using varnel::test::runSync;
using varnel::test::TemporaryHome;
using varnel::test::TestCertificateAuthority;
using varnel::test::TestResponse;

namespace {

const QString cachePath = QStringLiteral("Library/Caches/Varnel Software Manager/Downloads");
const QString packageName = QStringLiteral("varnel-synthesizer-1.2.3.pkg");
const QString partialName = QStringLiteral("varnel-synthesizer-1.2.3.pkg.partial");
constexpr std::int64_t packageSize = 5000;

QByteArray patternBytes(qsizetype size, int seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

const QByteArray& packageBytes() {
    static const QByteArray bytes = patternBytes(packageSize);
    return bytes;
}

QString digestOf(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::string text(const QByteArray& bytes) {
    return bytes.toStdString();
}

// The outcome of a call as one comparable text: "ok", the error case, or the platform error.
std::string describe(const std::exception_ptr& failure) {
    if (!failure) {
        return "ok";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ReleaseDownloadError& error) {
        std::ostringstream name;
        PrintTo(error.code(), &name);
        if (error.code() == ReleaseDownloadErrorCode::fileSystem) {
            name << " " << error.payload();
        }
        return name.str();
    } catch (const UrlError& error) {
        return "UrlError " + std::to_string(error.code());
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const std::system_error& error) {
        return "system_error " + std::to_string(error.code().value());
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// Runs a download to its end: "ok" (and the path) or its failure as describe() writes it.
std::string outcomeOf(QCoro::Task<QString> task, QString* path = nullptr) {
    try {
        const QString result = runSync(std::move(task));
        if (path) {
            *path = result;
        }
        return "ok";
    } catch (...) {
        return describe(std::current_exception());
    }
}

class ReleaseDownloaderTest : public testing::Test {
protected:
    ProductArtifact artifact(const QString& path = QStringLiteral("/synth.pkg")) const {
        ProductArtifact artifact;
        artifact.artifactId = QStringLiteral("varnel-synthesizer-1.2.3");
        artifact.kind = QStringLiteral("pkg");
        artifact.url = server.url(path);
        artifact.sizeBytes = packageSize;
        artifact.sha256 = digestOf(packageBytes());
        return artifact;
    }

    QString cached(const QString& name) const {
        return home.filePath(cachePath + QLatin1Char('/') + name);
    }

    std::optional<QByteArray> cachedBytes(const QString& name) const {
        if (!QFileInfo(cached(name)).isFile()) {
            return std::nullopt;
        }
        return home.readFile(cachePath + QLatin1Char('/') + name);
    }

    // Names in the cache folder other than the package and the partial file.
    QStringList strayEntries() const {
        QStringList names =
            QDir(cached(QString()))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll(packageName);
        names.removeAll(partialName);
        return names;
    }

    std::string download(const ProductArtifact& target, std::stop_token stopToken = {}) {
        return outcomeOf(
            downloader.download(
                target,
                [this](const ReleaseDownloadProgress& report) { reports.push_back(report); },
                std::move(stopToken)),
            &result);
    }

    TemporaryHome home;
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    ReleaseDownloader downloader{
        home.path(), std::make_shared<CurlFileDownloadTransport>(authority.clientConfiguration())};
    std::vector<ReleaseDownloadProgress> reports;
    QString result;
};

// The state of the partial file before the call.
enum class Partial { none, empty, part, complete, tooLong, link };

TestResponse whole(QByteArray body = packageBytes()) {
    return TestResponse{.status = 200, .body = text(body)};
}

TestResponse ranged(const char* contentRange, const QByteArray& body) {
    return TestResponse{
        .status = 206, .headers = {{"Content-Range", contentRange}}, .body = text(body)};
}

QByteArray withWrongByte() {
    QByteArray bytes = packageBytes();
    bytes[2500] = char(bytes[2500] ^ 0x01);
    return bytes;
}

constexpr qsizetype none = -1;
// The last progress report of a transfer whose connection broke depends on what arrived.
constexpr std::int64_t anyAmount = -2;

struct Scenario {
    const char* name;
    Partial partial;
    TestResponse answer;
    const char* range = nullptr; // the Range header sent
    const char* outcome = "ok";
    // The cache afterwards: whether the package is there, and how many of its first bytes the
    // partial file holds.
    bool package = false;
    qsizetype partialLeft = none;
    // Progress: the report before the transfer, the last report while it ran (none when no
    // body byte was written), and whether the report of the whole package came at the end.
    std::int64_t first = 0;
    std::int64_t inTransfer = none;
    bool complete = false;
};

std::vector<Scenario> scenarios(const HTTPSTestServer& server) {
    const QByteArray& p = packageBytes();
    const char* const fromOffset = "bytes=1000-";
    return {
        {.name = "no partial, 200",
         .partial = Partial::none,
         .answer = whole(),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        // However the server cuts the body, the package and its digest are the same.
        {.name = "no partial, 200 in chunks of one byte",
         .partial = Partial::none,
         .answer = TestResponse::chunked(200, {}, text(p), 1),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "part, 206 in chunks of one byte: appended",
         .partial = Partial::part,
         .answer = TestResponse::chunked(206, {{"Content-Range", "bytes 1000-4999/5000"}},
                                         text(p.mid(1000)), 1),
         .range = fromOffset,
         .package = true,
         .first = 1000,
         .inTransfer = 5000,
         .complete = true},
        {.name = "empty partial, 200: no range asked",
         .partial = Partial::empty,
         .answer = whole(),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "part, 206 with the right range: appended",
         .partial = Partial::part,
         .answer = ranged("bytes 1000-4999/5000", p.mid(1000)),
         .range = fromOffset,
         .package = true,
         .first = 1000,
         .inTransfer = 5000,
         .complete = true},
        {.name = "part, 200: replaced, counted from 0",
         .partial = Partial::part,
         .answer = whole(),
         .range = fromOffset,
         .package = true,
         .first = 1000,
         .inTransfer = 5000,
         .complete = true},
        {.name = "part, 206 for another start",
         .partial = Partial::part,
         .answer = ranged("bytes 1001-4999/5000", p.mid(1001)),
         .range = fromOffset,
         .outcome = "invalidRange",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = 4999},
        {.name = "part, 206 with bytes */5000",
         .partial = Partial::part,
         .answer = ranged("bytes */5000", {}),
         .range = fromOffset,
         .outcome = "invalidRange",
         .partialLeft = 1000,
         .first = 1000},
        {.name = "part, 206 for another total",
         .partial = Partial::part,
         .answer = ranged("bytes 1000-4999/5001", p.mid(1000)),
         .range = fromOffset,
         .outcome = "invalidRange",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = 5000},
        {.name = "no partial, 206 from 0 unasked: accepted",
         .partial = Partial::none,
         .answer = ranged("bytes 0-4999/5000", p),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "no partial, 206 from 1000 unasked",
         .partial = Partial::none,
         .answer = ranged("bytes 1000-4999/5000", p.mid(1000)),
         .outcome = "invalidRange",
         .inTransfer = 4000},
        {.name = "part, 304",
         .partial = Partial::part,
         .answer = TestResponse{.status = 304},
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        {.name = "part, 404",
         .partial = Partial::part,
         .answer = TestResponse{.status = 404, .body = "not found"},
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = 9},
        {.name = "part, 416",
         .partial = Partial::part,
         .answer = TestResponse{.status = 416, .headers = {{"Content-Range", "bytes */5000"}}},
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        // The answer is judged before its length: a body past the package's size is stopped,
        // yet a wrong status or range is what is reported.
        {.name = "part, 404 with a body longer than the package",
         .partial = Partial::part,
         .answer = TestResponse{.status = 404, .body = std::string(100'000, 'n')},
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = anyAmount},
        {.name = "part, 206 for another start with a body longer than the package",
         .partial = Partial::part,
         .answer = ranged("bytes 1001-4999/5000", p + p),
         .range = fromOffset,
         .outcome = "invalidRange",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = anyAmount},
        {.name = "part, connection dropped in the body",
         .partial = Partial::part,
         .answer = TestResponse{.status = 206,
                                .headers = {{"Content-Range", "bytes 1000-4999/5000"}},
                                .body = text(p.mid(1000)),
                                .dropAfter = 2000},
         .range = fromOffset,
         .outcome = "UrlError -1005",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = anyAmount},
        {.name = "part, redirect to http",
         .partial = Partial::part,
         .answer = TestResponse::redirect(302, "http://127.0.0.1:1/synth.pkg"),
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        // A redirect that is not followed is an answer like any other status but 200 and 206.
        {.name = "part, redirect without Location",
         .partial = Partial::part,
         .answer = TestResponse{.status = 302},
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        {.name = "part, redirect to ftp",
         .partial = Partial::part,
         .answer = TestResponse::redirect(302, "ftp://127.0.0.1:1/synth.pkg"),
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        {.name = "part, redirect loop",
         .partial = Partial::part,
         .answer = TestResponse::redirect(
             302, "https://127.0.0.1:" + std::to_string(server.port()) + "/synth.pkg"),
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000},
        {.name = "part, redirect to an https URL with a user name",
         .partial = Partial::part,
         .answer = TestResponse::redirect(
             302, "https://user@127.0.0.1:" + std::to_string(server.port()) + "/elsewhere.pkg"),
         .range = fromOffset,
         .outcome = "invalidResponse",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = 5000},
        {.name = "complete partial: removed, fetched from 0",
         .partial = Partial::complete,
         .answer = whole(),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "too long partial: removed, fetched from 0",
         .partial = Partial::tooLong,
         .answer = whole(),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "link as partial: the link removed",
         .partial = Partial::link,
         .answer = whole(),
         .package = true,
         .inTransfer = 5000,
         .complete = true},
        {.name = "part, 200 one byte short: kept for resuming",
         .partial = Partial::part,
         .answer = whole(p.left(4999)),
         .range = fromOffset,
         .outcome = "sizeMismatch",
         .partialLeft = 4999,
         .first = 1000,
         .inTransfer = 4999},
        {.name = "part, 206 ending early: appended and kept",
         .partial = Partial::part,
         .answer = ranged("bytes 1000-1999/5000", p.mid(1000, 1000)),
         .range = fromOffset,
         .outcome = "sizeMismatch",
         .partialLeft = 2000,
         .first = 1000,
         .inTransfer = 2000},
        {.name = "part, 200 one byte too long: stopped, partial unchanged",
         .partial = Partial::part,
         .answer = whole(p + 'x'),
         .range = fromOffset,
         .outcome = "sizeMismatch",
         .partialLeft = 1000,
         .first = 1000,
         .inTransfer = anyAmount},
        {.name = "no partial, 200 with a wrong byte: nothing kept",
         .partial = Partial::none,
         .answer = whole(withWrongByte()),
         .outcome = "hashMismatch",
         .inTransfer = 5000},
    };
}

TEST_F(ReleaseDownloaderTest, PartialFileAgainstAnswer) {
    const QString outside = home.writeFile(QStringLiteral("elsewhere/target"), "outside");
    for (const Scenario& scenario : scenarios(server)) {
        SCOPED_TRACE(scenario.name);
        QDir(cached(QString())).removeRecursively();
        home.makeDirectory(cachePath);
        const QString partialPath = cachePath + QLatin1Char('/') + partialName;
        switch (scenario.partial) {
        case Partial::none:
            break;
        case Partial::empty:
            home.writeFile(partialPath, {});
            break;
        case Partial::part:
            home.writeFile(partialPath, packageBytes().left(1000));
            break;
        case Partial::complete:
            home.writeFile(partialPath, packageBytes());
            break;
        case Partial::tooLong:
            home.writeFile(partialPath, packageBytes() + 'x');
            break;
        case Partial::link:
            ASSERT_TRUE(QFile::link(outside, cached(partialName)));
            break;
        }
        const std::size_t requestsBefore = server.requests().size();
        server.route("GET", "/synth.pkg", scenario.answer);
        server.route("GET", "/elsewhere.pkg", whole());
        reports.clear();

        EXPECT_EQ(download(artifact()), scenario.outcome);

        const std::vector<RecordedRequest> requests = server.requests();
        ASSERT_GT(requests.size(), requestsBefore);
        const RecordedRequest& request = requests[requestsBefore];
        EXPECT_EQ(request.header("Range"),
                  scenario.range ? std::optional<std::string>(scenario.range) : std::nullopt);
        EXPECT_EQ(request.header("Accept"), "application/octet-stream");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");

        EXPECT_EQ(cachedBytes(packageName),
                  scenario.package ? std::optional(packageBytes()) : std::nullopt);
        EXPECT_EQ(cachedBytes(partialName),
                  scenario.partialLeft == none
                      ? std::nullopt
                      : std::optional(packageBytes().left(scenario.partialLeft)));
        EXPECT_EQ(strayEntries(), QStringList());
        EXPECT_EQ(home.readFile(QStringLiteral("elsewhere/target")), "outside");
        if (scenario.package) {
            EXPECT_EQ(result, cached(packageName));
            EXPECT_EQ(permissionsOf(cached(packageName)), 0600u);
        }

        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), ReleaseDownloadProgress(scenario.first, packageSize));
        const auto last = reports.end() - (scenario.complete ? 1 : 0);
        const std::vector<ReleaseDownloadProgress> inTransfer(reports.begin() + 1, last);
        if (scenario.inTransfer == none) {
            EXPECT_TRUE(inTransfer.empty());
        } else if (scenario.inTransfer != anyAmount) {
            ASSERT_FALSE(inTransfer.empty());
            EXPECT_EQ(inTransfer.back(), ReleaseDownloadProgress(scenario.inTransfer, packageSize));
        }
        for (std::size_t i = 1; i < inTransfer.size(); ++i) {
            EXPECT_LE(inTransfer[i - 1].receivedBytes(), inTransfer[i].receivedBytes());
        }
        if (scenario.complete) {
            EXPECT_EQ(reports.back(), ReleaseDownloadProgress(packageSize, packageSize));
        }
    }
}

} // namespace

TEST(ReleaseDownloadProgress, ClampsToTheTotal) {
    const struct {
        std::int64_t received, total, clampedReceived, clampedTotal;
        double fraction;
    } cases[] = {
        {500, 1000, 500, 1000, 0.5}, {1500, 1000, 1000, 1000, 1.0},
        {-5, 1000, 0, 1000, 0.0},    {10, -1, 0, 0, 0.0},
        {0, 0, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        const ReleaseDownloadProgress progress(c.received, c.total);
        EXPECT_EQ(progress.receivedBytes(), c.clampedReceived) << c.received << "/" << c.total;
        EXPECT_EQ(progress.totalBytes(), c.clampedTotal) << c.received << "/" << c.total;
        EXPECT_DOUBLE_EQ(progress.fraction(), c.fraction) << c.received << "/" << c.total;
    }
}

TEST(ReleaseDownloader, ContentRangeMustContinueAtTheOffsetAndEndInsideTheTotal) {
    const struct {
        const char* header;
        std::int64_t offset;
        bool valid;
    } cases[] = {
        {"bytes 1000-4999/5000", 1000, true},
        {"bytes 1000-1999/5000", 1000, true},
        {"bytes 1000-1000/5000", 1000, true},
        {"bytes 0-4999/5000", 0, true},
        {"bytes 1001-4999/5000", 1000, false},
        {"bytes 1000-4999/*", 1000, false},
        {"bytes 1000-5000/5000", 1000, false},
        {"bytes 1000-999/5000", 1000, false},
        {"bytes 1000-/5000", 1000, false},
        {"bytes */5000", 1000, false},
        {"bytes 1000-4999/50000", 1000, false},
        {"bytes 1000-4999/500", 1000, false},
        {"bytes 1000-+4999/5000", 1000, false},
        {"bytes 1000- 4999/5000", 1000, false},
        {"bytes 1000-99999999999999999999999/5000", 1000, false},
        {"Bytes 1000-4999/5000", 1000, false},
        {"", 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseDownloader::validContentRange(QByteArrayView(c.header), c.offset, 5000),
                  c.valid)
            << c.header;
    }
}

TEST(ReleaseDownloader, OnlyPlainHTTPSURLsWithAHostAreSafe) {
    const struct {
        const char* url;
        bool safe;
    } cases[] = {
        {"https://downloads.example/a.pkg", true},
        {"https://downloads.example:8443/a.pkg?sig=1#part", true},
        {"http://downloads.example/a.pkg", false},
        {"ftp://downloads.example/a.pkg", false},
        {"https:///a.pkg", false},
        {"https://user@downloads.example/a.pkg", false},
        {"https://user:secret@downloads.example/a.pkg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseDownloader::isHTTPS(QUrl(QString::fromLatin1(c.url))), c.safe) << c.url;
    }
}

TEST_F(ReleaseDownloaderTest, CachedPackageIsReusedWithoutARequest) {
    home.writeFile(cachePath + QLatin1Char('/') + packageName, packageBytes());
    QFile::setPermissions(cached(packageName),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);

    EXPECT_EQ(download(artifact()), "ok");

    EXPECT_EQ(result, cached(packageName));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(reports, std::vector{ReleaseDownloadProgress(packageSize, packageSize)});
    EXPECT_EQ(permissionsOf(cached(packageName)), 0640u);
}

TEST_F(ReleaseDownloaderTest, WhateverElseStandsAtThePackagePathIsReplaced) {
    const QString outside = home.writeFile(QStringLiteral("elsewhere/real.pkg"), packageBytes());
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"wrong digest of the right size",
         [&] { home.writeFile(cachePath + QLatin1Char('/') + packageName, withWrongByte()); }},
        {"wrong size",
         [&] {
             home.writeFile(cachePath + QLatin1Char('/') + packageName, packageBytes().left(10));
         }},
        {"link to the right package", [&] { QFile::link(outside, cached(packageName)); }},
        {"folder",
         [&] {
             home.writeFile(cachePath + QLatin1Char('/') + packageName + QStringLiteral("/inner"),
                            "x");
         }},
    };
    server.route("GET", "/synth.pkg", whole());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(cached(QString())).removeRecursively();
        home.makeDirectory(cachePath);
        c.place();

        EXPECT_EQ(download(artifact()), "ok");
        EXPECT_EQ(cachedBytes(packageName), packageBytes());
        EXPECT_EQ(home.readFile(QStringLiteral("elsewhere/real.pkg")), packageBytes());
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(ReleaseDownloaderTest, BodiesLeftByAnInterruptedProcessAreRemoved) {
    // What a process killed while bodies arrived leaves behind; a link among them goes, its
    // target stays.
    const QString outside = home.writeFile(QStringLiteral("elsewhere/target"), "outside");
    home.writeFile(cachePath + QStringLiteral("/.incoming-5C4D3F0E-1B2A-4C5D-8E9F-0A1B2C3D4E5F"),
                   packageBytes().left(3000));
    home.writeFile(cachePath + QStringLiteral("/.incoming-truncated"), "x");
    ASSERT_TRUE(QFile::link(outside, cached(QStringLiteral(".incoming-link"))));
    home.writeFile(cachePath + QStringLiteral("/notes.txt"), "kept");
    server.route("GET", "/synth.pkg", whole());

    EXPECT_EQ(download(artifact()), "ok");

    EXPECT_EQ(strayEntries(), QStringList{QStringLiteral("notes.txt")});
    EXPECT_EQ(home.readFile(QStringLiteral("elsewhere/target")), "outside");
    EXPECT_EQ(cachedBytes(packageName), packageBytes());
}

TEST_F(ReleaseDownloaderTest, CacheFolderIsMadeOwnerOnly) {
    home.makeDirectory(QStringLiteral("Library"));
    QFile::setPermissions(home.filePath(QStringLiteral("Library")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther);
    server.route("GET", "/synth.pkg", whole());

    EXPECT_EQ(download(artifact()), "ok");

    EXPECT_EQ(downloader.directory(), cached(QString()).chopped(1));
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library"))), 0755u);
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library/Caches"))), 0700u);
    EXPECT_EQ(
        permissionsOf(home.filePath(QStringLiteral("Library/Caches/Varnel Software Manager"))),
        0700u);
    EXPECT_EQ(permissionsOf(cached(QString())), 0700u);
    EXPECT_EQ(permissionsOf(cached(packageName)), 0600u);

    // An existing cache folder that others may read is made owner-only again.
    QFile::setPermissions(cached(QString()), QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadOther |
                                                 QFile::ExeOther);
    EXPECT_EQ(download(artifact()), "ok");
    EXPECT_EQ(permissionsOf(cached(QString())), 0700u);
}

TEST_F(ReleaseDownloaderTest, LinkOrFileOnTheWayToTheCacheFolderIsRefused) {
    const QStringList chain = {QStringLiteral("Library"), QStringLiteral("Library/Caches"),
                               QStringLiteral("Library/Caches/Varnel Software Manager"), cachePath};
    server.route("GET", "/synth.pkg", whole());
    for (const QString& blocked : chain) {
        for (const bool asLink : {true, false}) {
            SCOPED_TRACE((blocked + (asLink ? QStringLiteral(" link") : QStringLiteral(" file")))
                             .toStdString());
            const UniqueFd homeFolder = files::openDirectory(home.path());
            files::removeEntry(homeFolder.get(), "Library");
            files::removeEntry(homeFolder.get(), "elsewhere");
            const QString elsewhere = home.makeDirectory(QStringLiteral("elsewhere"));
            const QString parent = QFileInfo(blocked).path();
            if (parent != QLatin1String(".")) {
                home.makeDirectory(parent);
            }
            if (asLink) {
                ASSERT_TRUE(QFile::link(elsewhere, home.filePath(blocked)));
            } else {
                home.writeFile(blocked, "x");
            }

            EXPECT_EQ(download(artifact()), "unsafeDirectory");
            EXPECT_TRUE(QDir(elsewhere).isEmpty());
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReleaseDownloaderTest, StopBeforeTheStartSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    home.writeFile(cachePath + QLatin1Char('/') + partialName, packageBytes().left(1000));

    EXPECT_EQ(download(artifact(), stop.get_token()), "cancelled");

    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(cachedBytes(partialName), packageBytes().left(1000));
}

TEST_F(ReleaseDownloaderTest, StopDuringTheTransferKeepsThePartialFile) {
    home.writeFile(cachePath + QLatin1Char('/') + partialName, packageBytes().left(1000));
    // The rest never comes: only the stop can end the transfer.
    TestResponse stalled = ranged("bytes 1000-4999/5000", packageBytes().mid(1000));
    stalled.stallAfter = 100;
    server.route("GET", "/synth.pkg", stalled);
    std::stop_source stop;
    const auto target = artifact();

    const std::string outcome = outcomeOf(downloader.download(
        target,
        [&](const ReleaseDownloadProgress& report) {
            if (report.receivedBytes() > 1000) {
                stop.request_stop();
            }
        },
        stop.get_token()));

    EXPECT_EQ(outcome, "UrlError -999");
    EXPECT_EQ(cachedBytes(partialName), packageBytes().left(1000));
    EXPECT_EQ(strayEntries(), QStringList());
}

namespace {

struct SocketPair {
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::system_error(errno, std::generic_category());
        }
        reading.reset(ends[0]);
        writing.reset(ends[1]);
    }
    void write(const QByteArray& bytes) {
        ASSERT_EQ(::write(writing.get(), bytes.constData(), std::size_t(bytes.size())),
                  bytes.size());
    }
    UniqueFd reading;
    UniqueFd writing;
};

} // namespace

TEST(ReleaseDownloaderChunks, HashingStopsBeforeTheChunkAfterTheStop) {
    {
        SocketPair pair;
        const QByteArray bytes = patternBytes(40000);
        pair.write(bytes);
        pair.writing.reset();
        EXPECT_EQ(ReleaseDownloader::sha256(pair.reading.get(), {}), digestOf(bytes));
    }
    SocketPair pair;
    pair.write(patternBytes(20000));
    std::stop_source stop;
    auto hashing = std::async(std::launch::async, [&] {
        return ReleaseDownloader::sha256(pair.reading.get(), stop.get_token());
    });
    stop.request_stop();
    pair.write(patternBytes(20000, 2));
    // More input came and the end of input did not: only the stop can end the hashing.
    EXPECT_THROW(hashing.get(), OperationCancelled);
}

TEST(ReleaseDownloaderChunks, AppendingWritesNoChunkReadAfterTheStop) {
    TemporaryHome home;
    const QString targetPath = home.writeFile(QStringLiteral("target"), "head");
    const UniqueFd target =
        files::openAt(AT_FDCWD, QFile::encodeName(targetPath), O_WRONLY | O_APPEND);
    SocketPair pair;
    const QByteArray first = patternBytes(20000);
    pair.write(first);
    std::stop_source stop;
    auto appending = std::async(std::launch::async, [&] {
        ReleaseDownloader::append(pair.reading.get(), target.get(), stop.get_token());
    });
    // Once the first piece is in the file, the append waits for more input.
    test::runEventsUntil([&] { return QFileInfo(targetPath).size() >= 4 + first.size(); });
    stop.request_stop();
    pair.write(patternBytes(20000, 2));

    // Only the stop can end the append: the end of input never comes.
    EXPECT_THROW(appending.get(), OperationCancelled);
    EXPECT_EQ(home.readFile(QStringLiteral("target")), "head" + first);
}

namespace {

QCoro::Task<QString> downloadAndRecord(ReleaseDownloader& downloader, ProductArtifact artifact,
                                       std::stop_token stopToken, std::vector<std::string>& log,
                                       std::string name) {
    try {
        QString path = co_await downloader.download(std::move(artifact), {}, std::move(stopToken));
        log.push_back(name + " ok");
        co_return path;
    } catch (...) {
        log.push_back(name + " " + describe(std::current_exception()));
        throw;
    }
}

QCoro::Task<> downloadThreeAtOnce(ReleaseDownloader& downloader, HTTPSTestServer& server,
                                  ProductArtifact first, ProductArtifact second,
                                  std::stop_source& thirdStop, std::vector<std::string>& log,
                                  std::size_t& requestsWhenFirstEnded) {
    auto a = downloadAndRecord(downloader, first, {}, log, "first");
    auto b = downloadAndRecord(downloader, second, {}, log, "second");
    auto c = downloadAndRecord(downloader, second, thirdStop.get_token(), log, "third");
    thirdStop.request_stop();
    try {
        co_await std::move(c);
    } catch (const OperationCancelled&) {
    }
    co_await std::move(a);
    requestsWhenFirstEnded = server.requests().size();
    co_await std::move(b);
}

} // namespace

TEST_F(ReleaseDownloaderTest, DownloadsRunOneAtATimeAndAWaitingOneCanBeStopped) {
    TestResponse slow = whole();
    slow.chunkSize = 1000;
    slow.chunkPause = std::chrono::milliseconds(20);
    server.route("GET", "/first.pkg", slow);
    server.route("GET", "/second.pkg", whole());
    ProductArtifact first = artifact(QStringLiteral("/first.pkg"));
    ProductArtifact second = artifact(QStringLiteral("/second.pkg"));
    second.artifactId = QStringLiteral("second");
    std::stop_source thirdStop;
    std::vector<std::string> log;
    std::size_t requestsWhenFirstEnded = 0;

    runSync(downloadThreeAtOnce(downloader, server, first, second, thirdStop, log,
                                requestsWhenFirstEnded));

    EXPECT_EQ(log, (std::vector<std::string>{"third cancelled", "first ok", "second ok"}));
    EXPECT_EQ(requestsWhenFirstEnded, 1u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/second.pkg");
}

namespace {

// Answers at once, without a network (200 with the whole package unless told otherwise), and
// runs `arrange` once the body file is written: for what happens between the transfer and the
// placing of its body, which a real transfer cannot time. It hands the body to the progress
// callable in pieces of 1000 bytes when told to, else never calls it.
class ScriptedTransport final : public FileDownloadTransport {
public:
    using Arrange = std::function<void(int folder, const QByteArray& body)>;

    explicit ScriptedTransport(Arrange arrange, int status = 200, QByteArray body = packageBytes(),
                               QByteArray contentRange = {}, bool handsOverPieces = false)
        : arrange_(std::move(arrange)), status_(status), body_(std::move(body)),
          contentRange_(std::move(contentRange)), handsOverPieces_(handsOverPieces) {}

    QCoro::Task<FileDownload> download(HTTPRequest request, int folder, Progress progress,
                                       std::stop_token) override {
        FileDownload result;
        result.fileName = QByteArrayLiteral(".incoming-scripted");
        {
            const UniqueFd file =
                files::openAt(folder, result.fileName, O_WRONLY | O_CREAT | O_EXCL, 0600);
            for (qsizetype written = 0; written < body_.size(); written += 1000) {
                const QByteArray piece = body_.mid(written, 1000);
                files::writeAll(file.get(), piece.constData(), std::size_t(piece.size()));
                if (handsOverPieces_ && progress) {
                    progress(piece, written + piece.size(), status_);
                }
            }
        }
        result.response.statusCode = status_;
        if (!contentRange_.isEmpty()) {
            result.response.headers.append({QByteArrayLiteral("Content-Range"), contentRange_});
        }
        result.response.url = request.url;
        arrange_(folder, result.fileName);
        co_return result;
    }

private:
    Arrange arrange_;
    int status_;
    QByteArray body_;
    QByteArray contentRange_;
    bool handsOverPieces_;
};

ProductArtifact scriptedArtifact(const QByteArray& bytes = packageBytes()) {
    ProductArtifact artifact;
    artifact.artifactId = QStringLiteral("varnel-synthesizer-1.2.3");
    artifact.url = QUrl(QStringLiteral("https://downloads.varnelaudio.test/synth.pkg"));
    artifact.sizeBytes = bytes.size();
    artifact.sha256 = digestOf(bytes);
    return artifact;
}

} // namespace

TEST(ReleaseDownloaderAfterTheTransfer, AStopOrAnUnsafeBodyLeavesThePartialFileAsItWas) {
    TemporaryHome home;
    const QString outside = home.writeFile(QStringLiteral("elsewhere/target"), "outside");
    std::stop_source stop;
    const struct {
        const char* name;
        std::function<void(int, const QByteArray&)> arrange;
        std::string outcome;
    } cases[] = {
        {"stopped once the body has arrived", [&](int, const QByteArray&) { stop.request_stop(); },
         "cancelled"},
        {"the body file replaced by a link",
         [&](int folder, const QByteArray& body) {
             ASSERT_EQ(::unlinkat(folder, body.constData(), 0), 0);
             ASSERT_EQ(
                 ::symlinkat(QFile::encodeName(outside).constData(), folder, body.constData()), 0);
         },
         "invalidResponse"},
    };
    const ProductArtifact artifact = scriptedArtifact();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cache = home.makeDirectory(cachePath);
        home.writeFile(cachePath + QLatin1Char('/') + partialName, packageBytes().left(1000));
        ReleaseDownloader downloader(home.path(), std::make_shared<ScriptedTransport>(c.arrange));
        stop = std::stop_source();

        EXPECT_EQ(outcomeOf(downloader.download(artifact, {}, stop.get_token())), c.outcome);

        EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot),
                  QStringList{partialName});
        EXPECT_EQ(home.readFile(cachePath + QLatin1Char('/') + partialName),
                  packageBytes().left(1000));
        EXPECT_EQ(home.readFile(QStringLiteral("elsewhere/target")), "outside");
    }
}

// The digest is taken while the body arrives, over the bytes of a resumed partial file read
// before the transfer and the pieces the transport hands over: once the body is there, the
// package is not read again. A transport that hands over nothing leaves it to the file.
TEST(ReleaseDownloaderAfterTheTransfer, TheDigestComesFromThePiecesHandedOver) {
    TemporaryHome home;
    const QByteArray& p = packageBytes();
    const struct {
        const char* name;
        QByteArray partial;
        int status;
        QByteArray body;
        bool handsOverPieces;
        std::string outcome;
        // Reads once the body has arrived: only an append reads (the body, then its end).
        int readsAfterwards;
    } cases[] = {
        {"whole body over a partial file", p.left(1000), 200, p, true, "ok", 0},
        {"whole body with a wrong byte", {}, 200, withWrongByte(), true, "hashMismatch", 0},
        {"range after the partial file", p.left(1000), 206, p.mid(1000), true, "ok", 2},
        {"range after a partial file of other bytes", withWrongByte().left(3000), 206, p.mid(3000),
         true, "hashMismatch", 2},
        {"nothing handed over: the file is read", {}, 200, p, false, "ok", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(home.filePath(cachePath)).removeRecursively();
        const QString cache = home.makeDirectory(cachePath);
        if (!c.partial.isEmpty()) {
            home.writeFile(cachePath + QLatin1Char('/') + partialName, c.partial);
        }
        std::optional<InjectedFault> reads;
        const auto countReads = [&](int, const QByteArray&) {
            reads.emplace(Fault{.call = "read", .nth = 1'000'000});
        };
        const QByteArray contentRange =
            "bytes " + QByteArray::number(c.partial.size()) + "-4999/5000";
        ReleaseDownloader downloader(
            home.path(), std::make_shared<ScriptedTransport>(countReads, c.status, c.body,
                                                             contentRange, c.handsOverPieces));

        EXPECT_EQ(outcomeOf(downloader.download(scriptedArtifact(), {})), c.outcome);

        ASSERT_TRUE(reads.has_value());
        EXPECT_EQ(reads->seen(), c.readsAfterwards);
        reads.reset();
        EXPECT_EQ(QFileInfo::exists(cache + QLatin1Char('/') + packageName), c.outcome == "ok");
    }
}

// Each report costs the caller a post to its own thread, and a body comes in thousands of pieces:
// while it arrives, the caller hears of it at most once per 50 ms, and always of its last piece.
TEST(ReleaseDownloaderProgress, ReportsWhileTheBodyArrivesArePacedAndEndWithTheLastPiece) {
    TemporaryHome home;
    const QByteArray bytes = patternBytes(2'000'000, 3); // 2000 pieces
    ReleaseDownloader downloader(
        home.path(), std::make_shared<ScriptedTransport>([](int, const QByteArray&) {}, 200, bytes,
                                                         QByteArray(), true));
    std::vector<ReleaseDownloadProgress> reports;
    const auto started = std::chrono::steady_clock::now();

    EXPECT_EQ(outcomeOf(downloader.download(
                  scriptedArtifact(bytes),
                  [&](const ReleaseDownloadProgress& report) { reports.push_back(report); })),
              "ok");

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Before the transfer, while the body arrives, the whole package.
    ASSERT_GE(reports.size(), 3u);
    const std::vector<ReleaseDownloadProgress> inTransfer(reports.begin() + 1, reports.end() - 1);
    EXPECT_EQ(inTransfer.back(), ReleaseDownloadProgress(bytes.size(), bytes.size()));
    // The first at once, one per 50 ms after it, and the last held back: true at any speed.
    EXPECT_LE(inTransfer.size(), std::size_t(elapsed / std::chrono::milliseconds(50)) + 2);
}

namespace {

// The answer the scripted transport gives: the whole package, or its last 4000 bytes as a range
// after a partial file of 1000.
enum class Answer { whole, range, wrongByte };

// One failing system call of a download: where the fault is armed (before the call, or once the
// body has arrived, so that only the placing of the body is counted), what it does, and what
// the call reports and leaves in the cache.
struct FileFault {
    const char* name;
    Answer answer;
    Fault fault;
    bool armedOnceTheBodyArrived = true;
    bool wrongPackageCached = false;
    const char* outcome;
    std::optional<QByteArray> partialLeft;
    std::optional<QByteArray> packageLeft = std::nullopt;
};

std::vector<FileFault> fileFaults(const QString& partialPath) {
    const QByteArray& p = packageBytes();
    const QByteArray head = p.left(1000);
    const auto fault = [](const char* call, int nth, int error) {
        return Fault{.call = call, .nth = nth, .error = error};
    };
    // Runs right after the nth call: the partial file vanishes, or a folder takes its place.
    const auto afterwards = [partialPath](const char* call, int nth, bool folder) {
        return Fault{.call = call, .nth = nth, .action = FaultAction::runAfter, .run = [=] {
                         ASSERT_TRUE(QFile::remove(partialPath));
                         if (folder) {
                             ASSERT_TRUE(QDir().mkdir(partialPath));
                         }
                     }};
    };
    return {
        // A whole body becomes the partial file: open, mode, flush, rename.
        {.name = "opening the body fails",
         .answer = Answer::whole,
         .fault = fault("openat", 1, EMFILE),
         .outcome = "fileSystem 24",
         .partialLeft = head},
        {.name = "the body's mode change fails",
         .answer = Answer::whole,
         .fault = fault("fchmod", 1, EPERM),
         .outcome = "fileSystem 1",
         .partialLeft = head},
        {.name = "flushing the body fails",
         .answer = Answer::whole,
         .fault = fault("fsync", 1, EIO),
         .outcome = "fileSystem 5",
         .partialLeft = head},
        {.name = "renaming the body to the partial file fails",
         .answer = Answer::whole,
         .fault = fault("renameat", 1, EXDEV),
         .outcome = "fileSystem 18",
         .partialLeft = head},
        // A range is appended to the partial file: open, write, flush.
        {.name = "opening the partial file for appending fails",
         .answer = Answer::range,
         .fault = fault("openat", 2, EACCES),
         .outcome = "fileSystem 13",
         .partialLeft = head},
        {.name = "appending fails",
         .answer = Answer::range,
         .fault = fault("write", 1, ENOSPC),
         .outcome = "fileSystem 28",
         .partialLeft = head},
        {.name = "flushing the appended partial file fails",
         .answer = Answer::range,
         .fault = fault("fsync", 1, EIO),
         .outcome = "fileSystem 5",
         .partialLeft = p},
        // Reading is the file manager's business and passes as it is.
        {.name = "reading the body fails",
         .answer = Answer::range,
         .fault = fault("read", 1, EIO),
         .outcome = "system_error 5",
         .partialLeft = head},
        // The assembled partial file becomes the package: mode, rename.
        {.name = "the partial file's mode change fails",
         .answer = Answer::whole,
         .fault = fault("fchmod", 2, EPERM),
         .outcome = "fileSystem 1",
         .partialLeft = p},
        {.name = "renaming the partial file to the package fails",
         .answer = Answer::whole,
         .fault = fault("renameat", 2, EIO),
         .outcome = "fileSystem 5",
         .partialLeft = p},
        // A digest mismatch removes the partial file; a failed removal is reported instead.
        {.name = "removing a partial file of the wrong digest fails",
         .answer = Answer::wrongByte,
         .fault = fault("unlinkat", 1, EBUSY),
         .outcome = "fileSystem 16",
         .partialLeft = withWrongByte()},
        // Before the transfer: whatever stands at the package path is removed.
        {.name = "removing a package of the wrong size fails",
         .answer = Answer::whole,
         .fault = fault("unlinkat", 1, EACCES),
         .armedOnceTheBodyArrived = false,
         .wrongPackageCached = true,
         .outcome = "fileSystem 13",
         .partialLeft = head,
         .packageLeft = p.left(10)},
        // The partial file is gone, or no file, once it was assembled: not a short body.
        {.name = "the partial file vanishes after the rename",
         .answer = Answer::whole,
         .fault = afterwards("renameat", 1, false),
         .outcome = "fileSystem 2",
         .partialLeft = std::nullopt},
        {.name = "a folder replaces the partial file after the rename",
         .answer = Answer::whole,
         .fault = afterwards("renameat", 1, true),
         .outcome = "fileSystem 21",
         .partialLeft = std::nullopt},
        {.name = "the partial file vanishes after the append",
         .answer = Answer::range,
         .fault = afterwards("fsync", 1, false),
         .outcome = "fileSystem 2",
         .partialLeft = std::nullopt},
    };
}

} // namespace

TEST(ReleaseDownloaderFileFaults, EachFailingCallIsReportedWithItsErrnoAndLeavesTheCacheAsItWas) {
    TemporaryHome home;
    const QString cache = home.filePath(cachePath);
    const QString partialPath = cache + QLatin1Char('/') + partialName;
    for (const FileFault& row : fileFaults(partialPath)) {
        SCOPED_TRACE(row.name);
        QDir(cache).removeRecursively();
        home.makeDirectory(cachePath);
        home.writeFile(cachePath + QLatin1Char('/') + partialName, packageBytes().left(1000));
        if (row.wrongPackageCached) {
            home.writeFile(cachePath + QLatin1Char('/') + packageName, packageBytes().left(10));
        }
        std::optional<InjectedFault> fault;
        if (!row.armedOnceTheBodyArrived) {
            fault.emplace(row.fault);
        }
        const auto arm = [&](int, const QByteArray&) {
            if (row.armedOnceTheBodyArrived) {
                fault.emplace(row.fault);
            }
        };
        const auto transport =
            row.answer == Answer::range
                ? std::make_shared<ScriptedTransport>(arm, 206, packageBytes().mid(1000),
                                                      "bytes 1000-4999/5000")
                : std::make_shared<ScriptedTransport>(
                      arm, 200, row.answer == Answer::wrongByte ? withWrongByte() : packageBytes());
        ReleaseDownloader downloader(home.path(), transport);

        EXPECT_EQ(outcomeOf(downloader.download(scriptedArtifact(), {})), row.outcome);

        ASSERT_TRUE(fault.has_value());
        EXPECT_TRUE(fault->fired());
        fault.reset();
        const auto bytesAt = [&](const QString& name) -> std::optional<QByteArray> {
            if (!QFileInfo(cache + QLatin1Char('/') + name).isFile()) {
                return std::nullopt;
            }
            return home.readFile(cachePath + QLatin1Char('/') + name);
        };
        EXPECT_EQ(bytesAt(partialName), row.partialLeft);
        EXPECT_EQ(bytesAt(packageName), row.packageLeft);
        QStringList others = QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        others.removeAll(packageName);
        others.removeAll(partialName);
        EXPECT_EQ(others, QStringList()); // the body file is removed on every exit
    }
}

// A stop while a range is appended ends the download after the chunk being written: the partial
// file then holds exactly the chunks written before the stop, for the next call to resume after.
TEST(ReleaseDownloaderFileFaults, AStopBetweenChunksKeepsExactlyTheChunksAppended) {
    TemporaryHome home;
    constexpr qsizetype chunk = 1'048'576;
    const QByteArray bytes = patternBytes(3 * chunk + 17, 5);
    home.writeFile(cachePath + QLatin1Char('/') + partialName, bytes.left(1000));
    std::stop_source stop;
    std::optional<InjectedFault> fault;
    const auto transport = std::make_shared<ScriptedTransport>(
        [&](int, const QByteArray&) {
            // The second chunk's write is the last: the stop comes right after it.
            fault.emplace(
                Fault{.call = "write", .nth = 2, .action = FaultAction::runAfter, .run = [&] {
                          stop.request_stop();
                      }});
        },
        206, bytes.mid(1000),
        "bytes 1000-" + QByteArray::number(bytes.size() - 1) + '/' +
            QByteArray::number(bytes.size()));
    ReleaseDownloader downloader(home.path(), transport);

    EXPECT_EQ(outcomeOf(downloader.download(scriptedArtifact(bytes), {}, stop.get_token())),
              "cancelled");

    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->seen(), 2);
    EXPECT_EQ(home.readFile(cachePath + QLatin1Char('/') + partialName),
              bytes.left(1000 + 2 * chunk));
    EXPECT_EQ(QDir(home.filePath(cachePath))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{partialName});
}

TEST(ReleaseDownloaderWithNginx, ResumesAgainstARealServer) {
    TemporaryHome home;
    const QByteArray bytes = patternBytes(3 * 1024 * 1024 + 17, 7);
    const QString root = home.makeDirectory(QStringLiteral("www"));
    home.writeFile(QStringLiteral("www/synth.pkg"), bytes);
    TestCertificateAuthority authority;
    NginxServer nginx(authority, root);
    ReleaseDownloader downloader(
        home.path(), std::make_shared<CurlFileDownloadTransport>(authority.clientConfiguration()));
    ProductArtifact artifact;
    artifact.artifactId = QStringLiteral("varnel-synthesizer-1.2.3");
    artifact.url = nginx.url(QStringLiteral("/synth.pkg"));
    artifact.sizeBytes = bytes.size();
    artifact.sha256 = digestOf(bytes);
    const qsizetype offset = 1024 * 1024 + 5;
    home.writeFile(cachePath + QLatin1Char('/') + partialName, bytes.left(offset));
    std::vector<ReleaseDownloadProgress> reports;

    const QString path = runSync(downloader.download(
        artifact, [&](const ReleaseDownloadProgress& report) { reports.push_back(report); }));

    EXPECT_EQ(home.readFile(cachePath + QLatin1Char('/') + packageName), bytes);
    EXPECT_EQ(path, home.filePath(cachePath + QLatin1Char('/') + packageName));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), ReleaseDownloadProgress(offset, bytes.size()));
    // nginx answered the range: the reports go on from the offset, never back to 0.
    for (const ReleaseDownloadProgress& report : reports) {
        EXPECT_GE(report.receivedBytes(), offset);
    }
    EXPECT_EQ(reports.back(), ReleaseDownloadProgress(bytes.size(), bytes.size()));

    // A partial file of other bytes: the range is appended, the digest does not match, and the
    // next call fetches everything.
    QFile::remove(home.filePath(cachePath + QLatin1Char('/') + packageName));
    home.writeFile(cachePath + QLatin1Char('/') + partialName, patternBytes(offset, 9));
    EXPECT_EQ(outcomeOf(downloader.download(artifact, {})), "hashMismatch");
    EXPECT_FALSE(QFileInfo::exists(home.filePath(cachePath + QLatin1Char('/') + partialName)));
    EXPECT_EQ(runSync(downloader.download(artifact, {})), path);
    EXPECT_EQ(home.readFile(cachePath + QLatin1Char('/') + packageName), bytes);
}
