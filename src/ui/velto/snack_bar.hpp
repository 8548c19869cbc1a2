#pragma once

#include <QFrame>
#include <QString>

#include <string_view>

#include "ui/velto/tokens.hpp"

class QLabel;
class QTimer;

namespace qor::ui::velto {

/// The bar at the foot of a window that shows one message at a time: each new one replaces the last and
/// it closes by itself after a few seconds. It is named "page_snack_bar", its text "page_snack_text".
/// A message that starts with a mark no font here draws ("✅", "⚠️") shows the kit's icon for it
/// ("page_snack_icon") in its place. UI thread.
class SnackBar final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int DURATION_MS = 4000;

    explicit SnackBar(QWidget* window);

    /// Shows `text` as given on `fill` ("#RRGGBB" or a named colour), written in the ink that reads on
    /// it; an empty fill is the palette's raised surface with its text colour.
    void show_text(const QString& text, std::string_view fill, const VeltoPalette& palette);
    void close_text();
    [[nodiscard]] bool is_open() const noexcept
    {
        return !isHidden();
    }
    /// The message shown (with its leading mark), empty when closed.
    [[nodiscard]] QString text() const;
    /// Lies centred at the foot of `area`, at most 560 wide.
    void place(const QRect& area);

private:
    QString m_text;
    QLabel* m_icon = nullptr;
    QLabel* m_label = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace qor::ui::velto
