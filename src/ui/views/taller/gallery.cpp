/*
 * Shows a repair's photos in a dialog and lets the user add, remove and enlarge them. open_gallery
 * builds the dialog and shows it once a worker has listed the photos and read their previews.
 * Adding and removing follow one round: a worker changes the gallery and lists it again, then
 * show_gallery_change redraws the grid and tells the result. The handlers reach the open dialog
 * through a weak pointer to its GalleryOpening, so an answer that comes after the dialog has gone
 * finds nothing to draw on.
 */
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/views/taller/taller_state.hpp"

namespace qor::ui::taller {

using velto::make_icon_button;
using velto::styled_text;

// What belongs to one opened gallery dialog. A connection of the dialog holds the lasting strong
// reference, so the handlers' weak pointers expire with the dialog and a failed lock means there
// is nothing left to update. The widgets are guarded pointers because Qt owns them.
struct GalleryOpening
{
    std::string id;
    // Workers copy this pointer, so the service stays alive until they finish, even when the
    // dialog is gone.
    std::shared_ptr<business::EquipmentGalleryService> gallery;
    QPointer<PageDialog> dialog;
    QPointer<QLabel> counter;
    QPointer<QScrollArea> scroll;
    // Stays null until the toolbar action has been made. Its busy mark also covers the add tile.
    QPointer<QWidget> add_button;
};

namespace {

// Two tiles a row, one on a narrow dialog.
const velto::ColumnSpans TILE_SPANS { { "sm", 12 }, { "md", 6 } };

// Reads an image at a size worked out from its own. With `cover` the result fills `bound` and may
// stick out on one side; without it the image fits inside. A 400 by 300 photo in 360 by 150
// becomes 360 by 270 with `cover` and 200 by 150 without. An unknown or empty image size asks for
// no particular size.
QImage read_scaled(const std::string& path, QSize bound, bool cover)
{
    return read_scaled_image(path, [bound, cover](QSize size) {
        return size.isValid() && !size.isEmpty()
            ? size.scaled(bound, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio)
            : QSize();
    });
}

// Lists the photos and reads a preview for each, so it touches the disk and is meant for a worker.
// It makes QImage and not QPixmap, which belongs to the UI thread.
GalleryListing list_gallery(business::EquipmentGalleryService& gallery, const std::string& id)
{
    GalleryListing listing;
    listing.photos = gallery.list(id);
    for (const auto& photo : listing.photos) {
        // One preview is added per photo, even if it is a null image: draw_gallery pairs the two
        // lists by index.
        listing.previews.push_back(read_scaled(photo.path, { 360, 150 }, true));
    }
    return listing;
}

} // namespace

void TallerState::open_gallery(const RepairRow& equipo)
{
    auto* content = new QWidget;
    content->setFixedSize(fitted(*page, { 760, 480 }));
    // Its photos' frames take their look from it.
    velto::hold_role_rules(content, velto::surface_role_rules({ { "gallery_photo", palette.surface_soft, 12 } }));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* counter = styled_text({}, palette.text_muted, 11, false, content);
    counter->setObjectName(QStringLiteral("gallery_counter"));
    column->addWidget(counter, 0, Qt::AlignRight);
    auto* scroll = new QScrollArea(content);
    // Lets the grid follow the width of the scroll area, which decides whether one or two tiles
    // fit in a row.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(scroll, 1);

    auto* dialog =
        new PageDialog(source_text(QStringLiteral("Galería · ")) + qs(device_line(equipo)), content, palette);
    dialog->setObjectName(QStringLiteral("gallery_dialog"));
    // add_button is null here, since the action that creates it needs the weak pointer taken from
    // this opening.
    auto opening = std::make_shared<GalleryOpening>(
        GalleryOpening { equipo.id, gallery_service, dialog, counter, scroll, nullptr });
    // The dialog keeps the opening alive; the handlers inside it refer to it weakly.
    QObject::connect(dialog, &QObject::destroyed, [opening] {});
    const std::weak_ptr<GalleryOpening> weak = opening;

    auto open_picker = [this, weak] { pick_gallery_photos(weak); };
    // If the action is not a push button, add_button stays null and pick_gallery_photos does
    // nothing.
    if (auto* add = qobject_cast<QPushButton*>(dialog->add_action(QStringLiteral("Agregar"), open_picker))) {
        add->setIcon(velto::make_icon("ADD_PHOTO_ALTERNATE_ROUNDED", velto::to_qcolor(palette.accent), 18));
        add->setObjectName(QStringLiteral("gallery_add"));
        opening->add_button = add;
    }
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // The first listing runs on a worker; the dialog opens once it is drawn.
    run_action(
        *page,
        root.data(),
        data_table,
        [gallery = gallery_service, id = equipo.id] { return list_gallery(*gallery, id); },
        [this, alive, weak](const GalleryListing& listing) {
            // The dialog may have been destroyed while the photos were being read; there is then
            // nothing to draw or open.
            const auto drawn = weak.lock();
            if (alive.isNull() || !drawn) {
                return;
            }
            // Drawn before opening, so the dialog never appears with an empty grid.
            draw_gallery(drawn, listing);
            velto::open_screen_dialog(*page, root.data(), alive.data());
        });
    // The dialog is created without a parent, so the end of the screen has to remove it, even
    // while the first listing is still running. With the dialog as context, the connection ends
    // when the dialog goes first.
    QObject::connect(root, &QObject::destroyed, dialog, [alive] {
        if (!alive.isNull()) {
            alive->deleteLater();
        }
    });
}

// Builds the whole grid anew from a listing instead of patching tiles, so counter, numbering and
// add tile agree with it after any change. UI thread, because it makes widgets and pixmaps.
void TallerState::draw_gallery(const std::shared_ptr<GalleryOpening>& opening, const GalleryListing& listing)
{
    if (opening->dialog.isNull() || opening->scroll.isNull()) {
        return;
    }
    opening->counter->setText(QString::number(listing.photos.size()) + photos_suffix);
    auto* grid = new velto::ResponsiveRow(10);
    grid->setObjectName(QStringLiteral("gallery_grid"));
    for (std::size_t i = 0; i < listing.photos.size(); ++i) {
        grid->add(gallery_photo_tile(opening, listing.photos[i], listing.previews[i]), TILE_SPANS);
    }
    // At the limit the add tile is left out, so the grid holds photos alone; removing one brings
    // the tile back with the next drawing.
    if (listing.photos.size() < static_cast<std::size_t>(business::MAX_EQUIPMENT_PHOTOS)) {
        grid->add(gallery_add_tile(opening), TILE_SPANS);
    }
    auto* holder = new QWidget;
    auto* holder_column = new QVBoxLayout(holder);
    holder_column->setContentsMargins(0, 0, 0, 0);
    holder_column->addWidget(grid);
    holder_column->addStretch(1); // tiles keep their height however few they are
    opening->scroll->setWidget(holder); // the former grid is deleted with its tiles
}

// Makes the card of one photo: a button with the preview that opens the full image, and a row with
// its number and, where allowed, a remove button. It takes the opening weakly, because the
// handlers it stores live inside the dialog.
QWidget* TallerState::gallery_photo_tile(
    const std::weak_ptr<GalleryOpening>& opening, const business::GalleryPhoto& photo, const QImage& preview)
{
    auto* tile = new QWidget;
    auto* tile_column = new QVBoxLayout(tile);
    tile_column->setContentsMargins(0, 0, 0, 0);
    tile_column->setSpacing(6);
    auto* image = new QPushButton(tile);
    image->setObjectName(QStringLiteral("gallery_image"));
    image->setFixedHeight(150);
    image->setFlat(true);
    image->setCursor(Qt::PointingHandCursor);
    // A photo whose preview could not be read keeps its tile without a picture, so it can still be
    // clicked and numbered.
    if (!preview.isNull()) {
        image->setIcon(QPixmap::fromImage(preview));
        // Previews were read to cover 360 by 150 and can be taller than the button. One of 360 by
        // 270 is drawn at 200 by 150, whole and undistorted.
        image->setIconSize(preview.size().scaled(QSize(340, 150), Qt::KeepAspectRatio));
    }
    (void)velto::set_surface_role(image, "gallery_photo");
    QObject::connect(image, &QPushButton::clicked, image, guarded(*page, [this, image, path = photo.path] {
        show_full_image(image, path);
    }));
    tile_column->addWidget(image);
    auto* label_row = new QHBoxLayout;
    auto* label = styled_text(
        source_text(QStringLiteral("Foto ")) + QString::number(photo.position + 1), palette.text, 12, false, tile);
    label->setObjectName(QStringLiteral("gallery_photo_label"));
    label_row->addWidget(label, 1);
    // A legacy photo gets no remove button, so this dialog offers no way to delete it.
    if (!photo.is_legacy) {
        auto* remove = make_icon_button("DELETE_OUTLINE_ROUNDED",
            velto::to_qcolor(palette.danger),
            QStringLiteral("Eliminar copia administrada"),
            tile);
        remove->setObjectName(QStringLiteral("gallery_remove"));
        QObject::connect(
            remove, &QToolButton::clicked, remove, guarded(*page, [this, remove, opening, photo_id = photo.id] {
                remove_gallery_photo(opening, remove, photo_id);
            }));
        label_row->addWidget(remove);
    }
    tile_column->addLayout(label_row);
    velto::CardOptions options;
    options.col = TILE_SPANS;
    options.padding = 8;
    options.motion = motion;
    return velto::velto_card(tile, palette, options);
}

// The last tile of the grid while there is room for more photos. The whole card reacts to the
// click and takes the same path as the toolbar's button.
QWidget* TallerState::gallery_add_tile(const std::weak_ptr<GalleryOpening>& opening)
{
    auto* add_content = new QWidget;
    add_content->setFixedHeight(180);
    auto* add_column = new QVBoxLayout(add_content);
    add_column->addStretch(1);
    add_column->addWidget(
        velto::make_icon_label("ADD_A_PHOTO_ROUNDED", velto::to_qcolor(palette.accent), 38, add_content),
        0,
        Qt::AlignHCenter);
    add_column->addWidget(
        styled_text(QStringLiteral("Agregar foto"), palette.text, 13, true, add_content), 0, Qt::AlignHCenter);
    add_column->addStretch(1);
    velto::CardOptions options;
    options.col = TILE_SPANS;
    options.motion = motion;
    options.border_color = palette.accent;
    options.on_click = [this, opening] { pick_gallery_photos(opening); };
    auto* add_tile = velto::velto_card(add_content, palette, options);
    add_tile->setObjectName(QStringLiteral("gallery_add_tile"));
    return add_tile;
}

// Last step of adding and removing, on the UI thread. `fresh` is the gallery as listed after the
// attempt; `refusal_color` marks a refusal, and `done` is said when there was none.
void TallerState::show_gallery_change(const std::weak_ptr<GalleryOpening>& opening,
    const GalleryListing& fresh,
    std::string_view refusal_color,
    const QString& done)
{
    // Redrawn after a refusal too, since some of the picked photos may have been added before it.
    // If the dialog is gone, only the message is shown.
    if (auto open = opening.lock()) {
        draw_gallery(open, fresh);
    }
    if (fresh.refusal) {
        velto::show_message(*page, source_text(qs(*fresh.refusal)), refusal_color);
    } else {
        velto::show_message(*page, source_text(done), "green");
    }
}

// Deletes one photo on a worker, then lists the gallery again. `trigger` is the remove button that
// was clicked, and it goes away with its tile when the grid is redrawn.
void TallerState::remove_gallery_photo(
    const std::weak_ptr<GalleryOpening>& opening, QWidget* trigger, std::string photo_id)
{
    const auto open = opening.lock();
    if (!open) {
        return;
    }
    run_action(
        *page,
        root.data(),
        trigger,
        [gallery = open->gallery, id = open->id, photo_id = std::move(photo_id)] {
            std::optional<std::string> refusal;
            try {
                gallery->remove(photo_id);
            } catch (const business::GalleryError& e) {
                // A refusal by the gallery becomes part of the result, so the list is still read
                // again. Other exceptions leave the worker's function and skip that listing.
                refusal = e.what();
            }
            GalleryListing fresh = list_gallery(*gallery, id);
            fresh.refusal = refusal;
            return fresh;
        },
        [this, opening](const GalleryListing& fresh) {
            show_gallery_change(opening, fresh, palette.danger, QStringLiteral("Foto eliminada de forma segura"));
        });
}

// Asks for image files and adds them on a worker. The toolbar's button and the add tile both come
// here.
void TallerState::pick_gallery_photos(const std::weak_ptr<GalleryOpening>& opening)
{
    const auto open = opening.lock();
    // The toolbar's button stands for both entries: while it is busy, the tile does not open the
    // picker either.
    if (!open || open->add_button.isNull() || action_busy(open->add_button.data())) {
        return; // the photos picked before are still being added
    }
    page->pick_files(source_text(QStringLiteral("Agregar")),
        { QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp") },
        true,
        [this, opening, gallery = open->gallery, id = open->id, add_button = open->add_button](
            const QStringList& files) {
            if (files.isEmpty()) {
                return; // cancelled: nothing changes, nothing is said
            }
            // Converted here, so the worker gets plain paths and no Qt strings; empty names are
            // dropped.
            std::vector<std::filesystem::path> paths;
            for (const QString& file : files) {
                if (!file.isEmpty()) {
                    paths.emplace_back(ss(file));
                }
            }
            run_action(
                *page,
                root.data(),
                add_button.data(),
                [gallery, id, paths] {
                    std::optional<std::string> refusal;
                    // Photos are added one by one, and the first refusal stops the rest. If the
                    // third of five is refused, the first two stay, the last two are not tried,
                    // and the message gives the reason for the third.
                    for (const auto& path : paths) {
                        try {
                            (void)gallery->add(id, path);
                        } catch (const ValueError& e) { // GalleryError and other invalid values
                            refusal = e.what();
                            break;
                        }
                    }
                    // Listed after the loop in either case, so the grid shows what the gallery
                    // really holds.
                    GalleryListing fresh = list_gallery(*gallery, id);
                    fresh.refusal = refusal;
                    return fresh;
                },
                [this, opening](const GalleryListing& fresh) {
                    show_gallery_change(opening, fresh, palette.warning, QStringLiteral("Galería actualizada"));
                });
        });
}

// Reads the photo again from its file, because the preview is too small to enlarge, and opens it
// in a dialog of its own.
void TallerState::show_full_image(QWidget* trigger, const std::string& path)
{
    run_action(
        *page,
        root.data(),
        trigger,
        [path] {
            // Fits the whole image into 850 by 620: a photo of 4000 by 3000 is read at 826 by 620.
            return read_scaled(path, { 850, 620 }, false);
        },
        [this](const QImage& image) {
            auto* content = new QWidget;
            content->setFixedSize(850, 620);
            velto::hold_role_rules(content,
                velto::surface_role_rules({ { "full_image", palette.canvas, 0, false },
                    { "full_image_close", velto::with_alpha("#000000", 0.6), 18, false } }));
            auto* image_label = new QLabel(content);
            image_label->setObjectName(QStringLiteral("full_image"));
            // The label fills the content and centres the image, so the canvas colour shows around
            // one with other proportions.
            image_label->setGeometry(0, 0, 850, 620);
            image_label->setAlignment(Qt::AlignCenter);
            (void)velto::set_surface_role(image_label, "full_image");
            image_label->setPixmap(QPixmap::fromImage(image));
            // Created after the label, because a later sibling lies on top; made earlier, it would
            // be hidden under the image.
            auto* close = new QToolButton(content);
            close->setObjectName(QStringLiteral("full_image_close"));
            close->setIcon(velto::make_icon("CLOSE_ROUNDED", Qt::white, 22));
            close->setFixedSize(36, 36);
            // Eight pixels from the top and right edges: x is 806 and the button is 36 wide, so it
            // ends at 842 of 850.
            close->move(850 - 8 - 36, 8);
            (void)velto::set_surface_role(close, "full_image_close");
            auto* dialog = new PageDialog({}, content, palette);
            dialog->setObjectName(QStringLiteral("full_image_dialog"));
            QPointer<PageDialog> alive(dialog);
            QObject::connect(
                close, &QToolButton::clicked, close, [this, alive] { velto::close_screen_dialog(*page, alive); });
            velto::open_screen_dialog(*page, root.data(), dialog);
        });
}

} // namespace qor::ui::taller
