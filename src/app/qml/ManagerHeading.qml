import QtQuick
import QtQuick.Controls.Basic

// A heading of the views, announced as one by screen readers. Qt 6.4's Label sets its role back
// to static text whenever accessibility becomes active, so the heading role is given again.
Label {
    Accessible.role: Accessible.Heading
    Accessible.name: text
    Accessible.onRoleChanged: Accessible.role = Accessible.Heading
}
