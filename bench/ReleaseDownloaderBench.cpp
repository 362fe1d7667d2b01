// What a user waits for when the manager downloads a package: each round starts a fresh process
// that downloads one artifact through the downloader as the composition root builds it (one
// ReleaseDownloader on one CurlFileDownloadTransport) into an empty cache, from nginx on
// loopback TLS. The rounds take turns, in a rotating order, with the two references on the
// same file:
//   streaming limit: curl -s URL | openssl dgst -sha256   (transfer and digest, nothing stored)
//   flush:           a write of the same bytes into the cache's file system, then one fsync,
//                    whose time is what the download's flush of the package costs at least
// Every round gives two ratios: wall time over (streaming limit + flush), and CPU time (user and
// system, all threads and children, from wait4) over that of curl and openssl. The medians and
// ranges of the per-round ratios are printed, with the download's peak memory (its own VmHWM), for
// a 64 MiB and a 1 GiB package, and for bodies in small pieces: nginx sends a file in large ones,
// so these come from the tests' HTTPS server (cpp-httplib, in this process), chunked (a 64 MiB
// package in chunks of 16 bytes, a 4 MiB one in chunks of 1 byte), the streaming limit fetching
// from the same server.
//
//   ReleaseDownloaderBench [rounds]      (default 5)
#include "release/CurlFileDownloadTransport.h"
#include "release/ReleaseDownloader.h"

#include "HTTPSTestServer.h"
#include "NginxServer.h"
#include "RunSync.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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

// The resident high-water mark of this process, as /proc tells it. wait4's max RSS of a child
// would also count the address space of the bench it was started from (posix_spawn shares it
// until the child's exec), which holds the body that the test server sends.
long ownPeakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read /proc/self/status");
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// The child's part: one download into the empty cache of `home`, as the program makes it; prints
// its peak memory in KiB.
int downloadOnce(const QStringList& arguments) {
    // home, CA file, URL, size, digest
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(arguments[1]));
    ReleaseDownloader downloader(arguments[0], std::make_shared<CurlFileDownloadTransport>(tls));
    ProductArtifact artifact;
    artifact.artifactId = QStringLiteral("bench");
    artifact.url = QUrl(arguments[2]);
    artifact.sizeBytes = arguments[3].toLongLong();
    artifact.sha256 = arguments[4];
    test::runSync(downloader.download(artifact, {}));
    std::printf("%ld\n", ownPeakKiB());
    return 0;
}

// A finished child process, measured from outside.
struct Run {
    double wall = 0;
    // User and system time of the process, all its threads and the children it waited for.
    double cpu = 0;
    std::string output;
};

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Starts the program, reads its standard output to the end and waits for it with wait4.
Run measure(const std::vector<std::string>& command) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    Run run;
    std::array<char, 4096> buffer{};
    for (ssize_t count; (count = ::read(pipe[0], buffer.data(), buffer.size())) != 0;) {
        if (count > 0) {
            run.output.append(buffer.data(), std::size_t(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipe[0]);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + command[0]);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command[0] + " " + command[1] + " failed");
    }
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

// Writes a copy of `source` to `target` and returns the time of the fsync that follows.
double flushSeconds(const QString& source, const QString& target) {
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(target).constData(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot copy for the flush");
    }
    std::vector<char> block(mebibyte);
    for (ssize_t count; (count = ::read(in, block.data(), block.size())) > 0;) {
        if (::write(out, block.data(), std::size_t(count)) != count) {
            throw std::runtime_error("cannot copy for the flush");
        }
    }
    QElapsedTimer timer;
    timer.start();
    ::fsync(out);
    const double flush = double(timer.nsecsElapsed()) / 1e9;
    ::close(out);
    ::close(in);
    QFile::remove(target);
    return flush;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printSpread(const char* what, const std::vector<double>& values, const char* goal) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("  %s: median %.2f, range %.2f to %.2f%s\n", what, median(values), *low, *high,
                goal);
}

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toStdString() : "unknown";
}

struct Bench {
    Bench() {
        if (!scratch.isValid()) {
            throw std::runtime_error("no scratch folder");
        }
        QDir(scratch.path()).mkpath(QStringLiteral("www"));
        QFile ca(caPath());
        if (!ca.open(QIODevice::WriteOnly) ||
            ca.write(QByteArray::fromStdString(authority.certificatePEM())) < 0) {
            throw std::runtime_error("cannot write the CA certificate");
        }
        ca.close();
        nginx.emplace(authority, scratch.filePath(QStringLiteral("www")));
    }

    QString caPath() const { return scratch.filePath(QStringLiteral("ca.pem")); }

    // The package of `size` bytes, from nginx.
    void nginxRounds(const char* title, qint64 size, int count) {
        const QString name = QStringLiteral("package-%1.pkg").arg(size);
        const QString package = scratch.filePath(QStringLiteral("www/") + name);
        const QString digest = writePackage(package, size);
        rounds(title, nginx->url(QLatin1Char('/') + name), package, size, digest, count);
    }

    // The package of `size` bytes, from the test server in chunks of `chunkSize` bytes.
    void chunkedRounds(const char* title, qint64 size, std::size_t chunkSize, int count) {
        const QString package = scratch.filePath(QStringLiteral("chunked.pkg"));
        const QString digest = writePackage(package, size);
        QFile file(package);
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the package");
        }
        chunking.route(
            "GET", "/chunked.pkg",
            test::TestResponse::chunked(200, {}, file.readAll().toStdString(), chunkSize));
        rounds(title, chunking.url(QStringLiteral("/chunked.pkg")), package, size, digest, count);
    }

    // Rounds of the three runs on `package`, served at `packageURL`, in a rotating order.
    void rounds(const char* title, const QUrl& packageURL, const QString& package, qint64 size,
                const QString& digest, int count) {
        const std::string url = packageURL.toString().toStdString();
        const QString home = scratch.filePath(QStringLiteral("home"));
        const std::vector<std::string> download = {
            QCoreApplication::applicationFilePath().toStdString(),
            "--download",
            home.toStdString(),
            caPath().toStdString(),
            url,
            std::to_string(size),
            digest.toStdString()};
        const std::vector<std::string> streaming = {"bash", "-c",
                                                    "curl -sS --fail --cacert '" +
                                                        caPath().toStdString() + "' '" + url +
                                                        "' | openssl dgst -sha256"};

        std::printf("%s, load average at the start: %s\n", title, loadAverage().c_str());
        std::vector<double> wallRatios, cpuRatios, peaks;
        for (int round = 0; round < count; ++round) {
            std::optional<Run> downloaded, streamed;
            std::optional<double> flush;
            for (int turn = 0; turn < 3; ++turn) {
                switch ((round + turn) % 3) {
                case 0:
                    QDir(home).removeRecursively();
                    QDir().mkpath(home);
                    downloaded = measure(download);
                    break;
                case 1:
                    streamed = measure(streaming);
                    if (streamed->output.find(digest.toStdString()) == std::string::npos) {
                        throw std::runtime_error("the streaming limit gave another digest");
                    }
                    break;
                case 2:
                    flush = flushSeconds(package, scratch.filePath(QStringLiteral("flush-copy")));
                    break;
                }
            }
            wallRatios.push_back(downloaded->wall / (streamed->wall + *flush));
            cpuRatios.push_back(downloaded->cpu / streamed->cpu);
            peaks.push_back(std::stod(downloaded->output) / 1024);
            std::printf("  round %d: download %.2f s, %.2f s CPU, %.1f MiB | curl|openssl %.2f s, "
                        "%.2f s CPU | fsync %.2f s | wall ratio %.2f, CPU ratio %.2f\n",
                        round + 1, downloaded->wall, downloaded->cpu, peaks.back(), streamed->wall,
                        streamed->cpu, *flush, wallRatios.back(), cpuRatios.back());
            std::fflush(stdout);
        }
        QDir(home).removeRecursively();
        QFile::remove(package);
        printSpread("wall / (streaming limit + fsync)", wallRatios, " (goal: at most 1.3)");
        printSpread("CPU / CPU of curl and openssl", cpuRatios, " (goal: at most 1.5)");
        printSpread("peak memory of the download, MiB", peaks, " (goal: under 32, flat)");
        std::printf("  load average at the end: %s\n\n", loadAverage().c_str());
    }

    QTemporaryDir scratch{QDir::tempPath() + QStringLiteral("/varnel-download-bench-XXXXXX")};
    test::TestCertificateAuthority authority;
    std::optional<test::NginxServer> nginx;
    test::HTTPSTestServer chunking{authority};
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--download") && arguments.size() == 6) {
        return downloadOnce(arguments.mid(1));
    }
    const int rounds = std::max(1, arguments.value(0, QStringLiteral("5")).toInt());
    Bench bench;
    bench.nginxRounds("64 MiB", 64 * mebibyte, rounds);
    bench.nginxRounds("1 GiB", 1024 * mebibyte, rounds);
    bench.chunkedRounds("64 MiB in chunks of 16 bytes", 64 * mebibyte, 16, rounds);
    bench.chunkedRounds("4 MiB in chunks of 1 byte", 4 * mebibyte, 1, rounds);
    return 0;
}
