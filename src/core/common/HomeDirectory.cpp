/*
 * Returns HOME when it starts with a slash. Otherwise it reads the password entry of the real user
 * ID, doubling the buffer on each ERANGE, and throws through throwErrno when the lookup fails or
 * gives no absolute folder.
 */
#include "common/HomeDirectory.h"

#include "common/Errors.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace varnel {

QString userHomeDirectory(const QProcessEnvironment& environment) {
    const QString home = environment.value(QStringLiteral("HOME"));
    if (home.startsWith(u'/')) {
        return home;
    }
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, and 16384 bytes is then the starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = 0;
    while ((result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != 0) {
        throwErrno("getpwuid_r", result);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throwErrno("getpwuid_r", ENOENT);
    }
    return QFile::decodeName(found->pw_dir);
}

} // namespace varnel
