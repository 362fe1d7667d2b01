#pragma once

#include <QPalette>

class QObject;

namespace varnel {

// The window's palette (a Qt Quick palette: its groups "active", "inactive" and "disabled") as
// the palette of the program's widget windows: the save panel, message boxes, the notices dialog.
// Every colour is opaque, composed over the window colour of its group: widget styles paint the
// colours over backgrounds of their own, where the view's see-through ones would take the
// style's light. The bevel roles (Light, Midlight, Mid, Dark, Shadow) and BrightText follow the
// button colour as Qt derives them for a palette of a button and a window colour: the view's are
// the Basic style's overlays and its accent.
QPalette managerWidgetPalette(const QObject& quickPalette);

} // namespace varnel
