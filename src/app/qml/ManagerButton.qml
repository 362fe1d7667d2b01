import QtQuick
import QtQuick.Controls.Basic

// The views' button. What assistive technology learns of it (its enabled state, its "Press"
// action) comes from ManagerAccessibleButton, which describes every Qt Quick button.
// The Basic style draws a flat button's label in `windowText`; every button here draws it in its
// `buttonText`, so a flat link takes the colour the view gives it like any other button.
Button {
    id: button
    palette.windowText: button.palette.buttonText
}
