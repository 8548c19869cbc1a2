#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <memory>
#include <string>
#include <vector>

#include "core/business/status_board.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui {

/// Roles of a lane's jobs besides Qt::DisplayRole (the equipment): each a QString of the job's card as the
/// card shows it, known phrases translated.
enum JobCardRole : int
{
    EquipmentRole = Qt::UserRole + 1,
    ClientRole,
    /// The currency symbol and the whole amount ("$12,345").
    PriceRole,
    /// Upper-cased, as the badge shows it.
    StatusRole,
    ReceivedRole,
    FailureRole,
    /// "ORDEN " and the first 8 characters of the id.
    OrderRole,
};

/// The jobs of one status-board lane, one row per job in the lane's order. UI thread.
class LaneJobsModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    LaneJobsModel(std::string currency, QObject* parent);

    /// Replaces every row with `jobs`.
    void set_jobs(std::shared_ptr<const std::vector<business::BoardJob>> jobs);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

private:
    std::string m_currency;
    std::shared_ptr<const std::vector<business::BoardJob>> m_jobs;
};

/// A lane's job cards as a grid painted row by row: only the cards in view are painted and no widget
/// exists per job, so a lane of years of deliveries scrolls as lightly as a lane of ten. The cards take
/// 12, 6, 4 or 3 of 12 columns as the width grows, like the screen's other grids. Cards do not react
/// to the pointer. UI thread.
class JobCardView final : public QListView
{
    Q_OBJECT

public:
    /// `color` is the lane's colour: the cards' border, icon and badge.
    JobCardView(const velto::VeltoPalette& palette, const std::string& color, QWidget* parent = nullptr);

    /// The rows whose cards are at least partly in view, top to bottom and left to right.
    [[nodiscard]] std::vector<int> rows_in_view() const;
    /// Cards a line of the grid holds at the view's present width.
    [[nodiscard]] int columns() const noexcept
    {
        return m_columns;
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_tiles();

    class CardDelegate* m_cards = nullptr;
    int m_columns = 1;
};

} // namespace qor::ui
