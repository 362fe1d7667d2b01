#pragma once

#include "ManagerViewModel.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqml.h>

namespace varnel {

// The product cards of the library screen: a row for each listed product that has an install
// controller, in the library's order, with what its card and its activity panel show and the
// controller the panel's buttons call. A change of a card's data changes its row in place, so
// the views keep the card's controls and the keyboard focus on them; only a change of which
// products are listed resets the rows. Main thread.
class ProductCardList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        varnel::ManagerViewModel* session READ session WRITE setSession NOTIFY sessionChanged)

public:
    enum Role {
        CardRole = Qt::UserRole + 1, // ProductCardPresentation
        ActivityRole,                // InstallationActivityPresentation
        ControllerRole,              // ProductInstallController
    };

    explicit ProductCardList(QObject* parent = nullptr);

    ManagerViewModel* session() const { return session_; }
    void setSession(ManagerViewModel* session);
    // The products of the rows, in their order.
    QStringList productIds() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void sessionChanged();

private:
    void followList();
    void cardsChanged();
    void activityChanged(const QString& productId);

    QPointer<ManagerViewModel> session_;
    QList<LibraryProduct> products_;
};

// The install controller as the activity panel calls it (a type of VarnelProduct).
struct ProductInstallControllerForeign {
    Q_GADGET
    QML_FOREIGN(varnel::ProductInstallController)
    QML_NAMED_ELEMENT(ProductInstallController)
    QML_UNCREATABLE("The session model makes one for each listed product.")
};

// Qt 6.4 describes the item model base classes to the QML tools nowhere; without this the
// card list's type stays unknown to them.
struct AbstractItemModelForeign {
    Q_GADGET
    QML_FOREIGN(QAbstractItemModel)
    QML_ANONYMOUS
};

} // namespace varnel
