/*
 * Builds the viewer's photo widgets and takes a click on one of them to the zoom dialog.
 * Thumbnails are looked up in the shared picture cache and not decoded here, so a photo that has
 * not been warmed yet leaves its box without a picture. A click runs show_image, which reads and
 * decodes the full file on a worker, and the result goes to open_zoom, which builds the dialog.
 * Handlers stored in the boxes hold this object weakly, while a running decode holds it strongly
 * until its result is delivered. Both rely on the object being owned by a shared_ptr.
 */
#include "ui/views/vistrel/photo_cards.hpp"

#include <QFrame>
#include <QToolButton>

#include <cmath>
#include <utility>

#include "core/imaging/imaging.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"
#include "ui/worker.hpp"

namespace qor::ui::vistrel_parts {

PhotoCards::PhotoCards(ViewerBasics basics)
    : m_basics(std::move(basics))
{
}

QWidget* PhotoCards::photo_with_dots(
    const CaptureEntry& capture, const std::vector<MarkerEntry>& markers, const std::string& angle)
{
    const VeltoPalette& palette = m_basics.palette;
    const auto picture = m_basics.pictures->find(capture.path);
    // An empty frame stands in when the photo is not cached or could not be decoded; the dots
    // below are still created and placed against it. The size passed is that of the whole upright
    // photo, not of the reduced thumbnail.
    const ImageFrame frame =
        picture && !picture->thumbnail.isNull() ? contained_frame(picture->width, picture->height) : ImageFrame {};
    auto* box = new PhotoBox(picture ? picture->thumbnail : QImage(), BOX_WIDTH, BOX_HEIGHT, "#020814", 12);
    box->setCursor(Qt::PointingHandCursor);
    // The handler is a member of the box it captures, so the raw pointer lives as long as the
    // handler does. The weak reference keeps a box on screen from extending the life of this
    // object.
    box->on_click = [weak = weak_from_this(), box, capture, angle] {
        if (auto self = weak.lock()) {
            self->show_image(box, capture, angle);
        }
    };
    for (const MarkerEntry& marker : markers) {
        if (marker.resolved) {
            continue;
        }
        const DotPlacement placement = marker_dot_placement(marker, frame, palette);
        auto* dot = new QFrame(box);
        dot->setObjectName(QStringLiteral("marker_dot"));
        // Widget geometry takes whole pixels, so a left of 41.6 becomes 42. The unrounded position
        // stays readable in the dot_left and dot_top properties.
        dot->setGeometry(
            static_cast<int>(std::lround(placement.left)), static_cast<int>(std::lround(placement.top)), 18, 18);
        dot->setProperty("dot_color", css(placement.color));
        // Tooltip in Spanish labels translated piece by piece.
        const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
        dot->setToolTip(
            source_text(damage_label(marker.type)) + QStringLiteral(" · ") + source_text(severity_label(severity)));
        dot->setProperty("dot_left", placement.left);
        dot->setProperty("dot_top", placement.top);
    }
    // Parented after the dots, the badge is stacked above any dot in the same corner. A quality of
    // exactly 70 already gets the success colour. adjustSize must run before the width is read: a
    // badge 40 wide then lands at x = 160 - 40 - 6 = 114.
    auto* badge = velto::velto_badge(
        qs(whole(capture.quality) + "%"), palette, capture.quality >= 70 ? palette.success : palette.warning);
    badge->setParent(box);
    badge->adjustSize();
    badge->move(BOX_WIDTH - badge->width() - 6, 6);
    return box;
}

QWidget* PhotoCards::mini_capture(
    const std::optional<CaptureEntry>& capture, const std::string& phase, const std::string& angle)
{
    const VeltoPalette& palette = m_basics.palette;
    // True only when there is a capture and its file exists. The dereferences of capture further
    // down depend on this flag.
    const bool available = capture && photo_available(capture->path);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("mini_capture"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* header = new QHBoxLayout;
    header->addWidget(card_data(source_text(phase_label(phase)), "vistrel_mini_phase"));
    header->addStretch(1);
    auto* quality =
        card_data(capture ? qs(whole(capture->quality) + "%") : QStringLiteral("\u2014"), "vistrel_caption");
    quality->setObjectName(QStringLiteral("mini_quality"));
    header->addWidget(quality);
    column->addLayout(header);
    const auto picture = available ? m_basics.pictures->find(capture->path) : nullptr;
    // Cover mode fills the box and crops the overflow, unlike the large card, which shows the
    // photo whole.
    auto* box = new PhotoBox(picture ? picture->thumbnail : QImage(), 140, 128, palette.surface_high, 10, true);
    // The PhotoBox constructor fixes both dimensions, so the minimum and the maximum width must
    // both be released for the layout to stretch the box. The height is then fixed again at 128.
    box->setMinimumWidth(60);
    box->setMaximumWidth(QWIDGETSIZE_MAX);
    box->setFixedHeight(128);
    if (!picture || picture->thumbnail.isNull()) {
        box->placeholder =
            velto::make_icon("HIDE_IMAGE_ROUNDED", velto::to_qcolor(palette.text_muted), 28).pixmap(28, 28);
    }
    if (available) {
        box->setCursor(Qt::PointingHandCursor);
        box->on_click = [weak = weak_from_this(), box, entry = *capture, angle] {
            if (auto self = weak.lock()) {
                self->show_image(box, entry, angle);
            }
        };
    }
    column->addWidget(box);
    return holder;
}

void PhotoCards::show_image(QWidget* trigger, const CaptureEntry& capture, const std::string& angle)
{
    // Checked at click time because the file may have come or gone since the box was built, and
    // the boxes of photo_with_dots are clickable whether or not the file exists.
    if (!photo_available(capture.path)) {
        m_basics.page->show_snack(
            tr("La imagen todavía no está disponible en esta computadora."), m_basics.palette.warning);
        return;
    }
    // The worker function captures just a copy of the path, so it touches neither widgets nor this
    // object. A failed read or decode yields a null image, which follows the same route to
    // open_zoom.
    run_action(
        *m_basics.page,
        m_basics.root.data(),
        trigger,
        [path = capture.path] {
            try {
                return imaging::decode(imaging::read_image_file(path));
            } catch (const std::exception&) {
                return QImage(); // the dialog still opens: its panel stays dark
            }
        },
        [self = shared_from_this(), capture, angle](const QImage& image) { self->open_zoom(image, capture, angle); });
}

void PhotoCards::open_zoom(const QImage& image, const CaptureEntry& capture, const std::string& angle)
{
    const VeltoPalette& palette = m_basics.palette;
    Page* page = m_basics.page;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("zoom_content"));
    content->setFixedSize(980, 700);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->addWidget(velto::velto_icon("IMAGE_SEARCH_ROUNDED", palette.accent, palette));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(data_label(source_text(angle_label(angle)), 18, true, palette.text));
    // Quality and pixel size come from the capture's record, not from the decoded image, so they
    // are shown even when decoding failed.
    auto* subtitle =
        data_label(tr("Calidad ") + qs(whole(capture.quality)) + QStringLiteral("% · ") + QString::number(capture.width)
                + QStringLiteral(" × ") + QString::number(capture.height) + QStringLiteral(" px"),
            11,
            false,
            palette.text_muted);
    subtitle->setObjectName(QStringLiteral("zoom_subtitle"));
    texts->addWidget(subtitle);
    header->addLayout(texts, 1);
    header->addWidget(velto::velto_badge(QStringLiteral("ZOOM 5×"), palette, palette.accent));
    auto* close = velto::make_icon_button("CLOSE_ROUNDED", velto::to_qcolor(palette.text), QStringLiteral("Cerrar"));
    close->setObjectName(QStringLiteral("zoom_close"));
    header->addWidget(close);
    column->addLayout(header);
    // The stretch of 1 gives the photo all the height that the header and the hint leave free.
    column->addWidget(new ZoomView(image), 1);
    auto* hint = styled(QStringLiteral("Usa la rueda del mouse o el gesto de pinza para ampliar la evidencia."),
        10,
        false,
        palette.text_muted);
    hint->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint);
    auto* dialog = new PageDialog({}, content, palette);
    dialog->setObjectName(QStringLiteral("zoom_dialog"));
    // The guarded pointer turns null once the dialog is destroyed, so the click handler does not
    // pass a dangling pointer to close_dialog.
    QPointer<PageDialog> alive(dialog);
    QObject::connect(close, &QToolButton::clicked, dialog, [page = page, alive] {
        if (!alive.isNull()) {
            page->close_dialog(alive.data());
        }
    });
    page->open_dialog(dialog);
    page->update();
}
} // namespace qor::ui::vistrel_parts
