#pragma once

#include <QString>

namespace varnel {

// Behind "Drittanbieter-Lizenzen…": the licence and copyright notices of everything the
// manager ships and links, from the resource "ThirdPartyNotices.txt".
class ThirdPartyNotices {
public:
    // Main thread: shows the notices of the application's resource folder in a modal dialog and
    // returns when the user closes it. A missing file, or one that cannot be read as UTF-8,
    // shows nothing and reports nothing.
    static void show();
    // The same, with the notices of the given resource folder.
    static void show(const QString& resourceDirectory);
};

} // namespace varnel
