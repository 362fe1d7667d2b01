// Downloads a 1 GiB package from nginx on loopback TLS with the downloader and compares it with
// the two limits of the same transfer, run by turns in the same session (downloader, streaming
// limit, transfer limit, downloader, ...):
//   streaming limit: curl -s URL | openssl dgst -sha256   (transfer and digest, nothing stored)
//   transfer limit:  curl -so /dev/null URL
// The transport alone (the transfer into the body file, nothing else) takes its turn
// too, to show where the time goes. Prints wall time and CPU time (all threads of the process; of
// curl and openssl for the references), the time of one fsync of a 1 GiB file (the downloader
// flushes the package), and the peak memory of a fresh process that downloads 64 MiB and one that
// downloads 1 GiB.
//
//   ReleaseDownloaderBench [repetitions]      (default 3)
#include "common/FileOperations.h"
#include "release/CurlFileDownloadTransport.h"
#include "release/ReleaseDownloader.h"

#include "NginxServer.h"
#include "RunSync.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace varnel;

constexpr qint64 mebibyte = 1024 * 1024;

// Writes a package of pseudo-random bytes one mebibyte at a time and returns its digest.
QString writePackage(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write the package");
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(mebibyte, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15u;
    for (qint64 written = 0; written < size; written += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const QByteArrayView part(block.constData(),
                                  std::min<qint64>(block.size(), size - written));
        file.write(part.data(), part.size());
        hash.addData(part);
    }
    return QString::fromLatin1(hash.result().toHex());
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
    double wall = 0;
    double cpu = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

ProductArtifact artifactFor(const QString& url, qint64 size, const QString& sha256) {
    ProductArtifact artifact;
    artifact.artifactId = QStringLiteral("bench");
    artifact.url = QUrl(url);
    artifact.sizeBytes = size;
    artifact.sha256 = sha256;
    return artifact;
}

// The child's part: one download into `home`, then the peak resident size of this process.
int measurePeakMemory(const QStringList& arguments) {
    // home, CA file, URL, size, digest
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(arguments[1]));
    ReleaseDownloader downloader(arguments[0], std::make_shared<CurlFileDownloadTransport>(tls));
    test::runSync(downloader.download(
        artifactFor(arguments[2], arguments[3].toLongLong(), arguments[4]), {}));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}

// Packages, nginx serving them, the downloader of the timed runs.
struct Setup {
    Setup() {
        if (!scratch.isValid()) {
            throw std::runtime_error("no scratch folder");
        }
        QDir(scratch.path()).mkpath(QStringLiteral("www"));
        QDir(scratch.path()).mkpath(QStringLiteral("home"));
        QFile ca(caPath());
        if (!ca.open(QIODevice::WriteOnly) ||
            ca.write(QByteArray::fromStdString(authority.certificatePEM())) < 0) {
            throw std::runtime_error("cannot write the CA certificate");
        }
        ca.close();
        nginx.emplace(authority, scratch.filePath(QStringLiteral("www")));
        downloader = std::make_unique<ReleaseDownloader>(
            scratch.filePath(QStringLiteral("home")),
            std::make_shared<CurlFileDownloadTransport>(authority.clientConfiguration()));
    }

    QString caPath() const { return scratch.filePath(QStringLiteral("ca.pem")); }

    // A package of `size` bytes on the server: its URL and digest.
    std::pair<QString, QString> serve(const QString& name, qint64 size) {
        const QString digest = writePackage(scratch.filePath(QStringLiteral("www/") + name), size);
        return {nginx->url(QLatin1Char('/') + name).toString(), digest};
    }

    QTemporaryDir scratch{QDir::tempPath() + QStringLiteral("/varnel-download-bench-XXXXXX")};
    test::TestCertificateAuthority authority;
    std::optional<test::NginxServer> nginx;
    std::unique_ptr<ReleaseDownloader> downloader;
};

Sample timeDownload(Setup& setup, const ProductArtifact& artifact) {
    QFile::remove(setup.downloader->directory() + QStringLiteral("/bench.pkg"));
    const double cpu = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    test::runSync(setup.downloader->download(artifact, {}));
    return {timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_SELF) - cpu};
}

// The transfer alone: the transport writes the body into a file of the cache folder, without a
// digest, a flush or a rename. What the download takes beyond it is theirs.
Sample timeTransport(Setup& setup, const ProductArtifact& artifact) {
    const UniqueFd folder = files::openDirectory(setup.downloader->directory());
    CurlFileDownloadTransport transport(setup.authority.clientConfiguration());
    const double cpu = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    const FileDownload body = test::runSync(
        transport.download(HTTPRequest(artifact.url, artifact.sizeBytes), folder.get(), {}, {}));
    const Sample sample{timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_SELF) - cpu};
    files::removeEntry(folder.get(), body.fileName);
    return sample;
}

// A shell pipeline; its CPU time is that of its processes, collected when they are waited for.
Sample timeShell(const QString& command, const QByteArray& expectedStart) {
    const double cpu = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    QProcess shell;
    shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
    if (!shell.waitForFinished(-1) || shell.exitCode() != 0 ||
        !shell.readAllStandardOutput().contains(expectedStart)) {
        throw std::runtime_error("reference failed: " + command.toStdString());
    }
    return {timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_CHILDREN) - cpu};
}

// The time of one fsync of a freshly written file of `size` bytes in the cache's file system.
double fsyncSeconds(const QString& path, qint64 size) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write the flush probe");
    }
    const QByteArray block(mebibyte, 'f');
    for (qint64 written = 0; written < size; written += block.size()) {
        if (::write(fd, block.constData(), std::size_t(block.size())) != block.size()) {
            throw std::runtime_error("cannot write the flush probe");
        }
    }
    QElapsedTimer timer;
    timer.start();
    ::fsync(fd);
    const double seconds = timer.nsecsElapsed() / 1e9;
    ::close(fd);
    QFile::remove(path);
    return seconds;
}

long peakMemoryKiB(Setup& setup, const QString& url, qint64 size, const QString& digest) {
    const QString home = setup.scratch.filePath(QStringLiteral("peak-home"));
    QDir(home).removeRecursively();
    QDir().mkpath(home);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--peak-memory"), home, setup.caPath(), url, QString::number(size),
                 digest});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        throw std::runtime_error("the peak-memory run failed: " +
                                 child.readAllStandardError().toStdString());
    }
    QDir(home).removeRecursively();
    return child.readAllStandardOutput().trimmed().toLong();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--peak-memory") && arguments.size() == 6) {
        return measurePeakMemory(arguments.mid(1));
    }
    const int repetitions = std::max(1, arguments.value(0, QStringLiteral("3")).toInt());

    Setup setup;
    const qint64 size = 1024 * mebibyte;
    const auto [url, digest] = setup.serve(QStringLiteral("large.pkg"), size);
    const auto [smallURL, smallDigest] = setup.serve(QStringLiteral("small.pkg"), 64 * mebibyte);
    const ProductArtifact artifact = artifactFor(url, size, digest);
    const QString curl =
        QStringLiteral("curl -sS --fail --cacert '%1' '%2'").arg(setup.caPath(), url);
    const QString streaming = curl + QStringLiteral(" | openssl dgst -sha256");
    const QString transfer = QStringLiteral("%1 -o /dev/null && echo transferred").arg(curl);

    std::vector<Sample> project, streamed, transferred, transported;
    for (int i = 0; i < repetitions; ++i) {
        project.push_back(timeDownload(setup, artifact));
        streamed.push_back(timeShell(streaming, digest.toLatin1()));
        transported.push_back(timeTransport(setup, artifact));
        transferred.push_back(timeShell(transfer, "transferred"));
        std::printf("run %d: download %.2f s (%.2f s CPU) | curl|openssl %.2f s (%.2f s CPU) | "
                    "transport alone %.2f s (%.2f s CPU) | curl -o /dev/null %.2f s (%.2f s "
                    "CPU)\n",
                    i + 1, project.back().wall, project.back().cpu, streamed.back().wall,
                    streamed.back().cpu, transported.back().wall, transported.back().cpu,
                    transferred.back().wall, transferred.back().cpu);
        std::fflush(stdout);
    }
    const auto wall = [](const std::vector<Sample>& samples) {
        std::vector<double> values;
        for (const Sample& sample : samples) {
            values.push_back(sample.wall);
        }
        return median(values);
    };
    const auto cpu = [](const std::vector<Sample>& samples) {
        std::vector<double> values;
        for (const Sample& sample : samples) {
            values.push_back(sample.cpu);
        }
        return median(values);
    };
    const double flush =
        fsyncSeconds(setup.scratch.filePath(QStringLiteral("home/flush-probe")), size);

    std::printf("\n1 GiB, medians of %d interleaved runs:\n", repetitions);
    std::printf("  download                     %6.2f s  %6.2f s CPU (all threads)\n",
                wall(project), cpu(project));
    std::printf("  streaming limit (curl|openssl) %4.2f s  %6.2f s CPU\n", wall(streamed),
                cpu(streamed));
    std::printf("  transport alone (no hash)   %5.2f s  %6.2f s CPU\n", wall(transported),
                cpu(transported));
    std::printf("  transfer limit (curl)        %6.2f s  %6.2f s CPU\n", wall(transferred),
                cpu(transferred));
    std::printf("  fsync of a 1 GiB file        %6.2f s\n", flush);
    std::printf("time / streaming limit = %.2f (goal: at most 1.3, plus the fsync: %.2f)\n",
                wall(project) / wall(streamed), (1.3 * wall(streamed) + flush) / wall(streamed));
    std::printf("time / transfer limit = %.2f\n", wall(project) / wall(transferred));
    std::printf("CPU / CPU of curl and openssl = %.2f (goal: at most 1.5)\n",
                cpu(project) / cpu(streamed));
    std::printf("peak memory of a process downloading 64 MiB: %ld KiB\n",
                peakMemoryKiB(setup, smallURL, 64 * mebibyte, smallDigest));
    std::printf("peak memory of a process downloading 1 GiB:  %ld KiB\n",
                peakMemoryKiB(setup, url, size, digest));
    return 0;
}
