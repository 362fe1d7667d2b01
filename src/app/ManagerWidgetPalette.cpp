#include "ManagerWidgetPalette.h"

#include <QColor>
#include <QMetaEnum>
#include <QObject>
#include <QVariant>

#include <cctype>

namespace varnel {

namespace {

QColor composedOver(const QColor& colour, const QColor& background) {
    const float alpha = colour.alphaF();
    const auto mix = [alpha](float front, float back) {
        return front * alpha + back * (1 - alpha);
    };
    return QColor::fromRgbF(mix(colour.redF(), background.redF()),
                            mix(colour.greenF(), background.greenF()),
                            mix(colour.blueF(), background.blueF()));
}

} // namespace

QPalette managerWidgetPalette(const QObject& quickPalette) {
    const struct {
        QPalette::ColorGroup group;
        const char* name;
    } groups[] = {
        {QPalette::Active, "active"},
        {QPalette::Inactive, "inactive"},
        {QPalette::Disabled, "disabled"},
    };
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    QPalette palette;
    for (const auto& [group, groupName] : groups) {
        const auto* colours = quickPalette.property(groupName).value<QObject*>();
        if (colours == nullptr)
            continue;
        // A see-through window colour lies over nothing, that is black.
        const QColor window =
            composedOver(colours->property("window").value<QColor>(), QColor(Qt::black));
        // Every role QML has, read by its QML name ("windowText" for WindowText).
        for (int index = 0; index < roles.keyCount(); ++index) {
            QByteArray name = roles.key(index);
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
            const QVariant colour = colours->property(name.constData());
            if (colour.isValid())
                palette.setColor(group, static_cast<QPalette::ColorRole>(roles.value(index)),
                                 composedOver(colour.value<QColor>(), window));
        }
        const QPalette derived(palette.color(group, QPalette::Button), window);
        for (const auto role : {QPalette::Light, QPalette::Midlight, QPalette::Mid, QPalette::Dark,
                                QPalette::Shadow, QPalette::BrightText})
            palette.setColor(group, role, derived.color(group, role));
    }
    return palette;
}

} // namespace varnel
