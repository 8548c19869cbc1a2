/*
 * Shows the workshop's repairs as a searchable table and runs the row actions: message, gallery,
 * inspection, QR, edit and delete. TallerView fills a shared TallerState, and build() creates the
 * widgets, wires them and starts the first load. Reads run on workers and replace data as a whole;
 * filter_data then turns data and the typed query into shown, the indices the table draws from. A
 * load is never changed in place, so comparing the data pointer tells whether it was replaced.
 * Code that replaces data must call filter_data before the table reads rows again.
 */
#include "ui/views/taller/taller_view.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/gallery.hpp"
#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/local_qr.hpp"
#include "core/persistence/database.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/inspection_viewer.hpp"
#include "ui/views/taller/dialog_size.hpp"
#include "ui/views/taller/gallery_dialog.hpp"
#include "ui/views/taller/message_template_dialog.hpp"
#include "ui/views/taller/repair_editor_dialog.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace taller {

using business::RepairRow;
using velto::DropdownOption;
using velto::make_dropdown;
using velto::make_icon_button;
using velto::make_text_field;
using velto::styled_text;
using velto::text_field_edit;
using velto::VeltoPalette;

namespace {

/// The message button's and the price's colour, moved until it reads on the palette's surfaces.
std::string green_accent(const VeltoPalette& palette)
{
    // The colour is resolved first because readable_text takes it as text; QColor::name() gives
    // the "#rrggbb" form.
    return velto::readable_text(velto::to_qcolor("greenAccent").name().toStdString(), palette, 3.0);
}

// Below this width the header's controls go under its titles.
constexpr int NARROW_HEADER = 1120;

// Calls `changed` with the widget's width whenever it is resized.
class WidthSwitch final : public QObject
{
public:
    // The watched widget becomes the parent, so a WidthSwitch made with new and not stored is
    // destroyed together with it.
    WidthSwitch(QWidget* watched, std::function<void(int)> changed)
        : QObject(watched)
        , m_changed(std::move(changed))
    {
        watched->installEventFilter(this);
    }

protected:
    // Returning false lets the event go on to the widget, which still has to lay itself out.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            // Qt sends the resize event after the geometry has changed, so width() is already the
            // new width. The cast holds because the filter is installed on the QWidget given to
            // the constructor.
            m_changed(static_cast<QWidget*>(watched)->width());
        }
        return false;
    }

private:
    std::function<void(int)> m_changed;
};

// Column numbers of the table. The order must match the titles given to RecordTableModel in
// build_table, since cell() and row_action() go by these numbers.
enum Column
{
    COL_STATUS,
    COL_CUSTOMER,
    COL_DEVICE,
    COL_FAULT,
    COL_PRICE,
    COL_ACTIONS,
};

// Position of each button in the COL_ACTIONS list that cell() returns: the gallery is first and so
// 0, deletion is last and so 4. Adding or moving a button means changing both, and the count
// passed to fit_actions_column in build_table.
enum RowAction
{
    ACT_GALLERY,
    ACT_INSPECTION,
    ACT_QR,
    ACT_EDIT,
    ACT_DELETE,
};

/// What the board's handlers share: its load, its rows and the controls they fill; the dialogs it opens
/// take only what they need of it.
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
    // Taken from the finished read, not from the text fields, so it can differ from typed_query()
    // while a new read is under way.
    business::RepairQuery data_query;
    // Indices into data->repairs, not rows. With shown = {0, 2}, table row 1 is data->repairs[2].
    // They mean nothing for another load, so they are computed again whenever data is replaced.
    std::vector<std::size_t> shown;
    // Set by each finished load: false only when that load held the whole unfiltered board. The
    // next load passes the opposite on as may_fit.
    bool board_longer_than_a_read = false;

    // Becomes null when the screen is destroyed. The state does not own the widgets below; they
    // live in the screen's widget tree.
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
    void open_vistrel(const RepairRow& equipo);
    void open_qr_dialog(const RepairRow& equipo);
    void send_whatsapp(const RepairRow& equipo);
    void open_template_dialog();
    void open_edit_dialog(const RepairRow& equipo);
    void delete_equipo(const RepairRow& equipo);
    void drop_row(const std::string& id);

    void build_header(QVBoxLayout* column);
    void build_table(QVBoxLayout* column);
    void wire();
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Loading, search and rows

business::RepairQuery TallerState::typed_query() const
{
    // The status is the item's stored value, not its label, which for the first option is a
    // different text.
    return { ss(txt_search->text()), ss(status_filter->currentData().toString()) };
}

void TallerState::query_changed()
{
    // Only a load with an empty query and no further page holds every repair, and then filtering
    // in memory is enough. A load read for a search, or one with more pages, may lack rows the new
    // query wants, so the board is read again too.
    if (!(data_query == business::RepairQuery {} && !data->more)) {
        run_load_data();
    }
    // Runs in both cases, so the table narrows at once and does not wait for the worker.
    filter_data();
}

// Reads the board on a worker and applies it in up to two steps: a first batch when the table has
// no rows yet, then the whole load. The row limit never falls below TALLER_WINDOW_ROWS. After
// scrolling to a larger number, say 900 rows, a reload for the same query asks for 900 again,
// while a different query starts over at TALLER_WINDOW_ROWS.
void TallerState::run_load_data()
{
    using Load = std::shared_ptr<const business::WorkshopData>;
    // The query travels with the rows because read_workshop_board returns its own, and that is the
    // one data_query must describe.
    struct Read
    {
        business::RepairQuery query;
        Load data;
    };
    // One ticket serves both the first batch and the whole load, so a later load makes both of
    // them stale together.
    const std::uint64_t ticket = loads.begin();
    // A page still being read continues the rows this load is about to replace.
    pages.invalidate();
    // A typed query that keeps every repair is turned into the empty RepairQuery, the form that
    // the whole-board tests here and in query_changed compare against.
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
        // Query and rows are set together, so a keystroke that arrives before the whole load is
        // judged against what is really in data.
        data = std::move(first);
        data_query = query;
        filter_data();
    });
    // The work holds copies of the database pointer, the query and the limits and never touches
    // the state, which belongs to the UI thread. Only the apply step uses this.
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database = database, first_rows = std::move(first_rows), query, limit, may_fit = !board_longer_than_a_read] {
            // The callback runs during the read, on the worker; first_rows carries the batch over
            // to the UI thread.
            business::BoardRead read = business::read_workshop_board(database->SessionLocal,
                query,
                limit,
                may_fit,
                TALLER_FIRST_ROWS,
                [&first_rows](business::WorkshopData first) {
                    first_rows(std::make_shared<const business::WorkshopData>(std::move(first)));
                });
            return Read { std::move(read.query), std::make_shared<const business::WorkshopData>(std::move(read.data)) };
        },
        [this](Read loaded) {
            // The old load is kept alive in before, because filter_data compares its rows with the
            // new ones through a raw pointer.
            const Load before = std::exchange(data, std::move(loaded.data));
            data_query = std::move(loaded.query);
            board_longer_than_a_read = !(data_query == business::RepairQuery {} && !data->more);
            // This must be a copy: filter_data takes the list by reference and overwrites shown
            // before it compares the two.
            const std::vector<std::size_t> shown_before = shown;
            filter_data(before.get(), shown_before);
        });
}

// Reads the page after the present load and joins it to the end. The table asks for it through the
// request set in wire().
void TallerState::fetch_more()
{
    // Nothing follows the present rows, so the model is told to stop asking.
    if (!data->more) {
        model->set_more_rows(false);
        return;
    }
    using Load = std::shared_ptr<const business::WorkshopData>;
    // Holding the load keeps its address from being reused, so the pointer comparison below cannot
    // mistake a new load for this one.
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
            // Invalidating pages covers a reload, but drop_row also replaces data without doing
            // so; this check catches that case as well.
            if (data != base) {
                return; // the rows this page continues were replaced meanwhile
            }
            // The load is shared and const, so the page is added to a copy. New rows go at the
            // end, which keeps the existing indices valid.
            auto next = std::make_shared<business::WorkshopData>(*data);
            next->repairs.insert(next->repairs.end(), next_page->repairs.begin(), next_page->repairs.end());
            next->inspections.insert(next_page->inspections.begin(), next_page->inspections.end());
            // Takes over the page's own continuation point. Keeping the old one would read the
            // same page again.
            next->more = next_page->more;
            const std::vector<std::size_t> shown_before = shown;
            data = std::move(next);
            filter_data(base.get(), shown_before);
        });
}

// Recomputes shown and picks the cheaper way to update the table. If the old rows are an unchanged
// start of the new list, rows are only appended; otherwise the table is reset. With shown_before =
// {0, 2} and shown = {0, 2, 5}, and rows 0 and 2 equal in both loads, only the third row is added.
// Without a before load, as after a keystroke, it always resets.
void TallerState::filter_data(const business::WorkshopData* before, const std::vector<std::size_t>& shown_before)
{
    const QString status = status_filter->currentData().toString();
    shown = business::filter_repairs(data->repairs, ss(txt_search->text()), ss(status));
    // Rows already shown stay as they are when the new load only adds rows after them.
    const bool extends = before != nullptr && !shown_before.empty()
        && model->rowCount() == static_cast<int>(shown_before.size()) && shown_before.size() <= shown.size()
        && std::equal(shown_before.begin(), shown_before.end(), shown.begin(), [&](std::size_t old, std::size_t now) {
               // Each index is looked up in its own load and the repairs are compared, because
               // equal indices could point at different repairs. The size test before this also
               // keeps std::equal from running past the end of shown.
               return before->repairs[old] == data->repairs[now];
           });
    if (extends) {
        // The model is given the new total, not the number of rows added.
        model->append_rows(static_cast<int>(shown.size()));
        model->set_more_rows(data->more.has_value());
        update_empty_text();
        return;
    }
    render_rows();
}

void TallerState::render_rows()
{
    // The callback reads data and shown when it is called, not now. That is why filter_data can
    // append rows by passing a count alone.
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

// Goes from table row to repair through shown. With shown = {4, 7}, row 1 gives data->repairs[7]
// and row 2 gives nullptr. The pointer stays valid only while data holds this load, so copy the
// row before anything that may replace it.
const RepairRow* TallerState::row_at(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) {
        return nullptr;
    }
    return &data->repairs[shown[static_cast<std::size_t>(row)]];
}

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
    // Warning leaves the switch and ends here, as would a value the enum does not name.
    return palette.warning;
}

// Answers the table for one cell and one role. An unknown row, or a role the column does not
// handle, gives an empty QVariant, which Qt takes as no value.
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
        // Badge text and badge colour come from the same inspection state, so they cannot
        // disagree.
        if (role == BadgeTextRole || role == BadgeColorRole) {
            const auto state = business::visual_inspection_state(data->inspections, repair->id);
            if (role == BadgeColorRole) {
                return velto::to_qcolor(tone_color(state.tone));
            }
            if (state.tone == business::InspectionTone::Info) { // "EN CURSO n/8": the count stays as it is
                // Cuts the nine characters of "EN CURSO " and puts the translated words in front:
                // "EN CURSO 3/8" leaves "3/8". A label with the Info tone must be at least that
                // long, or substr throws.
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
        if (role == ActionsRole) {
            // The button is offered even without a phone number; send_whatsapp answers that case
            // with a message.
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
        if (role == SecondaryTextRole) {
            // With no serial and two photos this reads "SN: -- · 2/4 fotos", before any
            // translation of the suffix.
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
        // The cell shows a preview, so the full text goes into the tooltip. An empty fault falls
        // through and gets no tooltip.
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
            const auto state = business::visual_inspection_state(data->inspections, repair->id);
            // The order of this list is the numbering of RowAction, which row_action uses to
            // choose the handler.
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

// Sends a click to its handler. The column decides first; the action number counts only in
// COL_ACTIONS, so a thumbnail click can pass -1 for it.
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

// Takes one repair off the board without reading it again. The new load has a new address, so a
// page still being read for the old one is discarded in fetch_more. Removing a row shifts the
// indices after it, so the filter runs again and resets the table. An id that is not found leaves
// the rows as they were.
void TallerState::drop_row(const std::string& id)
{
    auto next = std::make_shared<business::WorkshopData>(*data);
    std::erase_if(next->repairs, [&](const RepairRow& row) { return row.id == id; });
    data = std::move(next);
    filter_data();
}

// ---------------------------------------------------------------------------------------------------------
// Inspection viewer

void TallerState::open_vistrel(const RepairRow& equipo)
{
    QWidget* viewer = make_inspection_viewer(*page, user, equipo.id);
    auto* content = new QWidget;
    // fitted() gives less than this size when the window has no room for it.
    content->setFixedSize(fitted(*page, { 1050, 700 }));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(viewer, 1);
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.info),
        0,
        Qt::AlignRight);
    auto* dialog = new PageDialog({}, content, palette);
    dialog->setObjectName(QStringLiteral("vistrel_dialog"));
    // Becomes null if the dialog is destroyed by other means before the button's handler runs.
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] {
        // The viewer's cleanup unsubscribes it; its failure must not keep the dialog open.
        page->run_active_view_cleanup();
        // Cleared after it has run, so the same cleanup is not run a second time when the page
        // changes its view.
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
    // If the code cannot be built for this id, try_reported returns false and no dialog opens. The
    // file name below depends on this check having passed.
    if (!try_reported(*page, "local identifier", [&] {
            request.code = local_qr::build_local_record_uri("equipment", equipo.id);
        })) {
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
    // Checked before the link is built, since a chat link needs a number to go to.
    if (equipo.telefonoCliente.empty()) {
        velto::show_message(*page, source_text(QStringLiteral("Este cliente no tiene teléfono")), "red");
        return;
    }
    // Uses the template held by the state, so a text just changed in the template dialog applies
    // to the next message.
    const std::string message = business::whatsapp_status_message(whatsapp_template, equipo, currency);
    const std::string link = chat_link::build_chat_link(business::whatsapp_phone(equipo.telefonoCliente), message);
    (void)open_url(link); // the user sends from the browser; whether it opened is not tracked
}

void TallerState::open_template_dialog()
{
    // The callback updates the copy in the state. Storage is read only once, in TallerView, so
    // without this the open screen would go on sending the old text.
    auto* dialog = new MessageTemplateDialog(
        *page, palette, whatsapp_template, [this](std::string saved) { whatsapp_template = std::move(saved); });
    dialog->open(root.data());
}

// ---------------------------------------------------------------------------------------------------------
// Edit, gallery and deletion

void TallerState::open_edit_dialog(const RepairRow& equipo)
{
    // Nothing is deleted here because the editor makes itself a child of its dialog. After a save
    // the board is read again, as the edit may have changed which rows match the filter.
    auto* editor = new RepairEditorDialog(
        *page, root.data(), palette, currency, database, ledger_service, tasks, equipo, [this] { run_load_data(); });
    editor->open();
}

void TallerState::open_gallery(const RepairRow& equipo)
{
    auto* gallery = new GalleryDialog(*page, root.data(), palette, motion, gallery_service, equipo);
    gallery->open(data_table);
}

void TallerState::delete_equipo(const RepairRow& equipo)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar Equipo?");
    texts.message = QStringLiteral("Esta acción moverá el equipo a la papelera.");
    texts.cancel_text = QStringLiteral("No");
    texts.confirm_text = QStringLiteral("Sí, Eliminar");
    texts.confirm_color = "red";
    texts.width = 380;
    // The handler captures equipo by value: the reference points to a local copy in row_action,
    // which is gone by the time the user confirms.
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [this, equipo](QWidget* button, const QPointer<PageDialog>& alive) {
            // The deletion runs on its own copies of the database pointer and the row; the second
            // closure, which changes the board, runs only after it has succeeded.
            run_action(
                *page,
                root.data(),
                button,
                [database = database, equipo] { business::soft_delete_repair(database->SessionLocal, equipo); },
                [this, alive, id = equipo.id] {
                    velto::close_screen_dialog(*page, alive);
                    drop_row(id); // gone from the board at once; the reload confirms it
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Equipo eliminado")), "red");
                },
                { .where = "delete repair", .color = palette.danger });
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Building

void TallerState::build_header(QVBoxLayout* column)
{
    QWidget* screen = root.data();
    // Titles, then the controls beside them, or under them when the window is narrow.
    auto* header = new QBoxLayout(QBoxLayout::LeftToRight);
    header->setSpacing(12);
    velto::ScreenHeader wanted;
    wanted.icon = "HANDYMAN_ROUNDED";
    wanted.color = palette.accent;
    wanted.title = QStringLiteral("Taller de reparaciones");
    wanted.subtitle = QStringLiteral("Estados, galerías y Vistrel recibido desde el móvil");
    QHBoxLayout* titles_row = velto::screen_header(wanted, palette, nullptr);
    titles_row->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette));
    header->addLayout(titles_row, 1);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    // The first option carries STATUS_ALL as its value and a different label. The others use the
    // stored status for both, so currentData() always gives what the filter compares.
    std::vector<DropdownOption> filter_options { { qs(std::string(business::STATUS_ALL)), QStringLiteral("Todos") } };
    for (const auto status : business::REPAIR_STATUSES) {
        const QString value = qs(std::string(status));
        filter_options.push_back({ value, value });
    }
    status_filter = make_dropdown(filter_options, screen);
    status_filter->setObjectName(QStringLiteral("status_filter"));
    status_filter->setFixedWidth(170);
    status_filter->setToolTip(source_text(QStringLiteral("Estado")));
    controls->addWidget(status_filter);

    QWidget* search =
        make_text_field({ {}, QStringLiteral("Buscar por Cliente, Marca o Serial..."), {}, {}, {} }, screen);
    search->setMinimumWidth(200);
    search->setMaximumWidth(300);
    // The search field is a wrapper around a line edit: the wrapper gets the widths, the inner
    // edit is what typed_query reads and wire() connects.
    txt_search = text_field_edit(search);
    txt_search->setObjectName(QStringLiteral("txt_search"));
    txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    controls->addWidget(search, 1);

    btn_config_wa = make_icon_button(
        "SETTINGS", velto::to_qcolor(green_accent(palette)), QStringLiteral("Configurar Mensaje de WhatsApp"), screen);
    btn_config_wa->setObjectName(QStringLiteral("btn_config_wa"));
    controls->addWidget(btn_config_wa);
    auto* reload = make_icon_button("REFRESH", velto::to_qcolor(palette.text), QStringLiteral("Recargar"), screen);
    reload->setObjectName(QStringLiteral("btn_reload"));
    // The screen is the connection's context, so Qt drops the connection when the screen is
    // destroyed and the captured this is not used afterwards.
    QObject::connect(reload, &QToolButton::clicked, screen, guarded(*page, [this] { run_load_data(); }));
    controls->addWidget(reload);
    header->addLayout(controls);
    column->addLayout(header);
    // At a width of 1119 the controls go under the titles, at 1120 they stay beside them. The
    // first resize of the screen sets the layout that fits, so the left-to-right direction above
    // is only a starting value.
    new WidthSwitch(screen, [header, search](int width) {
        const bool narrow = width < NARROW_HEADER;
        header->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        search->setMaximumWidth(narrow ? QWIDGETSIZE_MAX : 300); // under the titles it takes the free width
    });
}

void TallerState::build_table(QVBoxLayout* column)
{
    // One title per Column value, in the same order.
    model = new RecordTableModel({ source_text(QStringLiteral("Estado")),
        source_text(QStringLiteral("Cliente / WhatsApp")),
        source_text(QStringLiteral("Equipo")),
        source_text(QStringLiteral("Falla")),
        source_text(QStringLiteral("Precio")),
        source_text(QStringLiteral("Acciones")) });
    data_table = make_record_table(model, palette, 72);
    data_table->setObjectName(QStringLiteral("record_table"));
    // Room for the five buttons numbered by RowAction.
    fit_actions_column(data_table, COL_ACTIONS, 5);
    auto* table_content = new QWidget;
    auto* table_column = new QVBoxLayout(table_content);
    table_column->setContentsMargins(0, 0, 0, 0);
    table_column->addWidget(data_table);
    velto::CardOptions card;
    card.padding = 10;
    card.motion = motion;
    auto* table_panel = velto::velto_card(table_content, palette, card);
    table_panel->setObjectName(QStringLiteral("table_panel"));
    column->addWidget(table_panel, 1);
}

// Connects the controls to the handlers. It needs the search field, the filter, the settings
// button, the model and the table, so it runs after build_header and build_table.
void TallerState::wire()
{
    QWidget* screen = root.data();
    QObject::connect(txt_search, &QLineEdit::textChanged, screen, guarded(*page, [this] { query_changed(); }));
    QObject::connect(
        status_filter, &QComboBox::currentIndexChanged, screen, guarded(*page, [this] { query_changed(); }));
    // The model calls this when it wants rows beyond those it has; set_more_rows tells it whether
    // there are any.
    model->set_more_request([this] { fetch_more(); });
    QObject::connect(btn_config_wa, &QToolButton::clicked, screen, guarded(*page, [this] { open_template_dialog(); }));
    RecordTableDelegate* delegate = record_table_delegate(data_table);
    QObject::connect(delegate,
        &RecordTableDelegate::action_triggered,
        screen,
        guarded(*page, [this](int row, int column_index, int action) { row_action(row, column_index, action); }));
    // Only COL_DEVICE supplies an image path, and row_action opens the gallery for that column
    // whatever the action, so -1 stands for no button.
    QObject::connect(delegate,
        &RecordTableDelegate::thumbnail_clicked,
        screen,
        guarded(*page, [this](int row, int column_index) { row_action(row, column_index, -1); }));
}

namespace {

// Creates the screen and returns its root widget. The order matters: root is set first because the
// builders use it as parent, the texts are ready before a row can be drawn, and the first load
// comes last because it reads the typed query from the controls.
QWidget* build(const std::shared_ptr<TallerState>& state)
{
    TallerState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("taller_view"), palette);
    s.root = root;
    // This closure holds the shared pointer that keeps the state alive after TallerView returns,
    // while the other handlers capture a plain this. When the screen is destroyed the three
    // sequences are invalidated, so results still on their way count as stale.
    QObject::connect(root, &QObject::destroyed, [state] {
        state->loads.invalidate();
        state->pages.invalidate();
        state->tasks.invalidate();
    });

    s.no_name = source_text(QStringLiteral("Sin Nombre"));
    s.send_to = source_text(QStringLiteral("Enviar WhatsApp a "));
    s.photos_suffix = source_text(QStringLiteral("/4 fotos"));
    s.gallery_tip = source_text(QStringLiteral("Galería del equipo"));
    s.inspection_tip = source_text(QStringLiteral("Ver inspección sincronizada en modo de solo lectura"));
    s.no_inspection_tip = source_text(QStringLiteral("Sin inspección; complétala desde el teléfono principal"));
    s.qr_tip = source_text(QStringLiteral("Ver QR local"));
    s.edit_tip = source_text(QStringLiteral("Editar / Cambiar Estado"));
    s.delete_tip = source_text(QStringLiteral("Eliminar"));
    // The trailing space is part of the text, because cell() puts the count directly after it.
    s.in_progress = source_text(QStringLiteral("EN CURSO "));

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    s.build_header(column);
    s.build_table(column);
    s.wire();
    s.run_load_data();
    return root;
}

} // namespace

} // namespace taller

// Entry point of the screen: copies what the handlers need from the page's context into a new
// state and hands it to build(). The copies let the handlers work after this function has
// returned.
QWidget* TallerView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<taller::TallerState>();
    state->page = context.page;
    state->user = *context.user;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = context.currency;
    state->whatsapp_template = page.storage_text(business::TEMPLATE_STORAGE_KEY);
    // An empty entry and the text "false" both count as no saved template, so the default is used.
    if (state->whatsapp_template.empty() || state->whatsapp_template == "false") {
        state->whatsapp_template = std::string(business::DEFAULT_STATUS_TEMPLATE);
    }
    // Both services and the board's own reads go through the same SessionLocal.
    state->gallery_service = std::make_shared<business::EquipmentGalleryService>(state->database->SessionLocal);
    state->ledger_service = std::make_shared<business::ClientLedgerService>(state->database->SessionLocal);
    state->qrs_dir = config::get_user_data_path({ "qrs" });
    return taller::build(state);
}

} // namespace qor::ui
