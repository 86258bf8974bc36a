#pragma once
// A list model over rows that a refresh replaces whole under a poisoning lock (the events panel's and
// the device panel's lists): each call copies out what it needs, and a poisoned lock reads as no rows.
// Subclasses answer `data` for the roles they know. Main thread only.

#include "bemlo_lib/sync.hpp"

#include <QtCore/QAbstractListModel>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bemlo_console::platform::qt {

template <class Row>
class LockedRowsModel : public QAbstractListModel {
public:
    using Rows = bemlo_lib::sync::Mutex<std::vector<Row>>;

    explicit LockedRowsModel(std::shared_ptr<Rows> rows, QObject* parent = nullptr)
        : QAbstractListModel(parent), rows_(std::move(rows)) {}

    // 0 when the lock is poisoned.
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override {
        if (parent.isValid()) return 0;
        auto rows = rows_->lock_or_skip();
        return rows ? static_cast<int>((*rows)->size()) : 0;
    }

    // A copy of row `index`; none past the end or when the lock is poisoned.
    [[nodiscard]] std::optional<Row> row(int index) const {
        auto rows = rows_->lock_or_skip();
        if (!rows || index < 0 || static_cast<std::size_t>(index) >= (*rows)->size()) return std::nullopt;
        return (**rows)[static_cast<std::size_t>(index)];
    }

    // Tells the views that every row may have changed; call it after replacing the rows.
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    std::shared_ptr<Rows> rows_;
};

}  // namespace bemlo_console::platform::qt
