// Downloads a 1 GiB package from nginx on loopback TLS with the downloader, and the same file
// with `curl -o FILE && sha256sum FILE`, in the same run; prints the time ratio and the peak
// memory of this process after a 64 MiB and after the 1 GiB download.
#include "BenchmarkRatio.h"

#include "release/ReleaseDownloader.h"

#include "NginxServer.h"
#include "RunSync.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

using namespace varnel;

constexpr qint64 mebibyte = 1024 * 1024;

struct Package {
    QString name;
    qint64 size;
    QString sha256;
};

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

long peakMemoryMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Everything the runs share: the packages, nginx serving them, and the downloader.
struct Setup {
    Setup() {
        if (!scratch.isValid()) {
            throw std::runtime_error("no scratch folder");
        }
        QDir(scratch.path()).mkpath(QStringLiteral("www"));
        QDir(scratch.path()).mkpath(QStringLiteral("home"));
        for (Package& package : packages) {
            package.sha256 =
                writePackage(scratch.filePath(QStringLiteral("www/") + package.name), package.size);
        }
        QFile ca(scratch.filePath(QStringLiteral("ca.pem")));
        if (!ca.open(QIODevice::WriteOnly) ||
            ca.write(QByteArray::fromStdString(authority.certificatePEM())) < 0) {
            throw std::runtime_error("cannot write the CA certificate");
        }
        nginx.emplace(authority, scratch.filePath(QStringLiteral("www")));
        downloader = std::make_unique<ReleaseDownloader>(
            scratch.filePath(QStringLiteral("home")),
            std::make_shared<NetworkAccessFileDownloadTransport>(authority.clientConfiguration()));
    }

    ProductArtifact artifact(const Package& package) const {
        ProductArtifact artifact;
        artifact.artifactId = package.name.chopped(4);
        artifact.url = nginx->url(QLatin1Char('/') + package.name);
        artifact.sizeBytes = package.size;
        artifact.sha256 = package.sha256;
        return artifact;
    }

    QTemporaryDir scratch{QDir::tempPath() + QStringLiteral("/varnel-download-bench-XXXXXX")};
    Package packages[2] = {{QStringLiteral("small.pkg"), 64 * mebibyte, {}},
                           {QStringLiteral("large.pkg"), 1024 * mebibyte, {}}};
    test::TestCertificateAuthority authority;
    std::optional<test::NginxServer> nginx;
    std::unique_ptr<ReleaseDownloader> downloader;
};

Setup* setup = nullptr;

void download(benchmark::State& state, int index) {
    const Package& package = setup->packages[index];
    const ProductArtifact artifact = setup->artifact(package);
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(setup->downloader->directory() + QLatin1Char('/') + package.name);
        state.ResumeTiming();
        const QString path = test::runSync(setup->downloader->download(artifact, {}));
        benchmark::DoNotOptimize(path);
    }
    state.SetBytesProcessed(state.iterations() * package.size);
    state.counters["peak_MiB"] = double(peakMemoryMiB());
}

void curlAndSha256sum(benchmark::State& state) {
    const Package& package = setup->packages[1];
    const QString file = setup->scratch.filePath(QStringLiteral("curl.pkg"));
    const QString command =
        QStringLiteral("curl -sS --fail --cacert '%1' -o '%2' '%3' && sha256sum '%2'")
            .arg(setup->scratch.filePath(QStringLiteral("ca.pem")), file,
                 setup->nginx->url(QLatin1Char('/') + package.name).toString());
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(file);
        state.ResumeTiming();
        QProcess shell;
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
        if (!shell.waitForFinished(-1) || shell.exitCode() != 0 ||
            !shell.readAllStandardOutput().startsWith(package.sha256.toLatin1())) {
            state.SkipWithError("curl or sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * package.size);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    Setup shared;
    setup = &shared;
    benchmark::RegisterBenchmark("download_64MiB", download, 0)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("download_1GiB", download, 1)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("curl_sha256sum_1GiB", curlAndSha256sum)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return varnel::bench::runAndPrintRatio(argc, argv, "download_1GiB/iterations:3/real_time",
                                           "curl_sha256sum_1GiB/iterations:3/real_time");
}
