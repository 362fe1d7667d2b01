// Removes an installed product of 50,000 files with the uninstaller, and the same tree with
// `rm -rf`, in the same run. The uninstaller's own steps (plans, journal, four renames) do not
// grow with the file count; its clean-up, the deletion of the committed session, does, and is
// measured on its own through a recovery that purges a committed session of the same tree. A
// removal of a product of four files shows the steps without a clean-up worth the name.
#include "BenchmarkRatio.h"

#include "product/ProductUninstaller.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

using namespace varnel;

constexpr int largeProduct = 50000;
constexpr int filesPerFolder = 100;
const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");

void makeFolders(const std::string& base, const std::string& relativePath) {
    for (std::size_t slash = relativePath.find('/'); slash != std::string::npos;
         slash = relativePath.find('/', slash + 1)) {
        ::mkdir((base + relativePath.substr(0, slash)).c_str(), 0700);
    }
    ::mkdir((base + relativePath).c_str(), 0700);
}

// The four managed folders with `fileCount` small files between them, 100 to a folder.
void installProduct(const QString& home, int fileCount) {
    const std::string base = QFile::encodeName(home).toStdString() + '/';
    const std::string contents(512, 'v');
    for (int file = 0; file < fileCount; ++file) {
        const auto& row = ProductUninstallPlanner::manifest[std::size_t(file % 4)];
        const std::string folder = row.relativePath.toString().toStdString() +
                                   "/Contents/Resources/" +
                                   std::to_string(file / 4 / filesPerFolder);
        if (file / 4 % filesPerFolder == 0) {
            makeFolders(base, folder);
        }
        const std::string path = base + folder + '/' + std::to_string(file) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, contents.data(), contents.size()) != ssize_t(contents.size())) {
            throw std::runtime_error("cannot write " + path);
        }
        ::close(fd);
    }
}

QTemporaryDir makeHome(int fileCount = largeProduct) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/varnel-bench-home-XXXXXX"));
    if (!home.isValid()) {
        throw std::runtime_error("no scratch folder");
    }
    installProduct(home.path(), fileCount);
    return home;
}

void BM_UninstallerRemove(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir home = makeHome(int(state.range(0)));
        state.ResumeTiming();
        const ProductUninstallResult result = ProductUninstaller(home.path()).remove(productId);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result.removedPaths.size() != 4 || result.cleanupPending) {
            state.SkipWithError("the removal did not finish");
        }
        state.ResumeTiming();
    }
}

// The clean-up alone: the same tree as a committed session, purged by a recovery.
void BM_UninstallerCleanUp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir home = makeHome();
        const QString session =
            QStringLiteral("Library/Caches/Varnel Software "
                           "Manager/Removal/removal-6F9619FF-8B86-D011-B42D-00C04FC964FF");
        QDir(home.path()).mkpath(session);
        ProductUninstallJournal journal;
        journal.productId = productId;
        journal.phase = ProductUninstallJournalPhase::committed;
        for (std::size_t slot = 0; slot < ProductUninstallPlanner::manifest.size(); ++slot) {
            const QString path = ProductUninstallPlanner::manifest[slot].relativePath.toString();
            QDir(home.path()).rename(path, session + u'/' + QString::number(slot));
            journal.entries.push_back({path, std::int64_t(slot)});
        }
        QFile file(home.filePath(session + QStringLiteral("/journal.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(journal.encoded()) < 0) {
            state.SkipWithError("cannot write the journal");
        }
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        state.ResumeTiming();
        const ProductUninstallRecoveryResult result =
            ProductUninstaller(home.path()).recoverInterruptedSessions(productId);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (result.purgedCommittedSessions != 1) {
            state.SkipWithError("the session was not purged");
        }
        state.ResumeTiming();
    }
}

void BM_RmRf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir home = makeHome();
        state.ResumeTiming();
        if (QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), home.path()}) != 0) {
            state.SkipWithError("rm -rf failed");
        }
    }
}

BENCHMARK(BM_UninstallerRemove)
    ->Arg(largeProduct)
    ->Arg(4)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UninstallerCleanUp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RmRf)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    varnel::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("%d files\n", largeProduct);
    reporter.printRatio("BM_UninstallerRemove/50000/iterations:3/real_time",
                        "BM_RmRf/iterations:3/real_time");
    reporter.printRatio("BM_UninstallerCleanUp/iterations:3/real_time",
                        "BM_RmRf/iterations:3/real_time");
    benchmark::Shutdown();
    return 0;
}
