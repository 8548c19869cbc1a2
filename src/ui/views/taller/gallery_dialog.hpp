#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/gallery.hpp"
#include "core/business/workshop.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"

class QLabel;
class QScrollArea;

namespace qor::ui::taller {

// What a gallery listing hands the dialog: the photos with previews decoded on the worker.
struct GalleryListing
{
    std::vector<business::GalleryPhoto> photos;
    std::vector<QImage> previews;
    std::optional<std::string> refusal; // a GalleryError's sentence
};

/// The photo gallery of one repair ("gallery_dialog"): a tile per photo (opening its full-size view, and
/// removing a managed copy), a tile and an action that add photos picked from files, and the count of
/// photos against the most a repair keeps. Listings, additions and removals run on workers; one addition
/// at a time. It lives as long as its dialog. UI thread.
class GalleryDialog final : public QObject
{
public:
    /// `screen`: the root of the screen it opens over, which it goes with.
    GalleryDialog(Page& page,
        QWidget* screen,
        const velto::VeltoPalette& palette,
        const velto::VeltoMotion& motion,
        std::shared_ptr<business::EquipmentGalleryService> gallery,
        const business::RepairRow& equipo);

    [[nodiscard]] PageDialog* dialog() const noexcept
    {
        return m_dialog;
    }
    /// Lists the photos on a worker, `trigger` busy meanwhile, and shows the dialog once they are drawn.
    void open(QWidget* trigger);

private:
    void draw(const GalleryListing& listing);
    [[nodiscard]] QWidget* photo_tile(const business::GalleryPhoto& photo, const QImage& preview);
    [[nodiscard]] QWidget* add_tile();
    void remove_photo(QWidget* trigger, std::string photo_id);
    void pick_photos();
    /// Draws `fresh` while the gallery is open, then says what became of the change.
    static void show_change(Page& page,
        const QPointer<GalleryDialog>& gallery,
        const GalleryListing& fresh,
        std::string_view refusal_color,
        const QString& done);

    Page& m_page;
    QPointer<QWidget> m_screen;
    velto::VeltoPalette m_palette;
    velto::VeltoMotion m_motion;
    std::shared_ptr<business::EquipmentGalleryService> m_gallery;
    std::string m_id;
    QString m_photos_suffix;

    PageDialog* m_dialog = nullptr;
    QLabel* m_counter = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPointer<QWidget> m_add_button;
};

} // namespace qor::ui::taller
