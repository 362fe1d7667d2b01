import QtQuick
import QtQuick.Controls.Basic

// The views' button. Qt 6.4's Quick buttons offer assistive technology a "Press" action that
// does nothing when invoked, so a screen reader could not press them: the action clicks here,
// as the mouse and the keyboard do, and only while the button can be pressed.
Button {
    id: button
    Accessible.onPressAction: if (button.enabled) button.clicked()
}
