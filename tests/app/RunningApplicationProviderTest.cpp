/*
 * Tests of RunningApplicationProvider::descriptors, which reads a process folder tree and
 * describes each process by id, an optional identifier, an optional display name and an optional
 * executable name. The first test builds a fake proc tree in a temporary home out of exe links and
 * environ files. It covers app bundles with an Info.plist, desktop entries found through the GIO
 * launch variables, and folders that must be skipped, and the result must match the expected list
 * in numeric process-id order. The other tests use real child processes: host programs that
 * ProductRemovalHostPreflight must report as blockers, and an ended, unreaped child that must be
 * left out.
 */
#include "RunningApplicationProvider.h"

#include "EventLoopWait.h"
#include "FakeTool.h"
#include "RunningApplicationPrinting.h"
#include "TemporaryHome.h"
#include "common/PropertyList.h"
#include "product/ProductRemovalHostPreflight.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// The process environment, passed to posix_spawn so the child gets the test's own environment.
extern char** environ;

namespace varnel {
namespace {

using test::TemporaryHome;

// Shorthand for an empty field in the expected descriptor lists.
std::optional<QString> absent() {
    return std::nullopt;
}

// Wraps the given dict entries in a minimal plist document.
QByteArray bundleInfo(const QByteArray& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// A complete bundle description with identifier and name. It is reused, padded, for the oversized
// case.
const QByteArray synthesizerInfo =
    bundleInfo("<key>CFBundleIdentifier</key><string>de.varnelaudio.varnelsynthesizer</string>"
               "<key>CFBundleName</key><string>Varnel Synthesizer</string>");

// QFile::link makes a symbolic link; the path is printed if it fails.
void makeLink(const QString& target, const QString& at) {
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

// A process folder as the kernel shows it: the "exe" link and, where given, the environment.
QString addProcess(const TemporaryHome& home, const QString& processIdentifier,
                   const QString& executable, const QByteArray& environment = {}) {
    // The folder is created even without an executable, so a folder with no exe link stands for a
    // process that has ended.
    const QString folder = home.makeDirectory(QStringLiteral("proc/") + processIdentifier);
    if (!executable.isEmpty()) {
        makeLink(executable, folder + QStringLiteral("/exe"));
    }
    // An environ file is always written, and it is empty when no environment is given.
    home.writeFile(QStringLiteral("proc/%1/environ").arg(processIdentifier), environment);
    return folder;
}

// The environ format is NUL-terminated NAME=VALUE pairs. The PID variable lets the provider tell
// the process actually launched from the entry apart from children that only inherited the
// variables, as with processes 18 and 19.
QByteArray launchedFrom(const QString& desktopEntry, const char* processIdentifier) {
    return QByteArray("LANG=C") + '\0' +
           "GIO_LAUNCHED_DESKTOP_FILE=" + QFile::encodeName(desktopEntry) + '\0' +
           "GIO_LAUNCHED_DESKTOP_FILE_PID=" + processIdentifier + '\0';
}

// One fake process file system holding every case; the snapshot must list exactly the expected
// processes, in process-id order.
TEST(RunningApplicationProviderTest, DescribesTheUsersProcessesInProcessIdOrder) {
    // Every case shares one tree, so the test also proves that one bad folder does not spoil the
    // others.
    TemporaryHome home;
    const QString apps = home.makeDirectory(QStringLiteral("Applications"));
    const QString synthesizer = apps + QStringLiteral("/Varnel Synthesizer.app");
    home.writeFile(QStringLiteral("Applications/Varnel Synthesizer.app/Contents/Info.plist"),
                   synthesizerInfo);
    const auto executableIn = [&](const QString& bundle, const QString& name) {
        return apps + u'/' + bundle + QStringLiteral("/Contents/MacOS/") + name;
    };
    // A desktop entry with a comment, a localized name, spaces around the equals sign and a second
    // group with its own Name. The expected name REAPER shows that only the plain Name of the
    // Desktop Entry group counts, with the spaces trimmed.
    const QString reaperEntry = home.writeFile(
        QStringLiteral("share/applications/cockos-reaper.desktop"),
        "# written by the installer\n[Desktop Entry]\nName[de]=Reaper auf Deutsch\n"
        "Name = REAPER\nExec=reaper\n\n[Desktop Action NewProject]\nName=New Project\n");
    // The \s escape in the Name value is expected to come out as a space, giving "Studio One".
    home.writeFile(QStringLiteral("share/flatpak/studio-one.desktop"),
                   "[Desktop Entry]\nName=Studio\\sOne\n");
    const QString linkedEntry =
        home.filePath(QStringLiteral("share/applications/studio-one.desktop"));
    // The entry given to process 20 is a link to this file, and it is still read. The identifier
    // is the file name without ".desktop".
    makeLink(home.filePath(QStringLiteral("share/flatpak/studio-one.desktop")), linkedEntry);

    // Processes that are described.
    addProcess(home, QStringLiteral("7"), QStringLiteral("/opt/REAPER/REAPER (deleted)"));
    // A full bundle: identifier and name come from Info.plist, and the executable name from the
    // exe link.
    addProcess(home, QStringLiteral("12"),
               executableIn(QStringLiteral("Varnel Synthesizer.app"),
                            QStringLiteral("Varnel Synthesizer")));
    // An empty identifier counts as absent, and CFBundleDisplayName wins over CFBundleName
    // ("Shown", not "Plain").
    home.writeFile(QStringLiteral("Applications/Shown.app/Contents/Info.plist"),
                   bundleInfo("<key>CFBundleIdentifier</key><string></string>"
                              "<key>CFBundleDisplayName</key><string>Shown</string>"
                              "<key>CFBundleName</key><string>Plain</string>"));
    addProcess(home, QStringLiteral("13"),
               executableIn(QStringLiteral("Shown.app"), QStringLiteral("Host")));
    // A bundle's property list that is a link is not followed, and the bundle then names
    // nothing, not even through a desktop entry.
    home.makeDirectory(QStringLiteral("Applications/Linked.app/Contents"));
    makeLink(synthesizer + QStringLiteral("/Contents/Info.plist"),
             apps + QStringLiteral("/Linked.app/Contents/Info.plist"));
    // The launch variables name process 14 itself, so only the linked plist keeps the desktop
    // entry from being used.
    addProcess(home, QStringLiteral("14"),
               executableIn(QStringLiteral("Linked.app"), QStringLiteral("Linked")),
               launchedFrom(reaperEntry, "14"));
    // The bundle folder itself is a link to the real synthesizer bundle. Process 15 is expected to
    // get no names, so the link is not followed.
    makeLink(synthesizer, apps + QStringLiteral("/Alias.app"));
    addProcess(home, QStringLiteral("15"),
               executableIn(QStringLiteral("Alias.app"), QStringLiteral("Alias")));
    // The plist is padded to one byte over maximumBundleInfoSize. It is refused, though its
    // content is valid.
    home.writeFile(QStringLiteral("Applications/Large.app/Contents/Info.plist"),
                   synthesizerInfo +
                       QByteArray(maximumBundleInfoSize + 1 - synthesizerInfo.size(), ' '));
    addProcess(home, QStringLiteral("16"),
               executableIn(QStringLiteral("Large.app"), QStringLiteral("Large")));
    // A key without a value makes the plist unreadable. The process is still listed with its
    // executable name.
    home.writeFile(QStringLiteral("Applications/Broken.app/Contents/Info.plist"),
                   bundleInfo("<key>CFBundleIdentifier</key>"));
    addProcess(home, QStringLiteral("17"),
               executableIn(QStringLiteral("Broken.app"), QStringLiteral("Broken")));
    // Launched from the entry with a matching PID, process 18 gets the identifier cockos-reaper
    // and the name REAPER.
    addProcess(home, QStringLiteral("18"), QStringLiteral("/usr/bin/reaper"),
               launchedFrom(reaperEntry, "18"));
    // Inherited from the process that was launched from the entry.
    addProcess(home, QStringLiteral("19"), QStringLiteral("/usr/bin/bash"),
               launchedFrom(reaperEntry, "18"));
    addProcess(home, QStringLiteral("20"), QStringLiteral("/app/bin/studio"),
               launchedFrom(linkedEntry, "20"));
    // An exe target ending in a slash has no file name, so all three optional fields stay empty,
    // yet the process is listed.
    addProcess(home, QStringLiteral("22"), QStringLiteral("/opt/folder/"));
    addProcess(home, QStringLiteral("100"), QStringLiteral("/usr/bin/sleep"));

    // Entries that are left out: no executable (the process has ended), no process folder, no
    // process identifier, and another user's process.
    addProcess(home, QStringLiteral("30"), QString());
    // A plain file where a process folder would be.
    home.writeFile(QStringLiteral("proc/31"), "not a folder");
    // "self" is a link to process 100 and must neither be listed itself nor list 100 twice.
    makeLink(home.filePath(QStringLiteral("proc/100")), home.filePath(QStringLiteral("proc/self")));
    // "007" has a leading zero and "acpi" is not a number, so neither is taken as a process id.
    addProcess(home, QStringLiteral("007"), QStringLiteral("/usr/bin/sleep"));
    addProcess(home, QStringLiteral("acpi"), QStringLiteral("/usr/bin/sleep"));
    // A negative number is no process id.
    addProcess(home, QStringLiteral("-5"), QStringLiteral("/usr/bin/sleep"));
    // Only root can hand a folder to a different owner id, so the other-user case runs only then.
    if (::getuid() == 0) {
        const QString other =
            addProcess(home, QStringLiteral("40"), QStringLiteral("/usr/bin/sleep"));
        ASSERT_EQ(::chown(QFile::encodeName(other).constData(), 65534, 65534), 0);
    }

    // The expected order is numeric: 100 comes last, though as text it would sort before 12.
    const std::vector<RunningApplicationDescriptor> expected{
        {7, absent(), absent(), QStringLiteral("REAPER")},
        {12, QStringLiteral("de.varnelaudio.varnelsynthesizer"),
         QStringLiteral("Varnel Synthesizer"), QStringLiteral("Varnel Synthesizer")},
        {13, absent(), QStringLiteral("Shown"), QStringLiteral("Host")},
        {14, absent(), absent(), QStringLiteral("Linked")},
        {15, absent(), absent(), QStringLiteral("Alias")},
        {16, absent(), absent(), QStringLiteral("Large")},
        {17, absent(), absent(), QStringLiteral("Broken")},
        {18, QStringLiteral("cockos-reaper"), QStringLiteral("REAPER"), QStringLiteral("reaper")},
        {19, absent(), absent(), QStringLiteral("bash")},
        {20, QStringLiteral("studio-one"), QStringLiteral("Studio One"), QStringLiteral("studio")},
        {22, absent(), absent(), absent()},
        {100, absent(), absent(), QStringLiteral("sleep")},
    };
    // Passing the root of the fake tree reads it in place of the system's process folder.
    EXPECT_EQ(RunningApplicationProvider::descriptors(home.filePath(QStringLiteral("proc"))),
              expected);
}

TEST(RunningApplicationProviderTest, AMissingProcessFileSystemIsAnError) {
    TemporaryHome home;
    // A missing root throws rather than yielding an empty snapshot.
    EXPECT_THROW(RunningApplicationProvider::descriptors(home.filePath(QStringLiteral("none"))),
                 std::system_error);
}

// Real children: the test program under the name of a host, and inside a fake bundle of the
// product's own application.
TEST(RunningApplicationProviderTest, FindsRunningHostsAmongTheRealProcesses) {
    TemporaryHome home;
    // Points the fake tool at a scenario of one sleep step, so the copied children are still alive
    // when the snapshot is taken.
    test::useFakeToolScenario(home.filePath(QStringLiteral("scenario")),
                              {QStringLiteral("sleep 600000")});
    // A host binary outside any bundle, so only its executable name is known.
    const QString reaper = home.filePath(QStringLiteral("bin/REAPER"));
    const QString synthesizer = home.filePath(
        QStringLiteral("Applications/Varnel Synthesizer.app/Contents/MacOS/Varnel Synthesizer"));
    home.writeFile(QStringLiteral("Applications/Varnel Synthesizer.app/Contents/Info.plist"),
                   synthesizerInfo);
    home.makeDirectory(QStringLiteral("bin"));
    home.makeDirectory(QStringLiteral("Applications/Varnel Synthesizer.app/Contents/MacOS"));
    ASSERT_TRUE(QFile::copy(test::fakeToolPath(), reaper));
    ASSERT_TRUE(QFile::copy(test::fakeToolPath(), synthesizer));

    // QProcess ends and reaps both, also when the test stops early.
    QProcess reaperProcess;
    QProcess synthesizerProcess;
    reaperProcess.start(reaper, {});
    synthesizerProcess.start(synthesizer, {});
    // Waiting without a time limit makes processId valid before the snapshot.
    ASSERT_TRUE(reaperProcess.waitForStarted(-1));
    ASSERT_TRUE(synthesizerProcess.waitForStarted(-1));
    const auto reaperId = std::int32_t(reaperProcess.processId());
    const auto synthesizerId = std::int32_t(synthesizerProcess.processId());

    // Without an argument the real process folder is read.
    const std::vector<RunningApplicationDescriptor> snapshot =
        RunningApplicationProvider::descriptors();
    // The real snapshot must keep the same process-id order as the fake one.
    ASSERT_TRUE(
        std::ranges::is_sorted(snapshot, {}, &RunningApplicationDescriptor::processIdentifier));
    // Returns a copy of the descriptor with that id, or nullopt.
    const auto find = [&](std::int32_t processIdentifier) {
        const auto found = std::ranges::find(snapshot, processIdentifier,
                                             &RunningApplicationDescriptor::processIdentifier);
        return found == snapshot.end() ? std::nullopt : std::optional(*found);
    };
    EXPECT_EQ(find(reaperId), (RunningApplicationDescriptor{reaperId, absent(), absent(),
                                                            QStringLiteral("REAPER")}));
    EXPECT_EQ(find(synthesizerId),
              (RunningApplicationDescriptor{
                  synthesizerId, QStringLiteral("de.varnelaudio.varnelsynthesizer"),
                  QStringLiteral("Varnel Synthesizer"), QStringLiteral("Varnel Synthesizer")}));
    // The test process itself must appear in the snapshot.
    EXPECT_TRUE(find(std::int32_t(::getpid())).has_value());

    // For the product's identifier, both the host REAPER and the product's own application are
    // expected to block removal.
    const std::vector<BlockingHostProcess> hosts = ProductRemovalHostPreflight().blockers(
        QStringLiteral("de.varnelaudio.varnelsynthesizer"), snapshot);
    EXPECT_NE(std::ranges::find(hosts, BlockingHostProcess{reaperId, QStringLiteral("REAPER")}),
              hosts.end());
    EXPECT_NE(std::ranges::find(
                  hosts, BlockingHostProcess{synthesizerId, QStringLiteral("Varnel Synthesizer")}),
              hosts.end());
    // Both children are killed and waited for before the test ends.
    for (QProcess* process : {&reaperProcess, &synthesizerProcess}) {
        process->kill();
        process->waitForFinished(-1);
    }
}

// The state letter of /proc/<pid>/stat, after the parenthesised command name.
char processState(pid_t pid) {
    // Reads the kernel's stat line for the process; '?' means it could not be read.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return '?';
    }
    const QByteArray text = stat.readAll();
    // The last ')' is used because the command name in parentheses may itself contain ')'.
    const qsizetype end = text.lastIndexOf(')');
    // The state letter sits two characters past the ')', after one space. For "1234 (true) Z 1",
    // the ')' is at index 10 and the state at 12.
    return end < 0 || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A process that has ended but is not yet reaped still has its folder; it is left out.
TEST(RunningApplicationProviderTest, LeavesOutAProcessThatHasEnded) {
    // A writable array, because posix_spawn takes a non-const argument vector.
    char program[] = "/bin/true";
    char* arguments[] = {program, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ), 0);
    // Nothing reaps the child yet, so once /bin/true exits it stays a zombie ('Z') with its folder
    // still present.
    test::runEventsUntil([&] { return processState(pid) == 'Z'; });
    ASSERT_EQ(processState(pid), 'Z');

    const std::vector<RunningApplicationDescriptor> snapshot =
        RunningApplicationProvider::descriptors();
    EXPECT_EQ(std::ranges::find(snapshot, std::int32_t(pid),
                                &RunningApplicationDescriptor::processIdentifier),
              snapshot.end());
    int status = 0;
    // The child is reaped only after the snapshot, so it is no longer left as a zombie.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

} // namespace
} // namespace varnel
