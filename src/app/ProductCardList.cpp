#include "ProductCardList.h"

#include "InstallationActivityPresentation.h"
#include "ProductCardPresentation.h"

namespace varnel {

namespace {

template <typename Value>
std::optional<Value> lookup(const std::map<QString, Value>& values, const QString& key) {
    const auto found = values.find(key);
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

ProductCardList::ProductCardList(QObject* parent) : QAbstractListModel(parent) {}

void ProductCardList::setSession(ManagerViewModel* session) {
    if (session_ == session) {
        return;
    }
    if (session_) {
        session_->disconnect(this);
        session_->removal()->disconnect(this);
    }
    session_ = session;
    if (session_) {
        connect(session_, &ManagerViewModel::productsChanged, this, &ProductCardList::followList);
        connect(session_, &ManagerViewModel::installControllersChanged, this,
                &ProductCardList::followList);
        for (const auto changed :
             {&ManagerViewModel::installationStatusesChanged,
              &ManagerViewModel::releaseStatusesChanged, &ManagerViewModel::actionsLockedChanged}) {
            connect(session_, changed, this, &ProductCardList::cardsChanged);
        }
        connect(session_->removal(), &ProductRemovalFlow::busyProductIDChanged, this,
                &ProductCardList::cardsChanged);
        connect(session_, &ManagerViewModel::installControllerChanged, this,
                &ProductCardList::activityChanged);
    }
    followList();
    Q_EMIT sessionChanged();
}

void ProductCardList::followList() {
    QStringList productIds;
    if (session_) {
        for (const LibraryProduct& product : session_->products()) {
            if (session_->installController(product.productId)) {
                productIds.append(product.productId);
            }
        }
    }
    if (productIds != productIds_) {
        beginResetModel();
        productIds_ = productIds;
        endResetModel();
    }
}

void ProductCardList::cardsChanged() {
    if (!productIds_.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(productIds_.size() - 1), {CardRole});
    }
}

void ProductCardList::activityChanged(const QString& productId) {
    if (const qsizetype row = productIds_.indexOf(productId); row >= 0) {
        Q_EMIT dataChanged(index(row), index(row), {ActivityRole});
    }
}

int ProductCardList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(productIds_.size());
}

QVariant ProductCardList::data(const QModelIndex& index, int role) const {
    if (!session_ || !checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    const QString& productId = productIds_.at(index.row());
    ProductInstallController* controller = session_->installController(productId);
    switch (role) {
    case CardRole: {
        const QList<LibraryProduct>& products = session_->products();
        const auto product =
            std::find_if(products.begin(), products.end(),
                         [&](const LibraryProduct& p) { return p.productId == productId; });
        if (product == products.end()) {
            return {};
        }
        return QVariant::fromValue(presentProductCard(
            *product, lookup(session_->installationStatuses(), productId),
            lookup(session_->releaseStatuses(), productId), session_->actionsLocked(),
            session_->removal()->busyProductID() == productId));
    }
    case ActivityRole:
        return controller ? QVariant::fromValue(presentInstallationActivity(
                                InstallationActivitySnapshot::of(*controller)))
                          : QVariant();
    case ControllerRole:
        return QVariant::fromValue(controller);
    default:
        return {};
    }
}

QHash<int, QByteArray> ProductCardList::roleNames() const {
    return {{CardRole, "card"}, {ActivityRole, "activity"}, {ControllerRole, "controller"}};
}

} // namespace varnel
