import QtQuick

// The keyboard focus of the screen it is placed in (its parent). When the screen shows, the focus
// goes to the screen's first action. Whenever no control of the screen has the focus any more (the
// focused control was disabled, hidden or removed, or a dialog over the screen closed), it goes
// back to the control that had it as soon as that control can take it again, else to the first
// action; focus that lies outside the screen (a dialog, the menu bar) is left alone. Either is
// handed over as keyboard focus, so the control draws it. A control that takes the focus inside a
// scrolled list is scrolled into view.
Item {
    id: keeper
    // Where a keyboard user starts on this screen.
    required property Item firstAction
    // The control of the screen that had the focus last.
    property Item lastFocused: null

    readonly property Item screen: parent
    readonly property Item focused: Window.activeFocusItem
    // No control of the screen has the focus, and nothing outside the screen took it.
    readonly property bool lost: focused === null || encloses(focused, screen)
                                 || (encloses(screen, focused) && !canTakeFocus(focused))
    readonly property Item target: !lost ? null
                                   : canTakeFocus(lastFocused) ? lastFocused
                                   : canTakeFocus(firstAction) ? firstAction : null

    visible: false

    function encloses(outer: Item, item: Item): bool {
        for (let each = item; each; each = each.parent) {
            if (each === outer)
                return true
        }
        return false
    }

    function canTakeFocus(item: Item): bool {
        return item !== null && item.activeFocusOnTab && item.visible && item.enabled
               && encloses(keeper.screen, item)
    }

    // Hands the focus over once the change that moved it has settled: a lock that ends frees
    // several controls one after the other, and the first action may change with them.
    Timer {
        id: settled
        interval: 0
        onTriggered: {
            if (keeper.target)
                keeper.target.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    // Scrolls each list around the item so that the item shows, with a margin.
    function reveal(item: Item) {
        const margin = 16
        for (let each = item.parent; each; each = each.parent) {
            const list = each as Flickable
            if (!list)
                continue
            const area = item.mapToItem(list.contentItem, 0, 0, item.width, item.height)
            let y = list.contentY
            if (area.y + area.height + margin > y + list.height)
                y = area.y + area.height + margin - list.height
            if (area.y - margin < y)
                y = area.y - margin
            list.contentY = Math.max(list.originY,
                                     Math.min(y, list.originY + list.contentHeight - list.height))
        }
    }

    onFocusedChanged: {
        if (keeper.focused && keeper.canTakeFocus(keeper.focused)) {
            keeper.lastFocused = keeper.focused
            keeper.reveal(keeper.focused)
        }
    }
    // A control that cannot hold the focus gives it up for good: Qt would otherwise keep it on a
    // hidden control, or hand it back, undrawn, to a control enabled again.
    onLostChanged: {
        if (keeper.lost && keeper.lastFocused && !keeper.canTakeFocus(keeper.lastFocused))
            keeper.lastFocused.focus = false
    }
    onTargetChanged: settled.restart()
    Component.onCompleted: settled.restart()
}
