#pragma once

#include "common/Errors.h"
#include "product/ProductInstallerReceipt.h"
#include "release/CommandRunner.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <stop_token>

namespace varnel {

enum class ProductInstallerReceiptErrorCode { unsupportedProduct, invalidReceipt, queryFailed };
using ProductInstallerReceiptError = ComponentError<ProductInstallerReceiptErrorCode>;

// Asks pkgutil for the receipt of each of the product's component packages, with the home
// directory as the installation volume, and validates every receipt it gets.
class ProductInstallerReceiptReader {
public:
    static constexpr QStringView pkgutilPath = u"/usr/sbin/pkgutil";
    static constexpr qsizetype maximumReceiptSize = 65'536;

    ProductInstallerReceiptReader(QString homeDirectory,
                                  std::shared_ptr<const CommandRunning> runner)
        : homeDirectory_(std::move(homeDirectory)), runner_(std::move(runner)) {}

    // The receipts by component kind, holding only the kinds that have one. All or nothing: one
    // invalid receipt (ProductInstallerReceiptError::invalidReceipt) or one failed query
    // (queryFailed) fails the whole read. The queries run one after another; a stop request is
    // honoured before each (OperationCancelled), never during one. The runner's errors pass
    // through unchanged. The reader need not outlive the task.
    QCoro::Task<std::map<QString, ProductInstallerReceipt>>
    read(QString productId, std::stop_token stopToken = {}) const;

private:
    QString homeDirectory_;
    std::shared_ptr<const CommandRunning> runner_;
};

} // namespace varnel
