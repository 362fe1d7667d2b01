#pragma once

#include <QString>
#include <QStringList>

namespace varnel {

// Every user-visible text: the German source text is the key, looked up in the "Manager"
// translation context, and is its own fallback. With arguments, each "%@" is filled in order
// and "%%" becomes "%"; nothing else is a directive, and a missing argument leaves its
// placeholder empty.
QString managerText(const QString& key, const QStringList& arguments = {});

} // namespace varnel
