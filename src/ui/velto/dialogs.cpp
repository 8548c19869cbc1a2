#include "ui/velto/dialogs.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

void show_message(Overlay& overlay, const QString& text, std::string_view color)
{
    // Named colours are the Material ones the screens mean, not the style sheet's own.
    const std::string fill =
        color.empty() || color.front() == '#' ? std::string(color) : to_qcolor(color).name().toStdString();
    overlay.show_snack(text, fill);
    overlay.update();
}

void open_screen_dialog(Overlay& overlay, QWidget* screen, Dialog* dialog)
{
    if (screen != nullptr) {
        QObject::connect(screen, &QObject::destroyed, dialog, &QObject::deleteLater);
    }
    overlay.open_dialog(dialog);
    overlay.update();
}

void close_screen_dialog(Overlay& overlay, const QPointer<Dialog>& dialog)
{
    if (dialog.isNull()) {
        return;
    }
    overlay.close_dialog(dialog.data());
    overlay.update();
}

Dialog* delete_confirmation(Overlay& overlay,
    const DeleteConfirmation& texts,
    const VeltoPalette& palette,
    std::function<void(QWidget* button, const QPointer<Dialog>& dialog)> confirm)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (!texts.heading.isEmpty()) {
        auto* top = new QHBoxLayout;
        top->addWidget(make_icon_label("WARNING_AMBER_ROUNDED", to_qcolor(palette.danger), 22, content));
        auto* heading = styled_text(texts.heading, palette.text, 15, true, content);
        heading->setWordWrap(true);
        top->addWidget(heading, 1);
        column->addLayout(top);
    }
    auto* message =
        styled_text(texts.message, texts.heading.isEmpty() ? palette.text : palette.text_muted, 13, false, content);
    message->setObjectName(QStringLiteral("delete_message"));
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (texts.width > 0) {
        content->setFixedWidth(texts.width);
    } else {
        message->setMaximumWidth(460);
    }
    column->addWidget(message);

    auto* dialog = new Dialog(texts.title, content, palette);
    dialog->setObjectName(QStringLiteral("delete_dialog"));
    QPointer<Dialog> handle(dialog);
    if (!texts.cancel_text.isEmpty()) {
        QWidget* cancel =
            dialog->add_action(texts.cancel_text, [&overlay, handle] { close_screen_dialog(overlay, handle); });
        cancel->setObjectName(texts.cancel_name);
    }
    QWidget* button = dialog->add_action(
        texts.confirm_text,
        [handle, confirm = std::move(confirm)](QWidget* trigger) { confirm(trigger, handle); },
        texts.filled);
    button->setObjectName(texts.confirm_name);
    const QString color = css(texts.confirm_color.empty() ? palette.danger : texts.confirm_color);
    button->setStyleSheet(button->styleSheet()
        + (texts.filled ? QStringLiteral("QPushButton { background: %1; color: #FFFFFF; }").arg(color)
                        : QStringLiteral("QPushButton { color: %1; }").arg(color)));
    return dialog;
}

} // namespace qor::ui::velto
