import QtQuick
import QtQuick.Controls.Basic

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
}
