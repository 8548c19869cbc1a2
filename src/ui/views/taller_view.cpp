/*
 * Builds the repair board and runs what its rows can do. TallerView() gathers a TallerState from
 * the page and build() makes the widgets, connects them and starts the first load. From then on a
 * load is read on a worker, put into `data` with its `data_query`, narrowed to the row indexes in
 * `shown`, and read cell by cell by the table model through cell(). Clicks return through
 * row_action(), which copies the row and opens a dialog or a link. Database and gallery work goes
 * to workers, and results reach the state on the UI thread, where tickets and pointer checks drop
 * those that come too late. `data` and `shown` belong together: whoever replaces the first must
 * run filter_data() before the table reads again.
 */
#include "ui/views/taller_view.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/gallery.hpp"
#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/local_qr.hpp"
#include "core/persistence/database.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/image_file.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/views/inspection_viewer.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::RepairRow;
using velto::DropdownOption;
using velto::make_dropdown;
using velto::make_icon_button;
using velto::make_text_field;
using velto::styled_text;
using velto::text_field_edit;
using velto::VeltoPalette;

namespace {

// The QR symbol of a record code: 10 pixels per module and a 2-module quiet zone.
// The message button's and the price's colour, moved until it reads on the palette's surfaces.
std::string green_accent(const VeltoPalette& palette)
{
    // The colour travels as a hex name because readable_text() works on text, as the palette does.
    // Nothing is cached: each call works it out from the palette it is given, so the message icon,
    // the price and the settings button agree as long as they pass the same palette.
    return velto::readable_text(velto::to_qcolor("greenAccent").name().toStdString(), palette, 3.0);
}

// The order is that of the titles given to RecordTableModel in build(). The numbers come back as
// `column` in cell() and row_action(), so a column moved in one place must be moved in the other.
enum Column
{
    COL_STATUS,
    COL_CUSTOMER,
    COL_DEVICE,
    COL_FAULT,
    COL_PRICE,
    COL_ACTIONS,
};

// The order is that of the icons cell() lists for COL_ACTIONS, counted from 0: the third icon, the
// QR, is 2. An icon added or moved there needs the same change here, in row_action() and in the
// icon count build() gives to fit_actions_column().
enum RowAction
{
    ACT_GALLERY,
    ACT_INSPECTION,
    ACT_QR,
    ACT_EDIT,
    ACT_DELETE,
};

// Below this width the header's controls go under its titles.
constexpr int NARROW_HEADER = 1120;

// Calls `changed` with the widget's width whenever it is resized.
class WidthSwitch final : public QObject
{
public:
    // The watched widget becomes the parent, so the filter is deleted with it and the caller keeps
    // no pointer. `changed` may therefore hold pointers to things that live as long as that
    // widget.
    WidthSwitch(QWidget* watched, std::function<void(int)> changed)
        : QObject(watched)
        , m_changed(std::move(changed))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends the resize event after the geometry has changed, so width() is already the new
        // width here.
        if (event->type() == QEvent::Resize) {
            m_changed(static_cast<QWidget*>(watched)->width());
        }
        // False lets the event go on to the widget; true would swallow it and the widget would
        // miss its own resize.
        return false;
    }

private:
    std::function<void(int)> m_changed;
};

// A dialog content's size: `wanted` where the window leaves room around the dialog, else what is left.
QSize fitted(const Page& page, QSize wanted)
{
    // Leaves 120 pixels of width and 220 of height around the content. With 760 x 480 wanted, a
    // 1000 x 750 window gives the full size and a 700 x 600 window gives 580 x 380. The floor is
    // 320 x 260 even in a smaller window. `wanted` must be no smaller than that floor, since
    // std::clamp is undefined when its lower bound exceeds the upper one.
    const QSize window = page.window()->size();
    return { std::clamp(window.width() - 120, 320, wanted.width()),
        std::clamp(window.height() - 220, 260, wanted.height()) };
}

// Stacks the children from top to bottom in the order given. Adding them to the layout makes the
// box their parent, so widgets created without one are deleted with the dialog that takes the box.
QWidget* column_box(int width, std::vector<QWidget*> children, int spacing = 10)
{
    auto* box = new QWidget;
    box->setFixedWidth(width);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* child : children) {
        column->addWidget(child);
    }
    return box;
}

// What a gallery listing hands the dialog: the photos with previews decoded on the worker.
struct GalleryListing
{
    // Runs parallel to `previews`: the photo at index i has its preview at index i, which is how
    // the dialog pairs them.
    std::vector<business::GalleryPhoto> photos;
    // QImage and not QPixmap, because these are made on a worker and pixmaps belong to the UI
    // thread. A null image means that no preview could be had; its tile is then drawn without an
    // icon.
    std::vector<QImage> previews;
    std::optional<std::string> refusal; // a GalleryError's sentence
};

// Works out the decoding size from the picture's own size. With `cover` the result fills the bound
// and may exceed it on one side: 4000 x 3000 in 360 x 150 becomes 360 x 270. Without it the result
// stays inside: the same photo in 850 x 620 becomes 826 x 620. A smaller picture is given a larger
// target by the same rule.
QImage read_scaled(const std::string& path, QSize bound, bool cover)
{
    // An unknown or zero size has no proportions to keep, so an invalid QSize is handed back for
    // it.
    return read_scaled_image(path, [bound, cover](QSize size) {
        return size.isValid() && !size.isEmpty()
            ? size.scaled(bound, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio)
            : QSize();
    });
}

// Meant for a worker, since it reads the database and decodes files. Adding, removing and the
// first opening all end in this call, so the dialog is redrawn from what is stored and not from a
// guess at what changed.
GalleryListing list_gallery(business::EquipmentGalleryService& gallery, const std::string& id)
{
    GalleryListing listing;
    listing.photos = gallery.list(id);
    for (const auto& photo : listing.photos) {
        // One image is pushed for each photo, a null one too; skipping a failed preview would
        // shift the later ones onto the wrong photos.
        listing.previews.push_back(read_scaled(photo.path, { 360, 150 }, true));
    }
    return listing;
}

// One per screen. The handler build() ties to the root's destruction holds the shared pointer that
// keeps it alive after TallerView() returns; the other handlers refer to it by a plain `this` or
// reference. It is changed on the UI thread, and worker code gets copies of what it needs instead
// of reaching into it.
struct TallerState
{
    Page* page = nullptr;
    UserData user;
    // Shared, because the worker lambdas copy the pointer: a read still running when the screen
    // closes keeps the database object alive until it ends.
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::shared_ptr<business::EquipmentGalleryService> gallery_service;
    std::shared_ptr<business::ClientLedgerService> ledger_service;
    // The text send_whatsapp() fills in. It is read when the screen is built and replaced when the
    // template dialog is saved.
    std::string whatsapp_template;
    std::filesystem::path qrs_dir;

    // The last applied load, what it was read for (its search and status, or the whole board), and the
    // rows it shows now.
    std::shared_ptr<const business::WorkshopData> data = std::make_shared<business::WorkshopData>();
    // A default-constructed query stands for the whole board. It changes together with `data`,
    // because fetch_more() continues `data` with this query and query_changed() uses it to tell
    // whether the rows read are all there are.
    business::RepairQuery data_query;
    // Indexes into `data->repairs` in display order. They mean nothing for another load, so they
    // are worked out again after each replacement of `data`.
    std::vector<std::size_t> shown;
    // Written by each finished load and handed, negated, to the next one as a hint on whether the
    // whole board may fit in one read.
    bool board_longer_than_a_read = false;

    QPointer<QWidget> root;
    // This pointer and the widget and model pointers after it are plain ones, filled by build();
    // use them only while the root exists.
    QLineEdit* txt_search = nullptr;
    QComboBox* status_filter = nullptr;
    QToolButton* btn_config_wa = nullptr;
    RecordTableModel* model = nullptr;
    QTableView* data_table = nullptr;
    // Each load takes a ticket here, and a newer ticket makes the results of an older one be
    // dropped.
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

    // The dialog is first built unseen, then filled from a listing made on a worker, and opens
    // once that is drawn. Adding and removing photos return a complete new listing to the same
    // drawing function, which replaces the whole grid.
    void open_gallery(const RepairRow& equipo);
    void show_full_image(QWidget* trigger, const std::string& path);
    // Shows the inspection in a dialog of this screen. The viewer has a cleanup of its own, held
    // in the page's slot, which must run before the dialog closes.
    void open_vistrel(const RepairRow& equipo);
    void open_qr_dialog(const RepairRow& equipo);
    // Writes the message and opens a chat link with it; no database write happens here. A customer
    // without a phone number gets a notice instead.
    void send_whatsapp(const RepairRow& equipo);
    void open_template_dialog();
    void open_edit_dialog(const RepairRow& equipo);
    void delete_equipo(const RepairRow& equipo);
    void drop_row(const std::string& id);

    // `work` runs on a worker and must not touch widgets; `apply` receives its result on the UI
    // thread. Each call takes a new ticket from `tasks`, so the read for a dialog opened later
    // takes the place of one still running for an earlier dialog.
    template <class Work, class Apply> void run_task(Work work, Apply apply)
    {
        run_worker(*page, root.data(), tasks, tasks.begin(), std::move(work), std::move(apply));
    }
};

// ---------------------------------------------------------------------------------------------------------
// Loading, search and rows

business::RepairQuery TallerState::typed_query() const
{
    return { ss(txt_search->text()), ss(status_filter->currentData().toString()) };
}

// With the whole board in memory, typing costs no read. Otherwise, with the first 1,000 of 3,000
// repairs read, the matches among those 1,000 show at once and the database's answer over all
// 3,000 replaces them when it arrives.
void TallerState::query_changed()
{
    // Both halves are needed: rows read for a search are not the whole board even when nothing
    // more follows them, and an unfiltered load is incomplete while `more` holds a place to go on
    // from.
    if (!(data_query == business::RepairQuery {} && !data->more)) {
        run_load_data();
    }
    // Runs in both cases. The load above has only been started, so until it arrives the rows at
    // hand are narrowed to what is typed now.
    filter_data();
}

// Reads what is typed now and replaces the load when done. The limit follows the query: a reload
// of the same query with 2,500 rows already read asks for 2,500 again, while a new search starts
// from 1,000. On an empty board an early part is shown first, and both parts go through
// filter_data(), so text typed during the read still counts.
void TallerState::run_load_data()
{
    using Load = std::shared_ptr<const business::WorkshopData>;
    // Carries the rows together with the query they answer, so that both are applied in one step
    // on the UI thread.
    struct Read
    {
        business::RepairQuery query;
        Load data;
    };
    // One ticket covers the early rows and the whole load, so a newer load drops both and an early
    // part cannot appear after its load was given up.
    const std::uint64_t ticket = loads.begin();
    // A page still being read continues the rows this load is about to replace, so its result is
    // no longer wanted.
    pages.invalidate();
    const bool unfiltered = business::keeps_every_repair(typed_query());
    const business::RepairQuery query = unfiltered ? business::RepairQuery {} : typed_query();
    // A reload keeps as many rows as were read, so the rows scrolled to stay.
    const std::size_t limit =
        std::max(TALLER_WINDOW_ROWS, data_query == query ? data->repairs.size() : std::size_t { 0 });
    // The first screenfuls show while the rest is read; the whole load then adds the rows after them.
    auto first_rows = ui_handover<Load>(*page, root.data(), loads, ticket, [this, query](Load first) {
        if (!data->repairs.empty()) {
            return; // a reload keeps the rows shown until its whole load is in
        }
        data = std::move(first);
        // Set together with the rows, so a scroll to the end before the whole load arrives asks
        // for a page of the right query.
        data_query = query;
        filter_data();
    });
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database = database, first_rows = std::move(first_rows), query, limit, may_fit = !board_longer_than_a_read] {
            // Works on captured copies alone. The early rows leave through `first_rows` while this
            // call is still running, and the full result is returned at the end.
            business::BoardRead read = business::read_workshop_board(database->SessionLocal,
                query,
                limit,
                may_fit,
                TALLER_FIRST_ROWS,
                [&first_rows](business::WorkshopData first) {
                    first_rows(std::make_shared<const business::WorkshopData>(std::move(first)));
                });
            // The query is taken from the read's answer, not from the one asked for: `data_query`
            // must describe the rows that came back, which may be the whole board though a search
            // was typed.
            return Read { std::move(read.query), std::make_shared<const business::WorkshopData>(std::move(read.data)) };
        },
        [this](Read loaded) {
            // The former load stays alive in `before`, because filter_data() compares its rows
            // with the new ones to find out whether the table can keep them.
            const Load before = std::exchange(data, std::move(loaded.data));
            data_query = std::move(loaded.query);
            // False only when the rows are the unfiltered board with nothing left to read. 800
            // repairs read without a search give false; the first 1,000 of a longer board give
            // true, and so does a load made for a search.
            board_longer_than_a_read = !(data_query == business::RepairQuery {} && !data->more);
            // Copied because filter_data() overwrites `shown` before it makes the comparison.
            const std::vector<std::size_t> shown_before = shown;
            filter_data(before.get(), shown_before);
        });
}

// Called by the table model when it wants more rows. Reads up to 500 repairs that follow the last
// one read, for the same query, and joins them to a copy of the present load: 1,000 rows become
// 1,500. The filter then runs over the joined rows, so the table may grow by fewer than were read.
void TallerState::fetch_more()
{
    // Nothing follows the present rows, so the model is told to stop asking.
    if (!data->more) {
        model->set_more_rows(false);
        return;
    }
    using Load = std::shared_ptr<const business::WorkshopData>;
    // Holds on to the load this page continues. While it is held its address cannot be reused, so
    // the pointer comparison below is a sound test for the same load.
    const Load base = data;
    run_worker(
        *page,
        root.data(),
        pages,
        pages.begin(),
        [database = database, query = data_query, after = *data->more] {
            return std::make_shared<const business::WorkshopData>(
                business::read_workshop_page(database->SessionLocal, query, after, TALLER_PAGE_ROWS));
        },
        [this, base](const Load& next_page) {
            // The ticket alone is not enough: run_load_data() cancels pages when it starts, but
            // scrolling can ask for a new one before that load is applied, and drop_row() swaps
            // `data` without touching `pages`. Joining the page then could repeat or skip repairs.
            if (data != base) {
                return; // the rows this page continues were replaced meanwhile
            }
            // The present load is const and shared, so it is copied and the copy extended. The new
            // object also lets other pending checks see that the load has changed.
            auto next = std::make_shared<business::WorkshopData>(*data);
            next->repairs.insert(next->repairs.end(), next_page->repairs.begin(), next_page->repairs.end());
            next->inspections.insert(next_page->inspections.begin(), next_page->inspections.end());
            // The place to go on from comes from the page just read; left as it was, the next
            // request would read the same rows again. Empty means the end was reached.
            next->more = next_page->more;
            const std::vector<std::size_t> shown_before = shown;
            data = std::move(next);
            filter_data(base.get(), shown_before);
        });
}

// Works out `shown` from the present load and the typed search, then chooses between two updates.
// Without `before` the table is reset. With it, rows already on screen may stay, which keeps the
// scroll position while pages or the rest of a first load come in.
void TallerState::filter_data(const business::WorkshopData* before, const std::vector<std::size_t>& shown_before)
{
    const QString status = status_filter->currentData().toString();
    // The filter runs in memory even when the database has already searched, because the text may
    // have changed since that read was started.
    shown = business::filter_repairs(data->repairs, ss(txt_search->text()), ss(status));
    // Rows already shown stay as they are when the new load only adds rows after them.
    const bool extends = before != nullptr && !shown_before.empty()
        && model->rowCount() == static_cast<int>(shown_before.size()) && shown_before.size() <= shown.size()
        && std::equal(shown_before.begin(), shown_before.end(), shown.begin(), [&](std::size_t old, std::size_t now) {
               // The indexes belong to different loads, so the rows they lead to are compared, not
               // the numbers. With {0, 2} before and {0, 2, 5} now, rows 0 and 2 must be equal in
               // both loads; a changed price in one of them makes the table reset. The size test
               // before this must stay first, since std::equal reads as many entries of `shown` as
               // there were before.
               return before->repairs[old] == data->repairs[now];
           });
    if (extends) {
        // Takes the new total and not the number added: going from 1,000 to 1,500 rows passes
        // 1,500.
        model->append_rows(static_cast<int>(shown.size()));
        model->set_more_rows(data->more.has_value());
        update_empty_text();
        return;
    }
    render_rows();
}

// The model gets a count and a function, not the cells, and reads them from the state when it
// needs them. A change of `shown` that is not followed by this or by append_rows() would leave the
// model with a wrong row count.
void TallerState::render_rows()
{
    model->reset_rows(
        static_cast<int>(shown.size()), [this](int row, int column, int role) { return cell(row, column, role); });
    model->set_more_rows(data->more.has_value());
    update_empty_text();
}

void TallerState::update_empty_text()
{
    (void)set_empty_text(data_table,
        source_text(data->repairs.empty()
                ? QStringLiteral("Aún no hay equipos en el taller. Los equipos recibidos en Recepción aparecen aquí.")
                : QStringLiteral("Ningún equipo coincide con la búsqueda o el estado elegido.")),
        palette);
}

// Goes from the table row through `shown` to the repair: with `shown` = {4, 9}, row 1 is repair 9
// and row 2 gives null. The pointer leads into `data`, so it must not be kept beyond a point where
// the load can be replaced.
const RepairRow* TallerState::row_at(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) {
        return nullptr;
    }
    return &data->repairs[shown[static_cast<std::size_t>(row)]];
}

// Warning leaves the switch and shares the final return, so a value outside the listed ones gets
// the warning colour too. Without a default label, compilers that check switches can point out a
// tone added later.
std::string TallerState::tone_color(business::InspectionTone tone) const
{
    switch (tone) {
    case business::InspectionTone::Success:
        return palette.success;
    case business::InspectionTone::Info:
        return palette.info;
    case business::InspectionTone::Warning:
        break;
    }
    return palette.warning;
}

// Answers the model one cell and one role at a time, as the table is drawn. It runs very often, so
// it must not read the database or files; that is why the repeated texts are translated
// beforehand. A role that a column does not handle gets an empty QVariant, which leaves the
// drawing to its default.
QVariant TallerState::cell(int row, int column, int role) const
{
    const RepairRow* repair = row_at(row);
    if (repair == nullptr) {
        return {};
    }
    auto bold = [] {
        QFont font;
        font.setBold(true);
        return font;
    };
    switch (column) {
    case COL_STATUS:
        if (role == Qt::DisplayRole) {
            return qs(repair->estado);
        }
        if (role == ChipColorRole) {
            return velto::to_qcolor(business::status_color(repair->estado));
        }
        if (role == BadgeTextRole || role == BadgeColorRole) {
            // The badge's text and colour are asked for in separate calls and both come from this
            // state, so they agree. The same state colours the inspection icon in the last column.
            const auto state = business::visual_inspection_state(data->inspections, repair->id);
            if (role == BadgeColorRole) {
                return velto::to_qcolor(tone_color(state.tone));
            }
            // For "EN CURSO 3/8" the 9 characters of the prefix are cut and "3/8" is put after its
            // translation. This relies on each Info label starting with that prefix: a shorter
            // label would make substr() throw, and another wording would lose its first 9
            // characters.
            if (state.tone == business::InspectionTone::Info) { // "EN CURSO n/8": the count stays as it is
                return in_progress + qs(state.label.substr(std::string_view("EN CURSO ").size()));
            }
            return source_text(state.label);
        }
        break;
    case COL_CUSTOMER:
        if (role == Qt::DisplayRole) {
            return repair->nombreCliente.empty() ? no_name : qs(repair->nombreCliente);
        }
        if (role == Qt::FontRole) {
            return bold();
        }
        if (role == SecondaryTextRole) {
            return repair->telefonoCliente.empty() ? QStringLiteral("--") : qs(repair->telefonoCliente);
        }
        // The icon is offered without a phone number too; send_whatsapp() answers that click with
        // a message.
        if (role == ActionsRole) {
            return action_list(
                { { "MESSAGE", velto::to_qcolor(green_accent(palette)), send_to + qs(repair->telefonoCliente) } });
        }
        break;
    case COL_DEVICE:
        if (role == Qt::DisplayRole) {
            return qs(business::device_line(*repair));
        }
        if (role == Qt::FontRole) {
            return bold();
        }
        // A repair without a serial and with two photos reads "SN: -- · 2/4 fotos".
        if (role == SecondaryTextRole) {
            return QStringLiteral("SN: ") + (repair->serial.empty() ? QStringLiteral("--") : qs(repair->serial))
                + QStringLiteral(" · ") + QString::number(repair->photo_count) + photos_suffix;
        }
        if (role == ImagePathRole) {
            return qs(repair->first_photo_path);
        }
        break;
    case COL_FAULT:
        if (role == Qt::DisplayRole) {
            return qs(business::fault_preview(repair->falla));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        // The cell shows a preview, so the full text goes into the tooltip. An empty fault gives
        // no tooltip at all.
        if (role == Qt::ToolTipRole && !repair->falla.empty()) {
            return qs(repair->falla);
        }
        break;
    case COL_PRICE:
        if (role == Qt::DisplayRole) {
            return qs(business::format_price(repair->precio, currency));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(green_accent(palette));
        }
        if (role == Qt::FontRole) {
            return bold();
        }
        break;
    case COL_ACTIONS:
        if (role == ActionsRole) {
            // An icon's place in this list is the number row_action() receives, so the list must
            // keep the order of RowAction. The shield stays clickable without an inspection; the
            // count decides its tooltip, and its colour comes from the same state.
            const auto state = business::visual_inspection_state(data->inspections, repair->id);
            return action_list({
                { "PHOTO_LIBRARY_ROUNDED", velto::to_qcolor(palette.info), gallery_tip },
                { "SHIELD_ROUNDED",
                    velto::to_qcolor(tone_color(state.tone)),
                    state.count > 0 ? inspection_tip : no_inspection_tip },
                { "QR_CODE", velto::to_qcolor("blue"), qr_tip },
                { "EDIT", velto::to_qcolor("cyan"), edit_tip },
                { "DELETE", velto::to_qcolor("red"), delete_tip },
            });
        }
        break;
    default:
        break;
    }
    return {};
}

// The column is looked at first, and only the actions column uses `action`. The customer column
// has a single icon, and a click on the device's thumbnail comes with -1, so neither may depend on
// that number.
void TallerState::row_action(int row, int column, int action)
{
    const RepairRow* found = row_at(row);
    if (found == nullptr) {
        return;
    }
    const RepairRow equipo = *found; // the row as drawn; later loads do not change what this click acts on
    if (column == COL_CUSTOMER) {
        send_whatsapp(equipo);
        return;
    }
    if (column == COL_DEVICE) {
        open_gallery(equipo);
        return;
    }
    if (column != COL_ACTIONS) {
        return;
    }
    switch (action) {
    case ACT_GALLERY:
        open_gallery(equipo);
        break;
    case ACT_INSPECTION:
        open_vistrel(equipo);
        break;
    case ACT_QR:
        open_qr_dialog(equipo);
        break;
    case ACT_EDIT:
        open_edit_dialog(equipo);
        break;
    case ACT_DELETE:
        delete_equipo(equipo);
        break;
    default:
        break;
    }
}

// Takes one repair out of the present load without a read. The load is const and shared, so a
// changed copy replaces it, and a page still being read for the old one is then refused by
// fetch_more(). An id that is not there leaves the rows as they are.
void TallerState::drop_row(const std::string& id)
{
    auto next = std::make_shared<business::WorkshopData>(*data);
    std::erase_if(next->repairs, [&](const RepairRow& row) { return row.id == id; });
    data = std::move(next);
    // Called without `before`, so the table is reset: the indexes after the removed row have all
    // moved.
    filter_data();
}

// ---------------------------------------------------------------------------------------------------------
// Photo gallery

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
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    column->addWidget(scroll, 1);

    auto* dialog =
        new PageDialog(source_text(QStringLiteral("Galería · ")) + qs(device_line(equipo)), content, palette);
    dialog->setObjectName(QStringLiteral("gallery_dialog"));
    // These pointers turn null when their widgets are deleted, since the user can close the dialog
    // while a worker is still listing, adding or removing.
    QPointer<PageDialog> alive(dialog);
    QPointer<QLabel> counter_alive(counter);
    QPointer<QScrollArea> scroll_alive(scroll);
    // Copied, because `equipo` is a reference to the caller's row and the handlers run long after
    // that row is gone.
    const std::string id = equipo.id;
    auto gallery = gallery_service;

    // Shared by the handlers of this one opening.
    auto render = std::make_shared<std::function<void(const GalleryListing&)>>();
    auto pick = std::make_shared<std::function<void()>>();

    // The dialog keeps both alive; the handlers inside it refer to them weakly.
    QObject::connect(dialog, &QObject::destroyed, [render, pick] {});
    // `render` needs to reach itself, through the remove buttons it makes, and `pick`. With strong
    // pointers stored inside, the functions would keep each other alive for good; weak ones let
    // them end with the dialog.
    std::weak_ptr<std::function<void(const GalleryListing&)>> weak_render = render;
    std::weak_ptr<std::function<void()>> weak_pick = pick;

    *render = [this, alive, counter_alive, scroll_alive, id, gallery, weak_render, weak_pick](
                  const GalleryListing& listing) {
        // The counter and the scroll area sit in the same content widget, so this test stands for
        // the counter too.
        if (alive.isNull() || scroll_alive.isNull()) {
            return;
        }
        counter_alive->setText(QString::number(listing.photos.size()) + photos_suffix);
        auto* grid = new velto::ResponsiveRow(10);
        grid->setObjectName(QStringLiteral("gallery_grid"));
        const velto::ColumnSpans spans { { "sm", 12 }, { "md", 6 } };
        for (std::size_t i = 0; i < listing.photos.size(); ++i) {
            const business::GalleryPhoto photo = listing.photos[i];
            auto* tile = new QWidget;
            auto* tile_column = new QVBoxLayout(tile);
            tile_column->setContentsMargins(0, 0, 0, 0);
            tile_column->setSpacing(6);
            auto* image = new QPushButton(tile);
            image->setObjectName(QStringLiteral("gallery_image"));
            image->setFixedHeight(150);
            image->setFlat(true);
            image->setCursor(Qt::PointingHandCursor);
            // Paired by index, which holds because list_gallery() pushes one preview for each
            // photo.
            const QImage& preview = listing.previews[i];
            if (!preview.isNull()) {
                image->setIcon(QPixmap::fromImage(preview));
                // Fits the decoded preview into the button. A 360 x 270 preview shown within 340 x
                // 150 becomes 200 x 150, with its proportions kept.
                image->setIconSize(preview.size().scaled(QSize(340, 150), Qt::KeepAspectRatio));
            }
            (void)velto::set_surface_role(image, "gallery_photo");
            // The button is the connection's context, so the handler goes when the grid is
            // redrawn. The path is copied because the listing does not outlive this call.
            QObject::connect(image, &QPushButton::clicked, image, guarded(*page, [this, image, path = photo.path] {
                show_full_image(image, path);
            }));
            tile_column->addWidget(image);
            auto* label_row = new QHBoxLayout;
            // Positions count from 0, so the first photo is labelled "Foto 1".
            auto* label = styled_text(source_text(QStringLiteral("Foto ")) + QString::number(photo.position + 1),
                palette.text,
                12,
                false,
                tile);
            label->setObjectName(QStringLiteral("gallery_photo_label"));
            label_row->addWidget(label, 1);
            // Photos marked as legacy get no remove button; they can only be looked at here.
            if (!photo.is_legacy) {
                auto* remove = make_icon_button("DELETE_OUTLINE_ROUNDED",
                    velto::to_qcolor(palette.danger),
                    QStringLiteral("Eliminar copia administrada"),
                    tile);
                remove->setObjectName(QStringLiteral("gallery_remove"));
                QObject::connect(remove,
                    &QToolButton::clicked,
                    remove,
                    guarded(*page, [this, remove, gallery, id, photo_id = photo.id, weak_render] {
                        run_action(
                            *page,
                            root.data(),
                            remove,
                            [gallery, id, photo_id] {
                                // Only a GalleryError becomes a sentence for the user; other
                                // exceptions leave the lambda and are left to run_action().
                                std::optional<std::string> refusal;
                                try {
                                    gallery->remove(photo_id);
                                } catch (const business::GalleryError& e) {
                                    refusal = e.what();
                                }
                                // Listed again after a refusal too, so the dialog shows what is
                                // really stored whatever the outcome was.
                                GalleryListing fresh = list_gallery(*gallery, id);
                                fresh.refusal = refusal;
                                return fresh;
                            },
                            [this, weak_render](const GalleryListing& fresh) {
                                // If the dialog was closed meanwhile there is nothing to redraw,
                                // but the outcome is still told below.
                                if (auto redraw = weak_render.lock()) {
                                    (*redraw)(fresh);
                                }
                                if (fresh.refusal) {
                                    velto::show_message(*page, source_text(qs(*fresh.refusal)), palette.danger);
                                } else {
                                    velto::show_message(
                                        *page, source_text(QStringLiteral("Foto eliminada de forma segura")), "green");
                                }
                            });
                    }));
                label_row->addWidget(remove);
            }
            tile_column->addLayout(label_row);
            velto::CardOptions options;
            options.col = spans;
            options.padding = 8;
            options.motion = motion;
            grid->add(velto::velto_card(tile, palette, options), spans);
        }
        // At the limit the tile is left out. The grid is rebuilt from each new listing, so it
        // returns after a removal makes room.
        if (listing.photos.size() < static_cast<std::size_t>(business::MAX_EQUIPMENT_PHOTOS)) {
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
            options.col = spans;
            options.motion = motion;
            options.border_color = palette.accent;
            options.on_click = [weak_pick] {
                if (auto open_picker = weak_pick.lock()) {
                    (*open_picker)();
                }
            };
            auto* add_tile = velto::velto_card(add_content, palette, options);
            add_tile->setObjectName(QStringLiteral("gallery_add_tile"));
            grid->add(add_tile, spans);
        }
        auto* holder = new QWidget;
        auto* holder_column = new QVBoxLayout(holder);
        holder_column->setContentsMargins(0, 0, 0, 0);
        holder_column->addWidget(grid);
        holder_column->addStretch(1); // tiles keep their height however few they are
        scroll_alive->setWidget(holder); // the former grid is deleted with its tiles
    };

    // `pick` needs the "Agregar" button, which can only be made once `pick` exists, so it gets
    // this shared slot, filled further down. The tile and the button both go through `pick` and
    // therefore share one busy state.
    auto add_button = std::make_shared<QPointer<QWidget>>();
    *pick = [this, id, gallery, weak_render, add_button] {
        if (add_button->isNull() || action_busy(add_button->data())) {
            return; // the photos picked before are still being added
        }
        page->pick_files(source_text(QStringLiteral("Agregar")),
            { QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp") },
            true,
            [this, id, gallery, weak_render, add_button](const QStringList& files) {
                if (files.isEmpty()) {
                    return; // cancelled: nothing changes, nothing is said
                }
                std::vector<std::filesystem::path> paths;
                for (const QString& file : files) {
                    if (!file.isEmpty()) {
                        paths.emplace_back(ss(file));
                    }
                }
                run_action(
                    *page,
                    root.data(),
                    add_button->data(),
                    [gallery, id, paths] {
                        // The files are added in order up to the first refusal. If the second of
                        // three is refused, the first stays stored, the third is not tried, and
                        // the fresh listing shows the first next to the refusal's message.
                        std::optional<std::string> refusal;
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
                    [this, weak_render](const GalleryListing& fresh) {
                        if (auto redraw = weak_render.lock()) {
                            (*redraw)(fresh);
                        }
                        if (fresh.refusal) {
                            velto::show_message(*page, source_text(qs(*fresh.refusal)), palette.warning);
                        } else {
                            velto::show_message(*page, source_text(QStringLiteral("Galería actualizada")), "green");
                        }
                    });
            });
    };

    auto open_picker = [weak_pick] {
        if (auto picker = weak_pick.lock()) {
            (*picker)();
        }
    };
    // Filling the shared slot is what makes picking possible: while it is empty `pick` returns at
    // once, from the tile as well.
    if (auto* add = qobject_cast<QPushButton*>(dialog->add_action(QStringLiteral("Agregar"), open_picker))) {
        add->setIcon(velto::make_icon("ADD_PHOTO_ALTERNATE_ROUNDED", velto::to_qcolor(palette.accent), 18));
        add->setObjectName(QStringLiteral("gallery_add"));
        *add_button = add;
    }
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // The first listing runs on a worker; the dialog opens once it is drawn.
    run_action(
        *page,
        root.data(),
        data_table,
        [gallery, id] { return list_gallery(*gallery, id); },
        [this, alive, weak_render](const GalleryListing& listing) {
            // The listing may arrive after the dialog or its drawing function is gone; then
            // nothing is opened.
            const auto redraw = weak_render.lock();
            if (alive.isNull() || !redraw) {
                return;
            }
            (*redraw)(listing);
            velto::open_screen_dialog(*page, root.data(), alive.data());
        });
    // The dialog is made without a parent and opens only after a listing succeeds. If that fails
    // or the screen closes first, this connection is what deletes it. The pointer is checked
    // because a dialog closed in the ordinary way may already be gone.
    QObject::connect(root, &QObject::destroyed, dialog, [alive] {
        if (!alive.isNull()) {
            alive->deleteLater();
        }
    });
}

// Decodes the photo on a worker, already reduced to the frame, and builds the dialog when the
// picture is ready. The frame is always 850 x 620, so a narrower photo such as 826 x 620 is
// centred on the canvas colour.
void TallerState::show_full_image(QWidget* trigger, const std::string& path)
{
    run_action(
        *page,
        root.data(),
        trigger,
        [path] {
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
            image_label->setGeometry(0, 0, 850, 620);
            image_label->setAlignment(Qt::AlignCenter);
            (void)velto::set_surface_role(image_label, "full_image");
            image_label->setPixmap(QPixmap::fromImage(image));
            auto* close = new QToolButton(content);
            close->setObjectName(QStringLiteral("full_image_close"));
            close->setIcon(velto::make_icon("CLOSE_ROUNDED", Qt::white, 22));
            close->setFixedSize(36, 36);
            // Placed by hand over the picture: 850 - 8 - 36 = 806 puts it 8 pixels from the right
            // edge and from the top. The sum must follow the frame's width and the button's size.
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

// ---------------------------------------------------------------------------------------------------------
// Inspection viewer

void TallerState::open_vistrel(const RepairRow& equipo)
{
    // Made before the dialog that will hold it. It receives the repair's id and the signed-in
    // user's data and does its own loading, so this screen passes no inspection rows to it.
    QWidget* viewer = make_inspection_viewer(*page, user, equipo.id);
    auto* content = new QWidget;
    content->setFixedSize(fitted(*page, { 1050, 700 }));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(viewer, 1);
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.info),
        0,
        Qt::AlignRight);
    auto* dialog = new PageDialog({}, content, palette);
    dialog->setObjectName(QStringLiteral("vistrel_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] {
        // The viewer's cleanup unsubscribes it; its failure must not keep the dialog open.
        page->run_active_view_cleanup();
        // Emptied once it has run, so the page does not go on holding a cleanup for a viewer that
        // is about to disappear. Both steps come before the dialog closes, while the viewer still
        // exists.
        page->_qor_active_view_cleanup = nullptr;
        velto::close_screen_dialog(*page, alive);
    });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Record QR

void TallerState::open_qr_dialog(const RepairRow& equipo)
{
    velto::LocalIdDialog request;
    try {
        // Done first because it can fail: the catch reports the failure and returns before the id
        // is used in a file name below.
        request.code = local_qr::build_local_record_uri("equipment", equipo.id);
    } catch (...) {
        page->report_exception(std::current_exception(), "local identifier");
        return;
    }
    request.folder = qrs_dir;
    request.record_id = equipo.id;
    // The id is a UUID once the code is built, so it is safe as a file name.
    request.file_name = "qr_taller_" + equipo.id + ".png";
    request.title = QStringLiteral("Identificador local del equipo");
    request.note = QStringLiteral("Este QR no requiere Internet ni abre una página web.");
    request.note_color = "grey";
    request.copy_text = QStringLiteral("Copiar código");
    request.copied_message = QStringLiteral("Código local copiado");
    request.copied_color = "green";
    velto::open_local_id_dialog(*page, root.data(), worker_pool(), palette, std::move(request));
}

// ---------------------------------------------------------------------------------------------------------
// Status message

void TallerState::send_whatsapp(const RepairRow& equipo)
{
    if (equipo.telefonoCliente.empty()) {
        velto::show_message(*page, source_text(QStringLiteral("Este cliente no tiene teléfono")), "red");
        return;
    }
    // Uses the template held in the state, so one saved in the dialog during this visit applies
    // from the next click. The shown status and price are those of the row as it was clicked.
    const std::string message = business::whatsapp_status_message(whatsapp_template, equipo, currency);
    const std::string link = chat_link::build_chat_link(business::whatsapp_phone(equipo.telefonoCliente), message);
    (void)open_url(link); // the user sends from the browser; whether it opened is not tracked
}

// Edits the text with its variables left in place; they are filled per repair in send_whatsapp().
// The stored template is read again at each opening, and the state's is offered when none is
// stored.
void TallerState::open_template_dialog()
{
    const std::string stored = page->storage_text(business::TEMPLATE_STORAGE_KEY);
    auto* hint =
        styled_text(QStringLiteral("Usa estas variables: {cliente}, {equipo}, {estado}, {precio}"), "grey", 12, false);
    hint->setWordWrap(true);
    auto* label = styled_text(QStringLiteral("Plantilla de Mensaje"), palette.text_muted, 12, false);
    auto* field = new QPlainTextEdit(qs(stored.empty() ? whatsapp_template : stored));
    field->setObjectName(QStringLiteral("template_text"));
    field->setFixedHeight(150);
    auto* dialog =
        new PageDialog(QStringLiteral("Configurar Mensaje WhatsApp"), column_box(500, { hint, label, field }), palette);
    dialog->setObjectName(QStringLiteral("template_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    QPointer<QPlainTextEdit> text(field);
    dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, text] {
            if (text.isNull()) {
                return;
            }
            // Kept in two places: the state serves the clicks of this visit and the client storage
            // the next time the screen is built. Writing only the storage would leave the present
            // screen with the old message.
            whatsapp_template = ss(text->toPlainText());
            page->client_storage().set(business::TEMPLATE_STORAGE_KEY, json::Value(whatsapp_template));
            velto::close_screen_dialog(*page, alive);
            velto::show_message(*page, source_text(QStringLiteral("Plantilla guardada!")), "green");
        },
        true);
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Edit and deletion

QLineEdit* labelled_edit(const QString& spanish, const std::string& value, QWidget*& holder, const QString& prefix = {})
{
    // Two widgets come out of one call: `holder`, with the label and frame, goes into the layout,
    // and the returned inner edit is the one to read and name.
    holder = make_text_field({ spanish, {}, {}, prefix, {} });
    QLineEdit* edit = text_field_edit(holder);
    edit->setText(qs(value));
    return edit;
}

// Builds the form from the row as it was clicked and saves it on a worker. A failed save leaves
// the dialog open; a successful one closes it and reads the board again. The lock check runs
// beside it and does not hold up the opening.
void TallerState::open_edit_dialog(const RepairRow& equipo)
{
    std::vector<DropdownOption> statuses;
    for (const auto status : business::REPAIR_STATUSES) {
        statuses.push_back({ qs(std::string(status)), {} });
    }
    if (std::ranges::find(business::REPAIR_STATUSES, equipo.estado) == business::REPAIR_STATUSES.end()) {
        statuses.push_back({ qs(equipo.estado), {} }); // an unknown stored status is kept unless changed
    }
    // Statuses are stored in Spanish: the options show them translated, their values stay as stored.
    for (auto& option : statuses) {
        option.text = option.value;
    }
    auto* t_estado = make_dropdown(statuses);
    t_estado->setObjectName(QStringLiteral("edit_estado"));
    // Found by the stored value, not the label. This needs the unknown status added above: without
    // it findData() gives -1, nothing is selected, and a save would send an empty status.
    t_estado->setCurrentIndex(t_estado->findData(qs(equipo.estado)));
    auto* estado_label = styled_text(QStringLiteral("Estado Actual"), palette.text_muted, 12, false);
    QFrame* divider = velto::divider_line(palette);

    QWidget* cliente_holder = nullptr;
    QWidget* telefono_holder = nullptr;
    QWidget* falla_holder = nullptr;
    QWidget* precio_holder = nullptr;
    QLineEdit* t_cliente = labelled_edit(QStringLiteral("Cliente"), equipo.nombreCliente, cliente_holder);
    QLineEdit* t_telefono = labelled_edit(QStringLiteral("Teléfono"), equipo.telefonoCliente, telefono_holder);
    QLineEdit* t_falla = labelled_edit(QStringLiteral("Falla Reportada"), equipo.falla, falla_holder);
    QLineEdit* t_precio = labelled_edit(source_text(QStringLiteral("Precio (")) + qs(currency) + QStringLiteral(")"),
        business::price_field_text(equipo.precio),
        precio_holder,
        qs(currency));
    t_precio->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    t_cliente->setObjectName(QStringLiteral("edit_cliente"));
    t_telefono->setObjectName(QStringLiteral("edit_telefono"));
    t_falla->setObjectName(QStringLiteral("edit_falla"));
    t_precio->setObjectName(QStringLiteral("edit_precio"));
    auto* notas_label = styled_text(QStringLiteral("Notas Técnicas"), palette.text_muted, 12, false);
    auto* t_notas = new QPlainTextEdit(qs(equipo.notasTecnicas));
    t_notas->setObjectName(QStringLiteral("edit_notas"));
    t_notas->setFixedHeight(90);
    auto* lock_note = styled_text(
        QStringLiteral("Bloqueo del equipo no disponible; se conserva el guardado."), palette.warning, 12, true);
    lock_note->setObjectName(QStringLiteral("edit_lock_unavailable"));
    lock_note->setWordWrap(true);
    // Hidden from the start and shown only if the check at the end of this method says that the
    // lock is not available.
    lock_note->hide();

    auto* names = new QWidget;
    auto* names_row = new QHBoxLayout(names);
    names_row->setContentsMargins(0, 0, 0, 0);
    names_row->addWidget(cliente_holder);
    names_row->addWidget(telefono_holder);
    auto* content = column_box(
        500, { estado_label, t_estado, lock_note, divider, names, falla_holder, precio_holder, notas_label, t_notas });
    auto* dialog = new PageDialog(source_text(QStringLiteral("Editar: ")) + qs(equipo.modelo), content, palette);
    dialog->setObjectName(QStringLiteral("edit_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar Cambios"),
        [this, alive, equipo, t_estado, t_cliente, t_telefono, t_falla, t_precio, t_notas](QWidget* button) {
            // The fields are captured as plain pointers and live inside the dialog, so this test
            // must come before the first of them is read.
            if (alive.isNull()) {
                return;
            }
            // Carries the row as it was opened along with the typed values, all read here on the
            // UI thread because the worker may not touch widgets. The values are given by position
            // and the typed ones are all text, so two swapped lines would compile and store data
            // in the wrong field. The price goes along as typed.
            business::RepairEdit edit { equipo,
                ss(t_estado->currentData().toString()),
                ss(t_cliente->text()),
                ss(t_telefono->text()),
                ss(t_falla->text()),
                ss(t_precio->text()),
                ss(t_notas->toPlainText()) };
            run_action(
                *page,
                root.data(),
                button,
                [database = database, ledger = ledger_service, edit]() -> std::optional<std::string> {
                    // A failure is caught on the worker and turned into a sentence, so it comes
                    // back as an ordinary result and the handler below can keep the dialog open.
                    try {
                        business::save_repair_edit(database->SessionLocal, *ledger, edit);
                        return std::nullopt;
                    } catch (const std::exception& e) {
                        return owner_failure("save repair edit", e);
                    }
                },
                [this, alive](const std::optional<std::string>& error) {
                    if (error) {
                        // The dialog stays open with what was typed, so it can be corrected and saved again.
                        std::cout << *error << std::endl;
                        velto::show_message(*page, source_text(qs(*error)), palette.danger);
                        return;
                    }
                    velto::close_screen_dialog(*page, alive);
                    // The row is read again rather than patched, since a new status may take it
                    // out of the chosen filter. The changed row no longer equals the old one, so
                    // if it was on screen filter_data() resets the table.
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Datos actualizados")), "green");
                });
        },
        true);
    save->setObjectName(QStringLiteral("edit_save"));
    // Only informs: the note becomes visible, and saving stays possible either way. The label is
    // held by a guarded pointer because the dialog may be closed before the answer comes.
    run_task(
        [database = database, id = equipo.id] { return business::repair_lock_unavailable(database->SessionLocal, id); },
        [lock = QPointer<QLabel>(lock_note)](bool unavailable) {
            if (!lock.isNull()) {
                lock->setVisible(unavailable);
            }
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// Asks first, then moves the repair to the bin on a worker; a failure leaves the question open
// with its message. After success the row is dropped before the reload starts, so the reload's
// limit counts the rows without it: 1,500 read become 1,499.
void TallerState::delete_equipo(const RepairRow& equipo)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar Equipo?");
    texts.message = QStringLiteral("Esta acción moverá el equipo a la papelera.");
    texts.cancel_text = QStringLiteral("No");
    texts.confirm_text = QStringLiteral("Sí, Eliminar");
    texts.confirm_color = "red";
    texts.width = 380;
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [this, equipo](QWidget* button, const QPointer<PageDialog>& alive) {
            run_action(
                *page,
                root.data(),
                button,
                [database = database, equipo]() -> std::optional<std::string> {
                    try {
                        business::soft_delete_repair(database->SessionLocal, equipo);
                        return std::nullopt;
                    } catch (const std::exception& e) {
                        return owner_failure("delete repair", e);
                    }
                },
                [this, alive, id = equipo.id](const std::optional<std::string>& error) {
                    if (error) {
                        velto::show_message(*page, source_text(qs(*error)), palette.danger);
                        return;
                    }
                    velto::close_screen_dialog(*page, alive);
                    drop_row(id); // gone from the board at once; the reload confirms it
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Equipo eliminado")), "red");
                });
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Building

QWidget* build(const std::shared_ptr<TallerState>& state)
{
    // The handlers below capture this reference and not the shared pointer; they rely on the
    // root's handler just after it to keep the state alive.
    TallerState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("taller_view"), palette);
    s.root = root;
    // This lambda's copy of `state` is the one that remains once TallerView() returns; dropping
    // the capture would free the state under a live screen. Cancelling the three sequences makes
    // results that are still on their way be dropped instead of reaching deleted widgets.
    QObject::connect(root, &QObject::destroyed, [state] {
        state->loads.invalidate();
        state->pages.invalidate();
        state->tasks.invalidate();
    });

    s.no_name = source_text(QStringLiteral("Sin Nombre"));
    s.send_to = source_text(QStringLiteral("Enviar WhatsApp a "));
    // The 4 is part of the text, so a change of business::MAX_EQUIPMENT_PHOTOS has to be made here
    // too. The number of photos is put directly before it, in the table and in the gallery
    // counter.
    s.photos_suffix = source_text(QStringLiteral("/4 fotos"));
    s.gallery_tip = source_text(QStringLiteral("Galería del equipo"));
    s.inspection_tip = source_text(QStringLiteral("Ver inspección sincronizada en modo de solo lectura"));
    s.no_inspection_tip = source_text(QStringLiteral("Sin inspección; complétala desde el teléfono principal"));
    s.qr_tip = source_text(QStringLiteral("Ver QR local"));
    s.edit_tip = source_text(QStringLiteral("Editar / Cambiar Estado"));
    s.delete_tip = source_text(QStringLiteral("Eliminar"));
    // Must match the prefix that cell() cuts from an Info label, its closing space included, since
    // the count is appended directly.
    s.in_progress = source_text(QStringLiteral("EN CURSO "));

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    // Header: titles, then the controls beside them, or under them when the window is narrow.
    auto* header = new QBoxLayout(QBoxLayout::LeftToRight);
    header->setSpacing(12);
    auto* titles_row = new QHBoxLayout;
    titles_row->setSpacing(12);
    titles_row->addWidget(velto::velto_icon("HANDYMAN_ROUNDED", palette.accent, palette, 25, 50));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styled_text(QStringLiteral("Taller de reparaciones"), palette.text, 25, true));
    titles->addWidget(styled_text(
        QStringLiteral("Estados, galerías y Vistrel recibido desde el móvil"), palette.text_muted, 11, false));
    titles_row->addLayout(titles);
    titles_row->addStretch(1);
    titles_row->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette));
    header->addLayout(titles_row, 1);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    std::vector<DropdownOption> filter_options { { qs(std::string(business::STATUS_ALL)), QStringLiteral("Todos") } };
    for (const auto status : business::REPAIR_STATUSES) {
        const QString value = qs(std::string(status));
        filter_options.push_back({ value, value });
    }
    s.status_filter = make_dropdown(filter_options, root);
    s.status_filter->setObjectName(QStringLiteral("status_filter"));
    s.status_filter->setFixedWidth(170);
    s.status_filter->setToolTip(source_text(QStringLiteral("Estado")));
    controls->addWidget(s.status_filter);

    QWidget* search =
        make_text_field({ {}, QStringLiteral("Buscar por Cliente, Marca o Serial..."), {}, {}, {} }, root);
    search->setMinimumWidth(200);
    search->setMaximumWidth(300);
    // The inner edit is kept for reading the text, while `search`, the widget around it, is what
    // the layout and the width rule work on.
    s.txt_search = text_field_edit(search);
    s.txt_search->setObjectName(QStringLiteral("txt_search"));
    s.txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    controls->addWidget(search, 1);

    s.btn_config_wa = make_icon_button(
        "SETTINGS", velto::to_qcolor(green_accent(palette)), QStringLiteral("Configurar Mensaje de WhatsApp"), root);
    s.btn_config_wa->setObjectName(QStringLiteral("btn_config_wa"));
    controls->addWidget(s.btn_config_wa);
    auto* reload = make_icon_button("REFRESH", velto::to_qcolor(palette.text), QStringLiteral("Recargar"), root);
    reload->setObjectName(QStringLiteral("btn_reload"));
    controls->addWidget(reload);
    header->addLayout(controls);
    column->addLayout(header);
    // Not stored anywhere, because it makes itself a child of the root; the captured layout and
    // field belong to the root as well. At a width of 1119 the controls go under the titles, at
    // 1120 they stand beside them.
    new WidthSwitch(root, [header, search](int width) {
        const bool narrow = width < NARROW_HEADER;
        header->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        search->setMaximumWidth(narrow ? QWIDGETSIZE_MAX : 300); // under the titles it takes the free width
    });

    // Table.
    s.model = new RecordTableModel({ source_text(QStringLiteral("Estado")),
        source_text(QStringLiteral("Cliente / WhatsApp")),
        source_text(QStringLiteral("Equipo")),
        source_text(QStringLiteral("Falla")),
        source_text(QStringLiteral("Precio")),
        source_text(QStringLiteral("Acciones")) });
    s.data_table = make_record_table(s.model, palette, 72);
    s.data_table->setObjectName(QStringLiteral("record_table"));
    // The 5 is the number of icons cell() lists for this column and must change with that list.
    fit_actions_column(s.data_table, COL_ACTIONS, 5);
    auto* table_content = new QWidget;
    auto* table_column = new QVBoxLayout(table_content);
    table_column->setContentsMargins(0, 0, 0, 0);
    table_column->addWidget(s.data_table);
    velto::CardOptions card;
    card.padding = 10;
    card.motion = s.motion;
    auto* table_panel = velto::velto_card(table_content, palette, card);
    table_panel->setObjectName(QStringLiteral("table_panel"));
    column->addWidget(table_panel, 1);

    // Wiring.
    Page& page = *s.page;
    // Connected after the status options are in place, so filling them starts no query. The root
    // is the context of these connections, which ends them with the screen.
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.query_changed(); }));
    QObject::connect(
        s.status_filter, &QComboBox::currentIndexChanged, root, guarded(page, [&s] { s.query_changed(); }));
    // The model asks through this when the table is scrolled to its end, as long as
    // set_more_rows() last told it that more rows exist.
    s.model->set_more_request([&s] { s.fetch_more(); });
    QObject::connect(s.btn_config_wa, &QToolButton::clicked, root, guarded(page, [&s] { s.open_template_dialog(); }));
    QObject::connect(reload, &QToolButton::clicked, root, guarded(page, [&s] { s.run_load_data(); }));
    RecordTableDelegate* delegate = record_table_delegate(s.data_table);
    QObject::connect(delegate,
        &RecordTableDelegate::action_triggered,
        root,
        guarded(page, [&s](int row, int column_index, int action) { s.row_action(row, column_index, action); }));
    // A thumbnail is not one of the numbered actions, so -1 is sent, which matches no RowAction;
    // the column alone leads to the gallery.
    QObject::connect(delegate,
        &RecordTableDelegate::thumbnail_clicked,
        root,
        guarded(page, [&s](int row, int column_index) { s.row_action(row, column_index, -1); }));

    // Comes last because the load reads the search and status fields at once and later draws
    // through the model, the texts and the table made above.
    s.run_load_data();
    return root;
}

} // namespace

// Collects all the page provides before a widget is made, so a page without a database throws here
// with nothing half built. The palette, the motion settings and the currency are copied once; a
// change to them shows when the screen is built again.
QWidget* TallerView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<TallerState>();
    state->page = &page;
    state->user = user_data;
    state->database = page.database();
    state->palette = page.palette();
    state->motion = page.motion();
    state->currency = page.currency_symbol();
    state->whatsapp_template = page.storage_text(business::TEMPLATE_STORAGE_KEY);
    // The stored text "false" is treated like an empty one, as no template, and the default takes
    // its place.
    if (state->whatsapp_template.empty() || state->whatsapp_template == "false") {
        state->whatsapp_template = std::string(business::DEFAULT_STATUS_TEMPLATE);
    }
    // Both services are shared pointers so that work still running on a worker can hold its own
    // reference after the screen is gone.
    state->gallery_service = std::make_shared<business::EquipmentGalleryService>(state->database->SessionLocal);
    state->ledger_service = std::make_shared<business::ClientLedgerService>(state->database->SessionLocal);
    state->qrs_dir = config::get_user_data_path({ "qrs" });
    return build(state);
}

} // namespace qor::ui
