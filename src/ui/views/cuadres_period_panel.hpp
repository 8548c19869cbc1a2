#pragma once

#include <QObject>

#include <functional>

#include "core/business/cuadres.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"

class QComboBox;

namespace qor::ui::cuadres {

/// The cash summary's period card: the kind of period ("period_type": day, week, month, year or custom), its
/// reference date ("anchor") or its custom range ("custom_start", "custom_end", both included, shown in
/// "custom_controls"), "Calcular", and the note that the official closing is confirmed on the phone. The
/// date fields open on today. It lives as long as its card. UI thread.
class PeriodPanel final : public QObject
{
public:
    /// `changed` runs after another kind of period is chosen and its fields are shown; `calculate` when
    /// "Calcular" is clicked.
    PeriodPanel(Page& page,
        const velto::VeltoPalette& palette,
        const velto::VeltoMotion& motion,
        std::function<void()> changed,
        std::function<void()> calculate);

    /// The card, to be laid out by the screen.
    [[nodiscard]] QWidget* widget() const noexcept
    {
        return m_card;
    }
    /// The period the fields name. Throws ValueError naming the field whose date is not "AAAA-MM-DD", and
    /// what `business::resolve_period` throws.
    [[nodiscard]] business::PeriodSpec selected_period() const;

private:
    void show_fields_of_kind();

    std::function<void()> m_changed;
    QComboBox* m_period_type = nullptr;
    QWidget* m_anchor = nullptr;
    QWidget* m_custom_start = nullptr;
    QWidget* m_custom_end = nullptr;
    QWidget* m_custom_controls = nullptr;
    QWidget* m_card = nullptr;
};

} // namespace qor::ui::cuadres
