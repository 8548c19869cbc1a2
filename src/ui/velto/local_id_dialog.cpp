#include "ui/velto/local_id_dialog.hpp"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <memory>

#include "core/imaging/imaging.hpp"
#include "core/local_qr.hpp"
#include "core/support/atomic_file.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/velto/worker_pool.hpp"

namespace qor::ui::velto {

namespace {

constexpr int QR_MODULE_PIXELS = 10;
constexpr int QR_QUIET_ZONE = 2;
constexpr int IMAGE_SIDE = 200;
// Every screen that shows a record's code rounds its image by the same radius.
constexpr int IMAGE_RADIUS = 10;

QWidget* copy_control(Overlay& overlay, const VeltoPalette& palette, const LocalIdDialog& request, QWidget* parent)
{
    const auto copy = [&overlay,
                          code = QString::fromStdString(request.code),
                          message = request.copied_message,
                          color = request.copied_color] {
        overlay.set_clipboard(code);
        show_message(overlay, message, color);
    };
    if (request.copy_text.isEmpty()) {
        QToolButton* button = make_icon_button("COPY", to_qcolor(palette.accent), {}, parent, 20);
        QObject::connect(button, &QToolButton::clicked, button, copy);
        return button;
    }
    QPushButton* button = make_button(request.copy_text, ButtonKind::Elevated, "CONTENT_COPY", {}, parent);
    button->setFixedWidth(280);
    QObject::connect(button, &QPushButton::clicked, button, copy);
    return button;
}

/// `picture` fitted into a `side` square, its corners cut round by `radius`.
QPixmap fitted_image(const QImage& picture, int side, int radius)
{
    const QPixmap scaled =
        QPixmap::fromImage(picture).scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (radius <= 0 || scaled.isNull()) {
        return scaled;
    }
    QPixmap rounded(scaled.size());
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rounded.rect()), radius, radius);
    painter.setClipPath(outline);
    painter.drawPixmap(0, 0, scaled);
    return rounded;
}

std::filesystem::path write_image(const LocalIdDialog& request)
{
    if (request.file_name.empty()) {
        return local_qr::save_qr_png(request.folder, request.record_id, request.code, QR_MODULE_PIXELS, QR_QUIET_ZONE);
    }
    const std::filesystem::path file = request.folder / request.file_name;
    atomic_write(file, local_qr::make_qr_png(request.code, QR_MODULE_PIXELS, QR_QUIET_ZONE));
    return file;
}

void show_dialog(
    Overlay& overlay, QWidget* screen, const VeltoPalette& palette, const LocalIdDialog& request, const QImage& picture)
{
    auto* content = new QWidget;
    content->setFixedWidth(300);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* image = new QLabel(content);
    image->setObjectName(QStringLiteral("qr_image"));
    image->setFixedSize(IMAGE_SIDE, IMAGE_SIDE);
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(fitted_image(picture, IMAGE_SIDE, IMAGE_RADIUS));
    column->addWidget(image, 0, Qt::AlignHCenter);
    auto* note = styled_text(
        request.note, request.note_color.empty() ? palette.text_muted : request.note_color, 12, false, content);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addWidget(divider_line(palette, content));
    auto* code = new QLineEdit(QString::fromStdString(request.code), content);
    code->setObjectName(QStringLiteral("qr_code_text"));
    code->setReadOnly(true);
    code->setFixedHeight(40);
    if (request.soft_code_field) {
        set_field_look(code,
            { .fill = with_alpha("#FFFFFF", 0.10),
                .ink = palette.text,
                .border = "transparent",
                .focus_border = "transparent",
                .radius = 10,
                .text_size = 12,
                .height = 40 });
    }
    QWidget* copy = copy_control(overlay, palette, request, content);
    copy->setObjectName(QStringLiteral("qr_copy"));
    if (request.copy_text.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(code, 1);
        row->addWidget(copy);
        column->addLayout(row);
    } else {
        code->addAction(make_icon("CONTENT_COPY", to_qcolor(palette.text_muted), 16), QLineEdit::TrailingPosition);
        column->addWidget(code);
        column->addWidget(copy, 0, Qt::AlignHCenter);
    }

    auto* dialog = new Dialog(request.title, content, palette);
    dialog->setObjectName(QStringLiteral("qr_dialog"));
    if (request.centred_title) {
        dialog->center_title();
    }
    QPointer<Dialog> handle(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [&overlay, handle] { close_screen_dialog(overlay, handle); });
    open_screen_dialog(overlay, screen, dialog);
}

} // namespace

void open_local_id_dialog(
    Overlay& overlay, QWidget* screen, QThreadPool& pool, const VeltoPalette& palette, LocalIdDialog request)
{
    QPointer<QWidget> alive(screen);
    auto shared = std::make_shared<LocalIdDialog>(std::move(request));
    qor::ui::start_in_background(pool, [&overlay, alive, palette, shared] {
        QImage picture;
        std::exception_ptr failure;
        try {
            const std::filesystem::path file = write_image(*shared);
            // The program's own file, read as every reader of the data folder reads one: regular files only.
            picture = imaging::load_image_file(file, imaging::DecodeOptions { .apply_orientation = false });
        } catch (...) {
            failure = std::current_exception();
        }
        // The application object outlives the screen; the screen is looked at again on the UI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&overlay, alive, palette, shared, picture, failure] {
                if (alive.isNull()) {
                    return;
                }
                if (failure) {
                    if (!shared->silent_failure) {
                        overlay.report_exception(failure, "local identifier");
                    }
                    return;
                }
                show_dialog(overlay, alive.data(), palette, *shared, picture);
            },
            Qt::QueuedConnection);
    });
}

} // namespace qor::ui::velto
