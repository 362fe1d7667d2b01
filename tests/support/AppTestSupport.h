#pragma once

#include "InstanceChannel.h"

#include "common/BlockingWork.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTask>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QThreadPool>

#include <vector>

namespace varnel::test {

// The program built beside the tests.
inline QString managerProgram() {
    return qEnvironmentVariable("VARNEL_BUILD_DIR") +
           QStringLiteral("/bin/varnel-software-manager");
}

struct ProgramResult {
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs a program to its end while the event loop goes on serving (the listener lives on it).
// No time limit: on a busy machine a program may take long, and the test runner ends a hang.
inline QCoro::Task<ProgramResult> runProgram(QString program, QStringList arguments,
                                             QProcessEnvironment environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments(arguments);
    ProgramResult result;
    // However long a loaded machine takes: the test runner's limit ends a program that hangs.
    // Waiting for the start blocks only until the program runs or cannot: a program that cannot
    // start sends no started signal to wait for, and must end the test at once.
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        co_return result;
    }
    result.finished = co_await qCoro(process).waitForFinished(-1);
    result.exitStatus = process.exitStatus();
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}

// The environment of a second manager process of the same user.
inline QProcessEnvironment environmentWithRuntime(const QString& runtimeDirectory) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    return environment;
}

// What a second process does, on a worker thread so that the event loop of this one can serve
// the listener meanwhile. True when a listener took the message, false when there was none.
inline QCoro::Task<bool> forwardFromWorker(QString runtimeDirectory, QByteArray message) {
    return runBlocking(QThreadPool::globalInstance(), [runtimeDirectory, message] {
        auto endpoint = InstanceEndpoint::establish(runtimeDirectory);
        if (endpoint.isListening()) {
            return false;
        }
        endpoint.forward(message);
        return true;
    });
}

// The name screen readers know the item by; empty for an item they are not told of.
inline QString accessibleName(QQuickItem* item) {
    const QAccessibleInterface* accessible =
        item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The shown button below `item` that screen readers know by this name, if any.
inline QQuickItem* findButton(QQuickItem* item, const QString& name) {
    if (!item->isVisible())
        return nullptr;
    if (item->inherits("QQuickAbstractButton") && accessibleName(item) == name)
        return item;
    for (auto* child : item->childItems()) {
        if (auto* found = findButton(child, name))
            return found;
    }
    return nullptr;
}

// Types a key into the window as the keyboard does: its press, then its release.
inline void typeKey(QQuickWindow& window, Qt::Key key,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(&window, &press);
    QCoreApplication::sendEvent(&window, &release);
}

// The name of the control that has the window's keyboard focus, while the control draws it;
// empty otherwise.
inline QString drawnFocus(QQuickWindow& window) {
    QQuickItem* item = window.activeFocusItem();
    return item && item->property("visualFocus").toBool() ? accessibleName(item) : QString();
}

// Presses Tab until the control of that name has the keyboard focus; false when a whole round of
// the window's controls passes without it.
inline bool tabTo(QQuickWindow& window, const QString& name) {
    QSet<const QQuickItem*> passed;
    for (QQuickItem* item = window.activeFocusItem(); !passed.contains(item);
         item = window.activeFocusItem()) {
        if (item && accessibleName(item) == name)
            return true;
        passed.insert(item);
        typeKey(window, Qt::Key_Tab);
    }
    return false;
}

// Presses that button as a screen reader does; false when there is none.
inline bool pressButton(QQuickItem* item, const QString& name) {
    QQuickItem* button = findButton(item, name);
    if (!button)
        return false;
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
        QAccessibleActionInterface::pressAction());
    return true;
}

// The shown nodes of the accessibility tree below `node`, as a screen reader walks it.
inline std::vector<QAccessibleInterface*> shownAccessibleNodes(QAccessibleInterface* node) {
    std::vector<QAccessibleInterface*> found;
    for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        if (child && !child->state().invisible) {
            found.push_back(child);
            const auto below = shownAccessibleNodes(child);
            found.insert(found.end(), below.begin(), below.end());
        }
    }
    return found;
}

// The shown node of that role and name below `node`, if any.
inline QAccessibleInterface* findAccessible(QAccessibleInterface* node, QAccessible::Role role,
                                            const QString& name) {
    for (QAccessibleInterface* shown : shownAccessibleNodes(node)) {
        if (shown->role() == role && shown->text(QAccessible::Name) == name)
            return shown;
    }
    return nullptr;
}

} // namespace varnel::test
