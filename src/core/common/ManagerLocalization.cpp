#include "common/ManagerLocalization.h"

#include <QCoreApplication>

namespace varnel {

QString managerText(const QString& key, const QStringList& arguments) {
    const QByteArray source = key.toUtf8();
    const QString text = QCoreApplication::translate("Manager", source.constData());
    if (arguments.isEmpty()) {
        return text;
    }
    // Only "%@" and "%%" are directives; a text from a translation or an argument can never
    // make the formatter read anything else.
    QString result;
    result.reserve(text.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size()) {
            if (text[i + 1] == u'@') {
                if (next < arguments.size()) {
                    result += arguments[next];
                }
                ++next;
                ++i;
                continue;
            }
            if (text[i + 1] == u'%') {
                result += u'%';
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

} // namespace varnel
