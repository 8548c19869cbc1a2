/*
 * Shows one repair's photos in a dialog and lets the user enlarge, add and remove them. Listing,
 * adding, removing and image reading happen in worker lambdas that return plain data, and the
 * completion lambdas turn that data into widgets. Opening, adding and removing all end in draw(),
 * which rebuilds the grid from a fresh listing instead of patching it. Worker lambdas hold their
 * own copies of the service pointer and the id, while completions reach the gallery through a
 * QPointer, because the user may close it during a run. The add button doubles as the lock that
 * keeps additions from overlapping.
 */
#include "ui/views/taller/gallery_dialog.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <utility>

#include "core/support/errors.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/views/taller/dialog_size.hpp"
#include "ui/worker.hpp"

namespace qor::ui::taller {

using velto::make_icon_button;
using velto::styled_text;

namespace {

// Two tiles a row, one on a narrow dialog.
const velto::ColumnSpans TILE_SPANS { { "sm", 12 }, { "md", 6 } };

// With `cover` the result fills `bound` and may run past it on one side; without it the result
// fits inside. A 4000x3000 photo becomes 360x270 for a covered 360x150 bound, and 826x620 for a
// fitted 850x620 bound.
QImage read_scaled(const std::string& path, QSize bound, bool cover)
{
    return read_scaled_image(path, [bound, cover](QSize size) {
        // QSize::scaled returns the bound itself when a side is zero, which would invent a size
        // for an image that has none. Such sizes map to the invalid QSize() instead.
        return size.isValid() && !size.isEmpty()
            ? size.scaled(bound, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio)
            : QSize();
    });
}

// Keeps `photos` and `previews` parallel: previews[i] belongs to photos[i], and draw() indexes
// both with one counter. `refusal` stays unset here; the callers that change the gallery fill it
// in afterwards.
GalleryListing list_gallery(business::EquipmentGalleryService& gallery, const std::string& id)
{
    GalleryListing listing;
    listing.photos = gallery.list(id);
    for (const auto& photo : listing.photos) {
        // An image that could not be read is pushed too, as a null QImage. Skipping it would shift
        // every later preview onto the wrong photo.
        listing.previews.push_back(read_scaled(photo.path, { 360, 150 }, true));
    }
    return listing;
}

/// Reads the photo at `path` on a worker and opens it full size over the gallery.
void show_full_image(
    Page& page, QWidget* screen, const velto::VeltoPalette& palette, QWidget* trigger, std::string path)
{
    // The completion runs later, when the gallery may already be closed, so it captures the page,
    // a QPointer to the screen and a copy of the palette rather than the gallery itself.
    run_action(
        page,
        screen,
        trigger,
        [path = std::move(path)] {
            return read_scaled(path, { 850, 620 }, false);
        },
        [page = &page, screen = QPointer<QWidget>(screen), palette](const QImage& image) {
            auto* content = new QWidget;
            content->setFixedSize(850, 620);
            // The role names in these rules must match the ones passed to set_surface_role below,
            // or the widgets do not pick up their look.
            velto::hold_role_rules(content,
                velto::surface_role_rules({ { "full_image", palette.canvas, 0, false },
                    { "full_image_close", velto::with_alpha("#000000", 0.6), 18, false } }));
            // There is no layout here: the children are placed by hand. The label covers the whole
            // content, and the close button is created after it so that it stacks on top and
            // receives the clicks.
            auto* image_label = new QLabel(content);
            image_label->setObjectName(QStringLiteral("full_image"));
            image_label->setGeometry(0, 0, 850, 620);
            image_label->setAlignment(Qt::AlignCenter);
            (void)velto::set_surface_role(image_label, "full_image");
            // The worker hands over a QImage because QPixmap belongs to the GUI thread; the
            // conversion therefore waits until here.
            image_label->setPixmap(QPixmap::fromImage(image));
            auto* close = new QToolButton(content);
            close->setObjectName(QStringLiteral("full_image_close"));
            close->setIcon(velto::make_icon("CLOSE_ROUNDED", Qt::white, 22));
            close->setFixedSize(36, 36);
            // Leaves 8 pixels to the right of and above the 36 pixel button: 850 - 8 - 36 puts its
            // left edge at 806.
            close->move(850 - 8 - 36, 8);
            (void)velto::set_surface_role(close, "full_image_close");
            auto* dialog = new PageDialog({}, content, palette);
            dialog->setObjectName(QStringLiteral("full_image_dialog"));
            QPointer<PageDialog> alive(dialog);
            QObject::connect(
                close, &QToolButton::clicked, close, [page, alive] { velto::close_screen_dialog(*page, alive); });
            velto::open_screen_dialog(*page, screen.data(), dialog);
        });
}

} // namespace

// Builds the dialog around an empty scroll area and counter; both are filled by the first draw().
// Only the id of `equipo` is kept, and the rest of the row serves the title alone.
GalleryDialog::GalleryDialog(Page& page,
    QWidget* screen,
    const velto::VeltoPalette& palette,
    const velto::VeltoMotion& motion,
    std::shared_ptr<business::EquipmentGalleryService> gallery,
    const business::RepairRow& equipo)
    : m_page(page)
    , m_screen(screen)
    , m_palette(palette)
    , m_motion(motion)
    , m_gallery(std::move(gallery))
    , m_id(equipo.id)
    , m_photos_suffix(source_text(QStringLiteral("/4 fotos")))
{
    auto* content = new QWidget;
    content->setFixedSize(fitted(page, { 760, 480 }));
    // Its photos' frames take their look from it.
    velto::hold_role_rules(content, velto::surface_role_rules({ { "gallery_photo", palette.surface_soft, 12 } }));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    m_counter = styled_text({}, palette.text_muted, 11, false, content);
    m_counter->setObjectName(QStringLiteral("gallery_counter"));
    column->addWidget(m_counter, 0, Qt::AlignRight);
    m_scroll = new QScrollArea(content);
    // Lets the scroll area resize its widget to the viewport, so the grid's column count follows
    // the real width of the dialog.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(m_scroll, 1);

    m_dialog = new PageDialog(source_text(QStringLiteral("Galería · ")) + qs(device_line(equipo)), content, palette);
    m_dialog->setObjectName(QStringLiteral("gallery_dialog"));
    // Qt's parent ownership deletes this object from now on, so it must be created with new and
    // must not have a second owner. The dialog's own buttons can capture a plain `this` for the
    // same reason.
    setParent(m_dialog); // goes with its dialog
    // If the action is not a QPushButton, m_add_button stays null and pick_photos() returns at
    // once, so the add tile does nothing either.
    if (auto* add =
            qobject_cast<QPushButton*>(m_dialog->add_action(QStringLiteral("Agregar"), [this] { pick_photos(); }))) {
        add->setIcon(velto::make_icon("ADD_PHOTO_ALTERNATE_ROUNDED", velto::to_qcolor(palette.accent), 18));
        add->setObjectName(QStringLiteral("gallery_add"));
        m_add_button = add;
    }
    QPointer<PageDialog> alive(m_dialog);
    m_dialog->add_action(QStringLiteral("Cerrar"), [this, alive] { velto::close_screen_dialog(m_page, alive); });
    // Until it opens the dialog belongs to no screen: it goes when the screen does.
    QObject::connect(screen, &QObject::destroyed, m_dialog, [alive] {
        // The dialog is also the context of this connection, so Qt drops it once the dialog is
        // destroyed. deleteLater leaves the deletion to the event loop instead of running it
        // inside the screen's destruction.
        if (!alive.isNull()) {
            alive->deleteLater();
        }
    });
}

void GalleryDialog::open(QWidget* trigger)
{
    // The first listing runs on a worker; the dialog opens once it is drawn.
    run_action(
        m_page,
        m_screen.data(),
        trigger,
        [gallery = m_gallery, id = m_id] { return list_gallery(*gallery, id); },
        [self = QPointer<GalleryDialog>(this)](const GalleryListing& listing) {
            // The gallery goes with its dialog, which can be destroyed while the listing is still
            // running.
            if (self.isNull()) {
                return;
            }
            // Drawn before opening, so the dialog never appears with an empty grid and counter.
            self->draw(listing);
            velto::open_screen_dialog(self->m_page, self->m_screen.data(), self->m_dialog);
        });
}

// Replaces the counter and the whole grid, so it can be called any number of times. It expects one
// preview for each photo.
void GalleryDialog::draw(const GalleryListing& listing)
{
    // Three photos read "3/4 fotos" before translation. The suffix is fixed text, so a change to
    // MAX_EQUIPMENT_PHOTOS has to be made there as well.
    m_counter->setText(QString::number(listing.photos.size()) + m_photos_suffix);
    auto* grid = new velto::ResponsiveRow(10);
    grid->setObjectName(QStringLiteral("gallery_grid"));
    for (std::size_t i = 0; i < listing.photos.size(); ++i) {
        grid->add(photo_tile(listing.photos[i], listing.previews[i]), TILE_SPANS);
    }
    // At the limit the add tile is left out, while the dialog's add action stays in place and
    // still opens the file picker.
    if (listing.photos.size() < static_cast<std::size_t>(business::MAX_EQUIPMENT_PHOTOS)) {
        grid->add(add_tile(), TILE_SPANS);
    }
    auto* holder = new QWidget;
    auto* holder_column = new QVBoxLayout(holder);
    holder_column->setContentsMargins(0, 0, 0, 0);
    holder_column->addWidget(grid);
    holder_column->addStretch(1); // tiles keep their height however few they are
    // After a removal, the button that started it is among the deleted widgets, so no pointer to
    // an old tile may be used past this line.
    m_scroll->setWidget(holder); // the former grid is deleted with its tiles
}

QWidget* GalleryDialog::photo_tile(const business::GalleryPhoto& photo, const QImage& preview)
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
    // Without a preview the button stays blank but clickable, so the photo keeps its place, its
    // label and its remove button.
    if (!preview.isNull()) {
        image->setIcon(QPixmap::fromImage(preview));
        // The covered preview can be taller than the button, so the icon is fitted again: a
        // 360x270 preview is shown at 200x150.
        image->setIconSize(preview.size().scaled(QSize(340, 150), Qt::KeepAspectRatio));
    }
    (void)velto::set_surface_role(image, "gallery_photo");
    // The path is copied because `photo` belongs to a listing that ends soon after draw(). The
    // button is the context object, so the connection ends with the tile.
    QObject::connect(image, &QPushButton::clicked, image, guarded(m_page, [this, image, path = photo.path] {
        show_full_image(m_page, m_screen.data(), m_palette, image, path);
    }));
    tile_column->addWidget(image);
    auto* label_row = new QHBoxLayout;
    // Positions count from zero, so position 0 is labelled "Foto 1".
    auto* label = styled_text(
        source_text(QStringLiteral("Foto ")) + QString::number(photo.position + 1), m_palette.text, 12, false, tile);
    label->setObjectName(QStringLiteral("gallery_photo_label"));
    label_row->addWidget(label, 1);
    // Legacy photos get no remove button; removal is offered for managed copies alone.
    if (!photo.is_legacy) {
        auto* remove = make_icon_button("DELETE_OUTLINE_ROUNDED",
            velto::to_qcolor(m_palette.danger),
            QStringLiteral("Eliminar copia administrada"),
            tile);
        remove->setObjectName(QStringLiteral("gallery_remove"));
        QObject::connect(remove, &QToolButton::clicked, remove, guarded(m_page, [this, remove, photo_id = photo.id] {
            remove_photo(remove, photo_id);
        }));
        label_row->addWidget(remove);
    }
    tile_column->addLayout(label_row);
    velto::CardOptions options;
    options.col = TILE_SPANS;
    options.padding = 8;
    options.motion = m_motion;
    return velto::velto_card(tile, m_palette, options);
}

QWidget* GalleryDialog::add_tile()
{
    auto* add_content = new QWidget;
    add_content->setFixedHeight(180);
    auto* add_column = new QVBoxLayout(add_content);
    add_column->addStretch(1);
    add_column->addWidget(
        velto::make_icon_label("ADD_A_PHOTO_ROUNDED", velto::to_qcolor(m_palette.accent), 38, add_content),
        0,
        Qt::AlignHCenter);
    add_column->addWidget(
        styled_text(QStringLiteral("Agregar foto"), m_palette.text, 13, true, add_content), 0, Qt::AlignHCenter);
    add_column->addStretch(1);
    velto::CardOptions options;
    options.col = TILE_SPANS;
    options.motion = m_motion;
    options.border_color = m_palette.accent;
    // Leads to the same pick_photos() as the dialog's add action, so both entry points share its
    // busy check.
    options.on_click = [self = QPointer<GalleryDialog>(this)] {
        if (!self.isNull()) {
            self->pick_photos();
        }
    };
    auto* tile = velto::velto_card(add_content, m_palette, options);
    tile->setObjectName(QStringLiteral("gallery_add_tile"));
    return tile;
}

// Static, because the user may have closed the gallery before the change finished. The outcome is
// still announced on the page, and only the redraw depends on the gallery being there.
void GalleryDialog::show_change(Page& page,
    const QPointer<GalleryDialog>& gallery,
    const GalleryListing& fresh,
    std::string_view refusal_color,
    const QString& done)
{
    // Redrawn after a refusal as well, since a batch of additions can stop halfway with some
    // photos already added.
    if (!gallery.isNull()) {
        gallery->draw(fresh);
    }
    if (fresh.refusal) {
        velto::show_message(page, source_text(qs(*fresh.refusal)), refusal_color);
    } else {
        velto::show_message(page, source_text(done), "green");
    }
}

// The worker makes the change and then lists again in the same run, so the completion receives the
// state after the attempt. A GalleryError becomes a message; other exceptions leave the lambda and
// are left to run_action.
void GalleryDialog::remove_photo(QWidget* trigger, std::string photo_id)
{
    run_action(
        m_page,
        m_screen.data(),
        trigger,
        [gallery = m_gallery, id = m_id, photo_id = std::move(photo_id)] {
            std::optional<std::string> refusal;
            try {
                gallery->remove(photo_id);
            } catch (const business::GalleryError& e) {
                // Copied into a string because the text of what() may not outlive the exception.
                refusal = e.what();
            }
            GalleryListing fresh = list_gallery(*gallery, id);
            fresh.refusal = refusal;
            return fresh;
        },
        [page = &m_page, self = QPointer<GalleryDialog>(this), danger = m_palette.danger](const GalleryListing& fresh) {
            // The page and the colour are captured on their own because `self` may be null by now,
            // and they are needed for the message either way.
            show_change(*page, self, fresh, danger, QStringLiteral("Foto eliminada de forma segura"));
        });
}

void GalleryDialog::pick_photos()
{
    // The add button is the trigger of the run below, so it is busy exactly while photos are being
    // added, whichever of the two entry points was used.
    if (m_add_button.isNull() || action_busy(m_add_button.data())) {
        return; // the photos picked before are still being added
    }
    m_page.pick_files(source_text(QStringLiteral("Agregar")),
        { QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp") },
        true,
        [self = QPointer<GalleryDialog>(this)](const QStringList& files) {
            // The gallery can also be closed while the file picker is open, which is why `self` is
            // tested before its members are used.
            if (files.isEmpty() || self.isNull()) {
                return; // cancelled: nothing changes, nothing is said
            }
            std::vector<std::filesystem::path> paths;
            for (const QString& file : files) {
                if (!file.isEmpty()) {
                    paths.emplace_back(ss(file));
                }
            }
            run_action(
                self->m_page,
                self->m_screen.data(),
                self->m_add_button.data(),
                [gallery = self->m_gallery, id = self->m_id, paths] {
                    std::optional<std::string> refusal;
                    // Files are added in the order picked, up to the first refusal. If the second
                    // of three is refused, the first stays in the gallery, the third is not tried,
                    // and the user sees the redrawn grid with the refusal.
                    for (const auto& path : paths) {
                        try {
                            (void)gallery->add(id, path);
                        } catch (const ValueError& e) { // GalleryError and other invalid values
                            refusal = e.what();
                            break;
                        }
                    }
                    GalleryListing fresh = list_gallery(*gallery, id);
                    fresh.refusal = refusal;
                    return fresh;
                },
                [page = &self->m_page, self, warning = self->m_palette.warning](const GalleryListing& fresh) {
                    show_change(*page, self, fresh, warning, QStringLiteral("Galería actualizada"));
                });
        });
}

} // namespace qor::ui::taller
