#include "ProductCardList.h"

#include "InstallationActivityPresentation.h"
#include "ProductCardPresentation.h"

#include <algorithm>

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

QStringList ProductCardList::productIds() const {
    QStringList ids;
    for (const LibraryProduct& product : products_) {
        ids.append(product.productId);
    }
    return ids;
}

void ProductCardList::followList() {
    QList<LibraryProduct> products;
    if (session_) {
        for (const LibraryProduct& product : session_->products()) {
            if (session_->installController(product.productId)) {
                products.append(product);
            }
        }
    }
    const bool sameProducts =
        std::equal(products.begin(), products.end(), products_.begin(), products_.end(),
                   [](const LibraryProduct& a, const LibraryProduct& b) {
                       return a.productId == b.productId;
                   });
    if (!sameProducts) {
        beginResetModel();
        products_ = products;
        endResetModel();
        return;
    }
    // The same products: a row whose record changed (its major version) changes in place.
    for (qsizetype row = 0; row < products.size(); ++row) {
        if (products_[row] != products[row]) {
            products_[row] = products[row];
            Q_EMIT dataChanged(index(row), index(row), {CardRole});
        }
    }
}

void ProductCardList::cardsChanged() {
    if (!products_.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(products_.size() - 1), {CardRole});
    }
}

void ProductCardList::activityChanged(const QString& productId) {
    const auto found =
        std::find_if(products_.cbegin(), products_.cend(),
                     [&](const LibraryProduct& product) { return product.productId == productId; });
    if (found != products_.cend()) {
        const int row = static_cast<int>(found - products_.cbegin());
        Q_EMIT dataChanged(index(row), index(row), {ActivityRole});
    }
}

int ProductCardList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(products_.size());
}

QVariant ProductCardList::data(const QModelIndex& index, int role) const {
    if (!session_ || !checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    const LibraryProduct& product = products_.at(index.row());
    const QString& productId = product.productId;
    ProductInstallController* controller = session_->installController(productId);
    switch (role) {
    case CardRole:
        return QVariant::fromValue(presentProductCard(
            product, lookup(session_->installationStatuses(), productId),
            lookup(session_->releaseStatuses(), productId), session_->actionsLocked(),
            session_->removal()->busyProductID() == productId));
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
