/*
 * Builds the customer directory screen: a searchable table of customers with their balances, and
 * dialogs that add, edit, delete and keep each customer's account. One shared state object lives
 * as long as the root widget; handlers on the UI thread read and change it, while database work
 * runs in worker lambdas that copy what they need. A load replaces the customer list, a list of
 * indexes picks the rows on show, and the table asks the state for each cell. A successful save,
 * delete or booking starts a new load, so the table follows the database and not the dialog.
 */
#include "ui/views/clientes_view.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/business/customers.hpp"
#include "core/business/ledger.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/labelled_field.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::CustomerRow;
using velto::ButtonKind;
using velto::make_button;
using velto::make_dropdown;
using velto::make_icon_button;
using velto::make_text_field;
using velto::styled_text;
using velto::text_field_edit;
using velto::VeltoPalette;

namespace {

// Ledger movements made at once in the customer's account; the rest as the list scrolls near them.
constexpr std::size_t MOVEMENTS_PER_PAGE = 20;

// The values are the table's column indexes, so their order must match the header labels given to
// the model in build. Inserting a column means changing both, as well as the switch in cell.
enum Column
{
    COL_NAME,
    COL_PHONE,
    COL_ADDRESS,
    COL_BALANCE,
    COL_ACTIONS,
};

// The values are positions in the action list that cell returns for COL_ACTIONS. Swapping two
// icons there without swapping them here would make the edit icon open the delete question, for
// example.
enum RowAction
{
    ACT_LEDGER,
    ACT_EDIT,
    ACT_DELETE,
};

// A customer's account as its dialog shows it.
struct LedgerView
{
    business::LedgerSummary summary;
    std::vector<business::LedgerMovement> movements;
};

// The account dialog's controls that its handlers fill and read.
struct LedgerDialog
{
    QWidget* content = nullptr;
    QLabel* summary_value = nullptr;
    QComboBox* movement_type = nullptr;
    QLineEdit* amount = nullptr;
    QLineEdit* description = nullptr;
    QToolButton* add = nullptr;
    QScrollArea* scroll = nullptr;
};

// Everything the screen's handlers share. Its members are read and written on the UI thread;
// worker lambdas take copies of the shared pointers and plain values instead of touching this
// object. Handlers hold it by raw pointer or reference, which works because build ties its life to
// the root widget.
struct ClientesState
{
    Page* page = nullptr;
    std::shared_ptr<persistence::Database> database;
    // Not owned. It is handed to workers as a bare pointer, so the clock has to outlive the screen
    // and its running saves.
    const Clock* clock = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency_symbol;
    std::shared_ptr<business::ClientLedgerService> ledger;

    // Replaced as a whole by each load and never edited in place, since the vector is const. It
    // starts as an empty list, not null, so that drawing and filtering need no null check before
    // the first load ends.
    std::shared_ptr<const std::vector<CustomerRow>> all_clients = std::make_shared<std::vector<CustomerRow>>();
    // Indexes into all_clients, in display order. Table row r is customer shown[r], so a new
    // all_clients needs a new shown, unless it holds the same rows in the same order.
    std::vector<std::size_t> shown;
    // Until a load has booked and summed them, the rows read first show no balance rather than a wrong one.
    bool balances_known = false;
    // The load whose customers are shown before their balances.
    std::uint64_t rows_first_ticket = 0;

    // Clears itself when the widget is destroyed, so a handler that passes it on late hands over
    // null and not a dangling pointer.
    QPointer<QWidget> root;
    // Stays null while the first load is being started, because build makes the search field after
    // that. Code that run_load_data calls directly must not use it.
    QLineEdit* txt_search = nullptr;
    QPushButton* btn_add = nullptr;
    RecordTableModel* model = nullptr;
    QTableView* data_table = nullptr;
    // Tickets for directory loads. They are kept apart from the tickets in tasks, so that opening
    // an account does not count as a newer load of the table.
    LoadSequence loads;
    LoadSequence tasks;

    QString no_address;
    QString ledger_tip;
    QString edit_tip;
    QString delete_tip;

    // Reads the directory on a worker and shows it in one or two steps. The first load lists the
    // customers without balances and later fills in that column; once balances are known, a reload
    // swaps the whole list in a single step.
    void run_load_data();
    void filter_data();
    void show_all();
    void render_table();
    [[nodiscard]] QVariant cell(int row, int column, int role) const;
    void row_action(int row, int column, int action);

    // With a customer the form starts with their data and saves under their id; with nullopt it
    // starts blank and saves with an empty id. That id is all that tells the two cases apart in
    // the form that is sent.
    void open_edit_dialog(const std::optional<CustomerRow>& client);
    void delete_client(const CustomerRow& client);
    void open_ledger_dialog(const CustomerRow& client);
    [[nodiscard]] LedgerDialog ledger_content() const;
    [[nodiscard]] QWidget* ledger_summary(LedgerDialog& parts) const;
    [[nodiscard]] QHBoxLayout* ledger_form(LedgerDialog& parts) const;
    void show_ledger(const QPointer<QLabel>& value, const QPointer<QScrollArea>& scroll, const LedgerView& view);
    void book_movement(const std::string& client_id, const LedgerDialog& parts);
    // Makes the card for one movement: a charge gets the card icon in the warning colour, any
    // other type the payment icon in the success colour. It only builds the widget; show_ledger
    // decides when and where it is added.
    [[nodiscard]] QWidget* movement_row(const business::LedgerMovement& movement) const;

    // Runs work on a worker and gives its result to apply, under a new ticket from tasks. Work
    // must not use the state's members, so callers capture copies of what it needs; apply may use
    // them.
    template <class Work, class Apply> void run_task(Work work, Apply apply)
    {
        run_worker(*page, root.data(), tasks, tasks.begin(), std::move(work), std::move(apply));
    }
};

// ---------------------------------------------------------------------------------------------------------
// Loading, search and rows

void ClientesState::run_load_data()
{
    // Taken before anything else because both the early rows and the final result are tied to this
    // one ticket.
    const std::uint64_t ticket = loads.begin();
    // A load that books many repairs takes a while: the sign shows from the start, not once it is late.
    set_table_busy(data_table, true, palette);
    // On the first load the customers are listed as soon as they are read; once balances are on screen, a
    // reload keeps them until its own are summed.
    business::CustomersRead customers_read;
    // If a first load fails, balances_known stays false, so the next load again lists the
    // customers early. On a reload the callback is left empty and the old rows stay on screen
    // until the end.
    if (!balances_known) {
        // The outer lambda is what the worker calls with the rows it has read. It copies them into
        // a shared vector, because the reference it gets belongs to the load, and hands that
        // vector to the inner lambda, which updates the screen.
        customers_read = [show = ui_handover<std::shared_ptr<const std::vector<CustomerRow>>>(
                              *page, root.data(), loads, ticket, [this, ticket](auto rows) {
                                  all_clients = std::move(rows);
                                  // Remembers which load put these rows on screen, so that its own
                                  // final result can be told from that of a later load.
                                  rows_first_ticket = ticket;
                                  show_all();
                              })](const std::vector<CustomerRow>& rows) {
            show(std::make_shared<const std::vector<CustomerRow>>(rows));
        };
    }
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database = database, ledger = ledger, customers_read = std::move(customers_read)] {
            // The lambda works on copied shared pointers, so the database and the ledger stay
            // alive for this call even if the screen is closed meanwhile.
            return business::load_customer_directory(database->SessionLocal, *ledger, customers_read);
        },
        [this, ticket](std::vector<CustomerRow> rows) {
            set_table_busy(data_table, false, palette);
            all_clients = std::make_shared<const std::vector<CustomerRow>>(std::move(rows));
            // Set before any redraw below, because cell leaves the balance column blank while this
            // is false.
            balances_known = true;
            // True when this same load has already listed its customers. If load 5 showed its rows
            // early, rows_first_ticket is 5 and only the balance column needs redrawing; shown
            // stays valid because the order has not changed. Without this branch the search result
            // would be replaced by the full list while the user is typing.
            if (rows_first_ticket == ticket) {
                // The same rows in the same order, now with their balances: what is typed or scrolled stays.
                model->column_changed(COL_BALANCE);
                return;
            }
            // A reload shows every customer even while the search field holds text; its next change filters.
            show_all();
        },
        // The table keeps what it shows.
        reported_failure(*page, [this](const ActionFailure& failure) {
            // The busy sign has to be cleared here as well as on success, or a failed load would
            // leave the table marked as busy.
            set_table_busy(data_table, false, palette);
            if (failure.is<std::exception>()) {
                std::cout << "Error cargando clientes: " << failure.text() << std::endl;
            }
        }));
}

// Matches the search text against the customers already in memory, so typing starts no database
// work. The result is a list of indexes, and the customer list itself is not changed.
void ClientesState::filter_data()
{
    shown = business::filter_customers(*all_clients, ss(txt_search->text()));
    render_table();
}

// Selects each customer in loaded order by writing the identity mapping: for three customers shown
// becomes 0, 1, 2. It works for an empty list too, leaving no rows.
void ClientesState::show_all()
{
    shown.resize(all_clients->size());
    std::iota(shown.begin(), shown.end(), std::size_t { 0 });
    render_table();
}

// Must run after each change of shown, because the model is told the row count here and keeps it
// until the next reset. The cells are not copied: the model gets a function that looks them up in
// the current state when asked.
void ClientesState::render_table()
{
    model->reset_rows(
        static_cast<int>(shown.size()), [this](int row, int column, int role) { return cell(row, column, role); });
    (void)set_empty_text(data_table,
        source_text(all_clients->empty() ? QStringLiteral("Aún no hay clientes. Agrega el primero con «Nuevo Cliente».")
                                         : QStringLiteral("Ningún cliente coincide con la búsqueda.")),
        palette);
}

// Answers the model for one cell and one role. A role that a column does not handle falls through
// to the empty QVariant at the end, which Qt reads as "nothing special here".
QVariant ClientesState::cell(int row, int column, int role) const
{
    // The row is checked against shown as it is now, and a row outside it gives an empty cell
    // instead of an out-of-range read.
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) {
        return {};
    }
    // Two lookups: the table row gives an index, and the index gives the customer. With shown
    // holding 4 and 7, row 1 shows customer 7.
    const CustomerRow& client = (*all_clients)[shown[static_cast<std::size_t>(row)]];
    switch (column) {
    case COL_NAME:
        if (role == Qt::DisplayRole) {
            return source_text(qs(client.nombre));
        }
        if (role == LeadingIconRole) {
            return leading_icon("PERSON", velto::to_qcolor("grey"), 16);
        }
        if (role == Qt::FontRole) {
            QFont font;
            font.setBold(true);
            return font;
        }
        break;
    case COL_PHONE:
        if (role == Qt::DisplayRole) {
            // A missing phone number is shown as two dashes, so the cell does not look as if it
            // were still loading.
            return client.telefono.empty() ? QStringLiteral("--") : qs(client.telefono);
        }
        break;
    case COL_ADDRESS:
        if (role == Qt::DisplayRole) {
            // The fallback text is prepared once in build, since this runs for each cell that is
            // drawn.
            return client.direccion.empty() ? no_address : source_text(qs(client.direccion));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        if (role == Qt::FontRole) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        break;
    case COL_BALANCE:
        // Leaves before any of the badge roles is answered, so neither text, colour nor icon
        // appears and a balance of zero is not mistaken for a real one.
        if (!balances_known) {
            break;
        }
        if (role == BadgeTextRole) {
            return qs(business::minor_money_text(client.balance_minor, currency_symbol));
        }
        if (role == BadgeColorRole) {
            // Only a balance above zero counts as owed. A balance of 1500 minor units gets the
            // warning colour, while 0 and -200, a customer in credit, get the success colour.
            return velto::to_qcolor(client.balance_minor > 0 ? palette.warning : palette.success);
        }
        if (role == BadgeIconRole) {
            return QStringLiteral("ACCOUNT_BALANCE_WALLET_ROUNDED");
        }
        break;
    case COL_ACTIONS:
        if (role == ActionsRole) {
            // The position in this list comes back as the action number in row_action: 0 is the
            // ledger, 1 edit and 2 delete. Keep it in step with RowAction and with the count of
            // three given to fit_actions_column.
            return action_list({
                { "RECEIPT_LONG_ROUNDED", velto::to_qcolor(palette.accent), ledger_tip },
                { "EDIT", velto::to_qcolor("blue"), edit_tip },
                { "DELETE", velto::to_qcolor("red"), delete_tip },
            });
        }
        break;
    default:
        break;
    }
    return {};
}

// Receives a click on one of the icons in the actions column and opens the matching dialog. Clicks
// reported for other columns or for rows outside shown are ignored.
void ClientesState::row_action(int row, int column, int action)
{
    if (column != COL_ACTIONS || row < 0 || static_cast<std::size_t>(row) >= shown.size()) {
        return;
    }
    // A copy, not a reference: a load that finishes later replaces all_clients, and the customer
    // in hand must not go away with it.
    const CustomerRow client = (*all_clients)[shown[static_cast<std::size_t>(row)]];
    switch (action) {
    case ACT_LEDGER:
        open_ledger_dialog(client);
        break;
    case ACT_EDIT:
        open_edit_dialog(client);
        break;
    case ACT_DELETE:
        delete_client(client);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Add, edit and delete

void ClientesState::open_edit_dialog(const std::optional<CustomerRow>& client)
{
    const velto::LabelledField name =
        velto::labelled_field(QStringLiteral("Nombre Completo"), client ? qs(client->nombre) : QString());
    const velto::LabelledField phone =
        velto::labelled_field(QStringLiteral("Teléfono / WhatsApp"), client ? qs(client->telefono) : QString());
    const velto::LabelledField address =
        velto::labelled_field(QStringLiteral("Dirección"), client ? qs(client->direccion) : QString());
    // The raw edit pointers are kept for the save handler, which runs long after this method has
    // returned. They belong to the dialog's form, so they may be used only while the dialog
    // exists.
    QLineEdit* t_nombre = name.edit;
    QLineEdit* t_telefono = phone.edit;
    QLineEdit* t_direccion = address.edit;
    t_nombre->setObjectName(QStringLiteral("t_nombre"));
    t_telefono->setObjectName(QStringLiteral("t_telefono"));
    t_direccion->setObjectName(QStringLiteral("t_direccion"));
    t_nombre->addAction(
        velto::make_icon("PERSON", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    t_telefono->addAction(
        velto::make_icon("PHONE", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    t_direccion->addAction(
        velto::make_icon("LOCATION_ON", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    t_telefono->setInputMethodHints(Qt::ImhDialableCharactersOnly);

    auto* content = new QWidget;
    content->setFixedWidth(400);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(name.field);
    column->addWidget(phone.field);
    column->addWidget(address.field);

    auto* dialog =
        new PageDialog(client ? QStringLiteral("Editar Cliente") : QStringLiteral("Nuevo Cliente"), content, palette);
    dialog->setObjectName(QStringLiteral("client_form"));
    // The handlers below can run after the dialog is gone, for example when a save ends late. This
    // pointer then reads as null, where a raw one would dangle.
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // Copied out of the customer, since the parameter is a reference that need not last until the
    // button is pressed.
    const std::string client_id = client ? client->id : std::string();
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, client_id, t_nombre, t_telefono, t_direccion](QWidget* button) {
            // Guards the line edits as well as the dialog: they are destroyed together, so the
            // fields may be read only after this check.
            if (alive.isNull()) {
                return;
            }
            // Field values are gathered here on the UI thread, because the worker may not touch
            // widgets. The worker gets its own copy of the form.
            const business::CustomerForm form {
                client_id, ss(t_nombre->text()), ss(t_telefono->text()), ss(t_direccion->text())
            };
            // An empty name is refused before any worker starts, and the dialog stays open so that
            // the name can be filled in.
            if (form.nombre.empty()) {
                velto::show_message(*page, source_text(qs(std::string(business::MSG_NAME_REQUIRED))), "red");
                return;
            }
            run_action(
                *page,
                root.data(),
                button,
                [database = database, clock = clock, form] {
                    return business::save_customer(database->SessionLocal, form, *clock);
                },
                [this, alive](const std::string& message) {
                    // The dialog closes only once the save has succeeded; then the table is loaded
                    // again, since the rows on screen were read before it.
                    velto::close_screen_dialog(*page, alive);
                    run_load_data();
                    velto::show_message(*page, source_text(qs(message)), "green");
                },
                { .where = "save customer",
                    .prefix = QStringLiteral("Error: "),
                    .console = "Error: ",
                    // A customer deleted meanwhile: the form has nothing left to save.
                    .handle =
                        [this, alive](const ActionFailure& failure) {
                            // Only a LookupError is dealt with here. Returning false passes any
                            // other failure on to the general reporting, while true says that it
                            // has been shown already.
                            if (!failure.is<LookupError>()) {
                                return false; // the form stays open with what was typed
                            }
                            velto::close_screen_dialog(*page, alive);
                            run_load_data();
                            velto::show_message(*page, source_text(qs(failure.text())), "red");
                            return true;
                        },
                    .unlogged = failure_is<LookupError> });
        },
        true);
    save->setObjectName(QStringLiteral("client_save"));
    velto::open_screen_dialog(*page, root.data(), dialog);
    t_nombre->setFocus();
}

// Asks for confirmation and deletes only from the confirm handler. The customer's id is copied
// into that handler, because the customer passed in may be gone by the time the user answers.
void ClientesState::delete_client(const CustomerRow& client)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar Cliente?");
    texts.message = QStringLiteral("¿Seguro que deseas eliminar a ") + qs(client.nombre) + QStringLiteral("?");
    texts.cancel_text = QStringLiteral("No");
    texts.confirm_text = QStringLiteral("Sí, Eliminar");
    texts.confirm_color = "red";
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [this, id = client.id](QWidget* button, const QPointer<PageDialog>& alive) {
            // The dialog is closed and the list reloaded only in the success handler, so a
            // customer who could not be deleted stays in the table.
            run_action(
                *page,
                root.data(),
                button,
                [database = database, id] { business::delete_customer(database->SessionLocal, id); },
                [this, alive] {
                    velto::close_screen_dialog(*page, alive);
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Cliente eliminado")), "red");
                },
                { .where = "delete customer", .console = "Error eliminando cliente: ", .color = palette.danger });
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Account ledger

QWidget* ClientesState::movement_row(const business::LedgerMovement& movement) const
{
    // The type alone decides the look. The amount is printed as it is stored, with no sign added
    // here to mark a charge.
    const bool debit = business::is_charge_type(movement.type);
    auto* row_widget = new QWidget;
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(velto::painted_icon(
        debit ? "ADD_CARD_ROUNDED" : "PAYMENTS_ROUNDED", debit ? palette.warning : palette.success, 16, 34));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A movement without a description is titled with its type code, so that no card is left
    // without a title.
    auto* title =
        velto::elided_label(source_text(qs(movement.description.empty() ? movement.type : movement.description)));
    title->setObjectName(QStringLiteral("movement_title"));
    texts->addWidget(velto::set_text_role(title, "ledger_title"));
    texts->addWidget(
        velto::set_text_role(new QLabel(qs(format_time(movement.occurred_at, "%d/%m/%Y · %H:%M"))), "ledger_when"));
    row->addLayout(texts, 1);
    auto* amount_text = new QLabel(qs(business::minor_money_text(movement.amount_minor, currency_symbol)));
    amount_text->setObjectName(QStringLiteral("movement_amount_text"));
    row->addWidget(velto::set_text_role(amount_text, "ledger_amount"));
    velto::CardOptions card;
    card.padding = 8;
    card.motion = motion;
    return velto::velto_card(row_widget, palette, card);
}

// Reads the balance and the movements in one worker call, for both opening an account and booking
// in it. It is a free function that takes the service and the id, so it cannot reach the screen's
// state from the worker.
LedgerView read_ledger(business::ClientLedgerService& ledger, const std::string& client_id)
{
    LedgerView view;
    view.summary = ledger.summary(client_id);
    view.movements = ledger.list_movements(client_id);
    return view;
}

// Builds the card at the top of the account and stores its balance label in parts. The label stays
// empty until show_ledger fills it, so no figure is shown before the ledger has been read.
QWidget* ClientesState::ledger_summary(LedgerDialog& parts) const
{
    auto* summary_row_widget = new QWidget;
    auto* summary_row = new QHBoxLayout(summary_row_widget);
    summary_row->setContentsMargins(0, 0, 0, 0);
    summary_row->addWidget(velto::velto_icon("ACCOUNT_BALANCE_WALLET_ROUNDED", palette.accent, palette));
    auto* figures = new QVBoxLayout;
    figures->setSpacing(0);
    figures->addWidget(styled_text(QStringLiteral("BALANCE PENDIENTE"), palette.text_muted, 10, false));
    parts.summary_value = new QLabel;
    parts.summary_value->setObjectName(QStringLiteral("summary_value"));
    figures->addWidget(parts.summary_value);
    summary_row->addLayout(figures, 1);
    summary_row->addWidget(velto::velto_badge(QStringLiteral("LIBRO MAYOR LOCAL"), palette, palette.accent));
    velto::CardOptions summary_card;
    summary_card.motion = motion;
    return velto::velto_card(summary_row_widget, palette, summary_card);
}

// Builds the row of controls for a new movement and stores in parts those that book_movement
// reads. The layout it returns has no parent yet; adding it to the dialog's column gives its
// widgets their owner.
QHBoxLayout* ClientesState::ledger_form(LedgerDialog& parts) const
{
    auto* form = new QHBoxLayout;
    // The first text of each pair is the code that book_movement sends to the ledger, and the
    // second is what the user sees. The labels can be reworded freely, but the codes cannot.
    parts.movement_type = make_dropdown({ { QStringLiteral("PAYMENT"), QStringLiteral("Pago recibido") },
        { QStringLiteral("CHARGE"), QStringLiteral("Cargo") },
        { QStringLiteral("ADJUSTMENT_CREDIT"), QStringLiteral("Ajuste a favor") },
        { QStringLiteral("ADJUSTMENT_DEBIT"), QStringLiteral("Ajuste de deuda") } });
    parts.movement_type->setObjectName(QStringLiteral("movement_type"));
    parts.movement_type->setFixedWidth(180);
    // Labelled like the amount and description fields beside it.
    auto* type_field = new QWidget;
    auto* type_column = new QVBoxLayout(type_field);
    type_column->setContentsMargins(0, 0, 0, 0);
    type_column->setSpacing(4);
    QLabel* type_label = velto::make_text(QStringLiteral("Movimiento"), type_field);
    type_label->setObjectName(QStringLiteral("field_label"));
    type_column->addWidget(type_label);
    type_column->addWidget(parts.movement_type);
    QWidget* amount_field = make_text_field({ QStringLiteral("Importe"), {}, {}, qs(currency_symbol), {} });
    amount_field->setFixedWidth(150);
    parts.amount = text_field_edit(amount_field);
    parts.amount->setObjectName(QStringLiteral("movement_amount"));
    QWidget* description_field = make_text_field({ QStringLiteral("Descripción"), {}, {}, {}, {} });
    parts.description = text_field_edit(description_field);
    parts.description->setObjectName(QStringLiteral("movement_description"));
    parts.add = make_icon_button(
        "ADD_CIRCLE_ROUNDED", velto::to_qcolor(velto::readable_text(palette.accent, palette)), {}, nullptr, 30);
    parts.add->setObjectName(QStringLiteral("movement_add"));
    form->addWidget(type_field, 0, Qt::AlignBottom);
    form->addWidget(amount_field);
    form->addWidget(description_field, 1);
    form->addWidget(parts.add, 0, Qt::AlignBottom);
    return form;
}

// Assembles the account dialog's body and returns pointers to its live controls, which the content
// widget owns. Its height is the window's less 220, held between 260 and 520: a window 700 high
// gives 480, one of 900 gives 520 and one of 400 gives 260.
LedgerDialog ClientesState::ledger_content() const
{
    LedgerDialog parts;
    parts.content = new QWidget;
    // Its movements' texts and the balance take their look from it.
    velto::hold_role_rules(parts.content,
        velto::text_role_rules({ { "ledger_title", palette.text, 11, 700 },
            { "ledger_when", palette.text_muted, 9, 400 },
            { "ledger_amount", palette.text, 13, 700 },
            { "ledger_balance_due", palette.warning, 28, 700 },
            { "ledger_balance_clear", palette.success, 28, 700 } }));
    // It keeps room for its title and action in a short window.
    parts.content->setFixedSize(680, std::clamp(page->window()->height() - 220, 260, 520));
    auto* column = new QVBoxLayout(parts.content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(ledger_summary(parts));
    column->addLayout(ledger_form(parts));
    column->addWidget(velto::divider_line(palette));
    parts.scroll = new QScrollArea;
    parts.scroll->setWidgetResizable(true);
    parts.scroll->setFrameShape(QFrame::NoFrame);
    parts.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    parts.scroll->viewport()->setAutoFillBackground(false);
    // A blank widget holds the place until the ledger arrives; show_ledger then replaces it.
    parts.scroll->setWidget(new QWidget);
    column->addWidget(parts.scroll, 1);
    return parts;
}

// Shows a freshly read account: sets the balance with its colour and builds a new movement list.
// It serves both the first reading and the one after a booking, so nothing from the earlier list
// is reused.
void ClientesState::show_ledger(
    const QPointer<QLabel>& value, const QPointer<QScrollArea>& scroll, const LedgerView& view)
{
    // The reading comes from a worker and may arrive after the dialog was closed. There is then
    // nothing to fill, and the result is dropped.
    if (value.isNull() || scroll.isNull()) {
        return;
    }
    value->setText(qs(business::minor_money_text(view.summary.balance_minor, currency_symbol)));
    (void)velto::change_text_role(
        value.data(), view.summary.balance_minor > 0 ? "ledger_balance_due" : "ledger_balance_clear");
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("movement_list"));
    list->setAutoFillBackground(false);
    auto* holder_column = new QVBoxLayout(list);
    holder_column->setContentsMargins(0, 0, 0, 0);
    auto* rows = new QWidget;
    auto* cards = new QVBoxLayout(rows);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(7);
    // The cards get a widget of their own above a stretch. Later pages are added inside it and so
    // stay above the stretch, which keeps a short list at the top instead of spreading it over the
    // height.
    holder_column->addWidget(rows);
    holder_column->addStretch(1);
    if (view.movements.empty()) {
        cards->addWidget(styled_text(QStringLiteral("Aún no hay movimientos"), palette.text_muted, 12, false));
    }
    // Years of movements are made a page at a time, the next ones as the list scrolls near them.
    auto movements = std::make_shared<const std::vector<business::LedgerMovement>>(view.movements);
    // Shared, because add_page may be copied when it is passed on, and each copy has to go on from
    // the same count. The movements are shared for a like reason: view is gone once this method
    // returns.
    auto made = std::make_shared<std::size_t>(0);
    // Adds the next page and tells whether more remain. With 45 movements the calls bring the
    // count to 20, 40 and 45 and return true, true and false; with none the first call adds
    // nothing and returns false.
    const auto add_page = [this, cards, movements, made] {
        const std::size_t to = std::min(movements->size(), *made + MOVEMENTS_PER_PAGE);
        for (; *made < to; ++*made) {
            cards->addWidget(movement_row((*movements)[*made]));
        }
        return *made < movements->size();
    };
    // QScrollArea deletes the widget it held before, so the old list and its cards go away here.
    scroll->setWidget(list);
    // The first page is always made at once. Filling on scroll is set up only if movements are
    // left, so a short account needs no further watching.
    if (add_page()) {
        velto::fill_while_in_view(rows, add_page);
    }
}

// Reads the form on the UI thread, then books the movement and reads the account again in one
// worker task, so the list that comes back already includes the new entry. The amount travels as a
// whole number of minor units, which avoids rounding.
void ClientesState::book_movement(const std::string& client_id, const LedgerDialog& parts)
{
    const std::int64_t minor = business::parse_amount_minor(ss(parts.amount->text()));
    const std::string type = ss(parts.movement_type->currentData().toString());
    business::MovementDetails details;
    details.description =
        parts.description->text().isEmpty() ? std::string("Movimiento manual") : ss(parts.description->text());
    // The user may close the dialog while the booking runs, so the result handler gets pointers
    // that turn null instead of the raw ones in parts.
    QPointer<QLineEdit> amount_alive(parts.amount);
    QPointer<QLineEdit> description_alive(parts.description);
    QPointer<QLabel> value_alive(parts.summary_value);
    QPointer<QScrollArea> list_alive(parts.scroll);
    run_action(
        *page,
        root.data(),
        parts.add,
        [ledger = ledger, client_id, type, minor, details] {
            (void)ledger->add_movement(client_id, type, minor, details);
            return read_ledger(*ledger, client_id);
        },
        [this, amount_alive, description_alive, value_alive, list_alive](const LedgerView& view) {
            // One check serves both fields, since they belong to the same form. They are cleared
            // only after a successful booking, so a failed one leaves what was typed.
            if (!amount_alive.isNull()) {
                amount_alive->clear();
                description_alive->clear();
            }
            show_ledger(value_alive, list_alive, view);
            // Runs even if the dialog is already closed, because the customer's balance in the
            // table has changed either way.
            run_load_data();
            velto::show_message(*page, source_text(QStringLiteral("Libro mayor actualizado")), palette.success);
        });
}

// Opens the account at once with an empty body and fills it when the worker has read the ledger.
// The reading starts before the dialog is opened, so show_ledger must cope with either one
// finishing first.
void ClientesState::open_ledger_dialog(const CustomerRow& client)
{
    const LedgerDialog parts = ledger_content();
    auto* dialog = new PageDialog(
        source_text(QStringLiteral("Cuenta · ")) + source_text(qs(client.nombre)), parts.content, palette);
    dialog->setObjectName(QStringLiteral("ledger_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // With the dialog as the connection's context, Qt drops the handler when the dialog is
    // destroyed. That is why the raw pointers in parts can be captured here.
    QObject::connect(parts.add, &QToolButton::clicked, dialog, guarded(*page, [this, client_id = client.id, parts] {
        book_movement(client_id, parts);
    }));
    // Opened before the directory's booking has come, the account books the customer's repairs itself
    // first, so that it never shows a balance the directory would not.
    run_task(
        [ledger = ledger, client_id = client.id, book_first = !balances_known] {
            // The flag was worked out on the UI thread when the task was made, so the worker does
            // not read balances_known while a load may be changing it.
            if (book_first) {
                (void)ledger->reconcile_client_repairs(client_id);
            }
            return read_ledger(*ledger, client_id);
        },
        [this, value = QPointer<QLabel>(parts.summary_value), scroll = QPointer<QScrollArea>(parts.scroll)](
            const LedgerView& view) { show_ledger(value, scroll, view); });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Building

QWidget* build(const std::shared_ptr<ClientesState>& state)
{
    // The lambdas further down capture this reference, not the shared pointer. They rely on the
    // connection to destroyed just below to keep the state alive.
    ClientesState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("clientes_view"), palette);
    s.root = root;
    // This lambda holds the shared pointer that keeps the state alive as long as the root widget.
    // When the root goes, both sequences are invalidated so that results still on their way are
    // not applied to a screen that no longer exists.
    QObject::connect(root, &QObject::destroyed, [state] {
        state->loads.invalidate();
        state->tasks.invalidate();
    });
    // These texts are prepared once because cell needs them for each row it draws. They must be
    // set before the first rows are shown.
    s.no_address = source_text(QStringLiteral("Sin dirección"));
    s.ledger_tip = source_text(QStringLiteral("Libro mayor / deuda"));
    s.edit_tip = source_text(QStringLiteral("Editar"));
    s.delete_tip = source_text(QStringLiteral("Eliminar"));

    s.model = new RecordTableModel({ source_text(QStringLiteral("Nombre")),
                                       source_text(QStringLiteral("Teléfono")),
                                       source_text(QStringLiteral("Dirección")),
                                       source_text(QStringLiteral("Balance")),
                                       source_text(QStringLiteral("Acciones")) },
        root);
    // The root, the model and the table have to exist before the load below starts, since it marks
    // the table busy and later fills the model. The search field is not needed yet: filter_data
    // runs only once its signal is connected, further down.
    s.data_table = make_record_table(s.model, palette, 56);
    s.data_table->setObjectName(QStringLiteral("record_table"));
    // The three is the number of icons that cell lists for each row, so a fourth action needs a
    // wider column here.
    fit_actions_column(s.data_table, COL_ACTIONS, 3);
    // The first load starts before the rest of the screen is made: its reads overlap the making.
    s.run_load_data();

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    velto::ScreenHeader wanted;
    wanted.icon = "GROUP_ROUNDED";
    wanted.color = palette.accent;
    wanted.title = QStringLiteral("Directorio de clientes");
    wanted.subtitle = QStringLiteral("Identidades únicas, teléfonos y libro mayor de deuda");
    wanted.wrap = true;
    QHBoxLayout* header = velto::screen_header(wanted, palette, nullptr);
    header->addWidget(velto::velto_badge(QStringLiteral("CUENTAS LOCALES"), palette, palette.success));
    QWidget* search = make_text_field({ {}, QStringLiteral("Buscar cliente..."), {}, {}, {} }, root);
    search->setMaximumWidth(300);
    search->setMinimumWidth(140);
    s.txt_search = text_field_edit(search);
    s.txt_search->setObjectName(QStringLiteral("txt_search"));
    s.txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    header->addWidget(search);
    s.btn_add = make_button(QStringLiteral("Nuevo Cliente"), ButtonKind::Elevated, "PERSON_ADD", {}, root);
    s.btn_add->setObjectName(QStringLiteral("btn_add"));
    s.btn_add->setMinimumHeight(50);
    velto::set_button_look(s.btn_add, { .fill = "cyan", .ink = "white", .radius = 10 });
    s.btn_add->setIcon(velto::make_icon("PERSON_ADD", velto::to_qcolor("white"), 18));
    header->addWidget(s.btn_add);
    column->addLayout(header);

    velto::CardOptions card;
    card.padding = 10;
    card.motion = s.motion;
    auto* table_panel = velto::velto_card(s.data_table, palette, card);
    table_panel->setObjectName(QStringLiteral("table_panel"));
    column->addWidget(table_panel, 1);

    Page& page = *s.page;
    // Connected last, when each control the handlers use has been made. The root is the context
    // object, so the connections end with the screen.
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.filter_data(); }));
    QObject::connect(s.btn_add, &QPushButton::clicked, root, guarded(page, [&s] { s.open_edit_dialog(std::nullopt); }));
    // The icons are not widgets of their own; the table's delegate reports a click as row, column
    // and position of the icon, which row_action turns into a dialog.
    QObject::connect(record_table_delegate(s.data_table),
        &RecordTableDelegate::action_triggered,
        root,
        guarded(page, [&s](int row, int column_index, int action) { s.row_action(row, column_index, action); }));
    return root;
}

} // namespace

QWidget* ClientesView(Page& page, const UserData& user_data)
{
    return ClientesView(page, user_data, SystemClock::instance());
}

// Fills the state from the page's context and then builds the widgets. The order matters: the
// ledger service needs the database, and build starts the first load, which uses both.
QWidget* ClientesView(Page& page, const UserData& user_data, const Clock& clock)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<ClientesState>();
    state->page = context.page;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency_symbol = context.currency;
    // Only the address is kept, so passing a clock that is destroyed before the screen would leave
    // later saves with a dangling pointer.
    state->clock = &clock;
    state->ledger = std::make_shared<business::ClientLedgerService>(state->database->SessionLocal, clock);
    return build(state);
}

} // namespace qor::ui
