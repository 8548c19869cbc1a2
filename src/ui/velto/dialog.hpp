#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "ui/velto/tokens.hpp"

class QHBoxLayout;
class QLabel;

/// The kit's dialog and the window layer that shows it. UI thread.
namespace qor::ui::velto {

class Dialog;

/// What the kit's dialogs and messages need of the window that shows them: an overlay for dialogs over
/// the dimmed window, a snack bar, the clipboard and the place where errors are reported.
class Overlay
{
public:
    virtual ~Overlay() = default;
    /// Shows `dialog` centred over the dimmed window.
    virtual void open_dialog(Dialog* dialog) = 0;
    /// Hides `dialog` and destroys it once control returns to the event loop (null: nothing).
    virtual void close_dialog(Dialog* dialog) = 0;
    /// Shows a Spanish message (translated as shown) on a colour ("#RRGGBB"); empty: the window's surface.
    virtual void show_snack(const QString& message, std::string_view bgcolor) = 0;
    virtual void set_clipboard(const QString& text) = 0;
    /// Logs `error` and shows its owner's sentence, as for any error a handler let through.
    virtual void report_exception(std::exception_ptr error, std::string_view where) = 0;
    /// Repaints the window.
    virtual void update() = 0;
};

/// A dialog shown in the overlay: title, content and a row of actions, drawn on the palette's raised
/// surface with the screen style sheet, so that its fields read in both themes.
class Dialog final : public QWidget
{
    Q_OBJECT

public:
    /// `title` and action texts are Spanish source texts, translated here; colours from `palette`.
    Dialog(const QString& title, QWidget* content, const VeltoPalette& palette, QWidget* parent = nullptr);
    /// Puts `icon` before the title text, in the title's row (the dialog takes it).
    void set_title_icon(QWidget* icon);
    /// Adds an action button; `on_click` runs at the boundary (errors reach the overlay's reporter).
    QWidget* add_action(const QString& text, std::function<void()> on_click, bool primary = false);
    /// The same, for an action that hands its work to a worker: `on_click` gets its own button, the trigger
    /// that `run_action` keeps busy until the reply.
    QWidget* add_action(const QString& text, std::function<void(QWidget* button)> on_click, bool primary = false);
    /// Draws the title centred over the dialog's width instead of at its start.
    void center_title();
    [[nodiscard]] bool is_open() const noexcept
    {
        return m_open;
    }
    /// Set by the overlay that shows or hides it.
    void set_open(bool open) noexcept
    {
        m_open = open;
    }
    /// Where an action's error goes: the overlay that opened the dialog sets it (empty: the log).
    void set_error_reporter(std::function<void(std::exception_ptr error)> reporter)
    {
        m_report = std::move(reporter);
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VeltoPalette m_palette;
    QLabel* m_title = nullptr;
    QHBoxLayout* m_title_row = nullptr;
    QPointer<QWidget> m_title_icon;
    QWidget* m_actions_row = nullptr;
    std::function<void(std::exception_ptr)> m_report;
    bool m_open = false;
};

} // namespace qor::ui::velto
