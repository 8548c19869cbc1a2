#pragma once

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/gallery.hpp"
#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "ui/page.hpp"
#include "ui/screen.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

class QComboBox;
class QLineEdit;
class QTableView;
class QToolButton;
class QVBoxLayout;

/// The workshop board's parts: the state its handlers share, the board's columns and row actions, and
/// the helpers its dialogs are laid out with. UI thread.
namespace qor::ui::taller {

using business::RepairRow;
using velto::VeltoPalette;

/// The message button's and the price's colour, moved until it reads on the palette's surfaces.
[[nodiscard]] std::string green_accent(const VeltoPalette& palette);

enum Column
{
    COL_STATUS,
    COL_CUSTOMER,
    COL_DEVICE,
    COL_FAULT,
    COL_PRICE,
    COL_ACTIONS,
};

enum RowAction
{
    ACT_GALLERY,
    ACT_INSPECTION,
    ACT_QR,
    ACT_EDIT,
    ACT_DELETE,
};

/// A dialog content's size: `wanted` where the window leaves room around the dialog, else what is left.
[[nodiscard]] QSize fitted(const Page& page, QSize wanted);
/// A column of `children`, `width` wide.
[[nodiscard]] QWidget* column_box(int width, std::vector<QWidget*> children, int spacing = 10);

// What a gallery listing hands the dialog: the photos with previews decoded on the worker.
struct GalleryListing
{
    std::vector<business::GalleryPhoto> photos;
    std::vector<QImage> previews;
    std::optional<std::string> refusal; // a GalleryError's sentence
};

/// What the handlers of one opening of the gallery share.
struct GalleryOpening;

struct TallerState
{
    Page* page = nullptr;
    UserData user;
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::shared_ptr<business::EquipmentGalleryService> gallery_service;
    std::shared_ptr<business::ClientLedgerService> ledger_service;
    std::string whatsapp_template;
    std::filesystem::path qrs_dir;

    // The last applied load, what it was read for (its search and status, or the whole board), and the
    // rows it shows now.
    std::shared_ptr<const business::WorkshopData> data = std::make_shared<business::WorkshopData>();
    business::RepairQuery data_query;
    std::vector<std::size_t> shown;
    bool board_longer_than_a_read = false;

    QPointer<QWidget> root;
    QLineEdit* txt_search = nullptr;
    QComboBox* status_filter = nullptr;
    QToolButton* btn_config_wa = nullptr;
    RecordTableModel* model = nullptr;
    QTableView* data_table = nullptr;
    LoadSequence loads;
    LoadSequence pages; // the next page of the present load, asked for by scrolling
    LoadSequence tasks; // reads for an open dialog; what a click books goes through run_action

    // Texts the rows repeat, translated once per screen.
    QString no_name;
    QString send_to;
    QString photos_suffix;
    QString gallery_tip;
    QString inspection_tip;
    QString no_inspection_tip;
    QString qr_tip;
    QString edit_tip;
    QString delete_tip;
    QString in_progress;

    void run_load_data();
    /// The search and the status as typed.
    [[nodiscard]] business::RepairQuery typed_query() const;
    /// A new search or status: narrowed at once among the rows read, and read anew through the whole
    /// board unless those rows are all of it.
    void query_changed();
    void fetch_more();
    /// Filters the present load; `before` and `shown_before`: the load and rows shown until now, whose
    /// rows are kept when the present load only adds rows after them.
    void filter_data(const business::WorkshopData* before = nullptr, const std::vector<std::size_t>& shown_before = {});
    void render_rows();
    void update_empty_text();
    [[nodiscard]] const RepairRow* row_at(int row) const;
    [[nodiscard]] QVariant cell(int row, int column, int role) const;
    [[nodiscard]] std::string tone_color(business::InspectionTone tone) const;
    void row_action(int row, int column, int action);

    void open_gallery(const RepairRow& equipo);
    void draw_gallery(const std::shared_ptr<GalleryOpening>& opening, const GalleryListing& listing);
    [[nodiscard]] QWidget* gallery_photo_tile(
        const std::weak_ptr<GalleryOpening>& opening, const business::GalleryPhoto& photo, const QImage& preview);
    [[nodiscard]] QWidget* gallery_add_tile(const std::weak_ptr<GalleryOpening>& opening);
    void remove_gallery_photo(const std::weak_ptr<GalleryOpening>& opening, QWidget* trigger, std::string photo_id);
    void pick_gallery_photos(const std::weak_ptr<GalleryOpening>& opening);
    /// Draws `fresh` while the gallery is open, then says what became of the change.
    void show_gallery_change(const std::weak_ptr<GalleryOpening>& opening,
        const GalleryListing& fresh,
        std::string_view refusal_color,
        const QString& done);
    void show_full_image(QWidget* trigger, const std::string& path);
    void open_vistrel(const RepairRow& equipo);
    void open_qr_dialog(const RepairRow& equipo);
    void send_whatsapp(const RepairRow& equipo);
    void open_template_dialog();
    void open_edit_dialog(const RepairRow& equipo);
    void save_edit(QWidget* button, const QPointer<PageDialog>& dialog, const business::RepairEdit& edit);
    void delete_equipo(const RepairRow& equipo);
    void drop_row(const std::string& id);

    void build_header(QVBoxLayout* column);
    void build_table(QVBoxLayout* column);
    void wire();

    template <class Work, class Apply> void run_task(Work work, Apply apply)
    {
        run_worker(*page, root.data(), tasks, tasks.begin(), std::move(work), std::move(apply));
    }
};

} // namespace qor::ui::taller
