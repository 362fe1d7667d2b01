#pragma once

#include <QString>

namespace varnel {

// Removes the folder at path with everything in it, walking from held folder descriptors.
// Symbolic links are removed, never followed (a link at path itself is refused); a folder inside
// that lacks owner permissions gets them first, so read-only folders do not stop the removal.
// Throws std::system_error at the first entry that cannot be removed.
void removeTree(const QString& path);

} // namespace varnel
