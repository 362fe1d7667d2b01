import QtQuick
import QtQuick.Controls.Basic
import Varnel.Manager

// The views' button. What assistive technology learns of it (its enabled state, its "Press"
// action) comes from ManagerAccessibleButton, which describes every Qt Quick button.
Button {
    id: button

    // The Basic style draws a flat button's resting label in `windowText`; here it takes its
    // `buttonText` like any other button, so a flat link has the colour its view gives it. Set on
    // the label rather than the palette: a palette role bound to another role of the same palette
    // is a binding loop.
    Binding {
        target: button.contentItem
        property: "color"
        value: button.palette.buttonText
        when: button.flat && !button.highlighted && !button.checked && !button.visualFocus
    }

    // Return and Enter press the focused button as Space does; Qt's buttons take only Space.
    Keys.onReturnPressed: event => button.pressByKey(event)
    Keys.onEnterPressed: event => button.pressByKey(event)
    function pressByKey(event: KeyEvent) {
        if (!event.isAutoRepeat)
            ManagerButtonPress.press(button)
    }

    // The keyboard focus shows as one ring for every kind of button: in the accent colour, two
    // pixels wide, two pixels outside the button, so that it stands against the dark background
    // it lies on whatever the face (brass, grey, red text or none). The Basic style's own frame
    // inside the face is left out: it shows on grey faces only.
    Binding {
        target: button.background
        property: "border.width"
        value: 0
    }
    Rectangle {
        visible: button.visualFocus
        anchors.fill: parent
        anchors.margins: -4
        color: "transparent"
        border.width: 2
        border.color: button.palette.highlight
    }
}
