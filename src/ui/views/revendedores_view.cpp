/*
 * Builds the reseller screen: three key figures, a search toolbar and a table whose rows offer
 * reminding, paying, editing and deleting. One state object, shared by the widgets' callbacks,
 * holds the last loaded list and the indexes of the rows that pass the search; the table computes
 * its cells from those two on demand. Database work goes through background tasks, and after a
 * successful write the list is loaded again instead of being patched in place. The state must be
 * filled before the widgets are built, and the widgets must exist before the first load starts,
 * because the load's result writes into them.
 */
#include "ui/views/revendedores_view.hpp"

#include <QCheckBox>
#include <QDate>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QVBoxLayout>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/business/resellers.hpp"
#include "core/persistence/database.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"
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
#include "ui/velto/labelled_field.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using persistence::RevendedorDB;
using velto::VeltoPalette;

namespace {

// These values are the column numbers handed to cell() and row_action(), so their order has to
// match the heading list given to the table model in build(). Moving one entry without the other
// would show data under the wrong heading.
enum Column
{
    COL_STATUS,
    COL_NAME,
    COL_PHONE,
    COL_DEBT,
    COL_CUTOFF,
    COL_ACTIONS,
};

// The values run from 0 to 3 in the same order as the icons that cell() lists for COL_ACTIONS.
// row_action() switches on them, so a new icon needs its entry at the same position here.
enum RowAction
{
    ACT_REMIND,
    ACT_PAY,
    ACT_EDIT,
    ACT_DELETE,
};

using velto::column_box;

// Hands back two widgets: the returned edit is what callers read and name, while `holder` receives
// the whole field with its label, which is what goes into a layout or gets hidden.
QLineEdit* labelled_edit(const QString& label, const std::string& value, QWidget*& holder, const QString& prefix = {})
{
    const velto::LabelledField made = velto::labelled_field(label, qs(value), prefix);
    holder = made.field;
    return made.edit;
}

/// A raised button filled with `fill` and written in the ink that reads on it in either theme.
QPushButton* filled_button(const QString& spanish, const std::string& fill, const VeltoPalette& palette)
{
    auto* button = velto::make_button(spanish, velto::ButtonKind::Filled);
    velto::FilledButton look;
    look.fill = fill;
    look.disabled_fill = palette.divider;
    velto::set_filled_look(button, look);
    return button;
}

// Everything the screen's callbacks need once RevendedoresView has returned. It is held by a
// shared pointer that build() ties to the root widget, so code reaching it through `this` or a
// plain reference depends on that tie.
struct RevendedoresState
{
    Page* page = nullptr;
    // Each background task copies this pointer into its own lambda, so the database object
    // outlives the task even if the screen is closed in the meantime.
    std::shared_ptr<persistence::Database> database;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;

    // The last applied load ("all_revendedores") and the rows the search leaves.
    std::shared_ptr<const std::vector<RevendedorDB>> all = std::make_shared<std::vector<RevendedorDB>>();
    // Tells "nothing loaded yet" from "loaded and empty"; only the second shows the placeholder
    // row.
    bool loaded = false;
    // Positions in `*all`, not copies of records. They mean something only for the list they were
    // computed from, so replacing `all` requires computing `shown` again before any cell is read.
    std::vector<std::size_t> shown;

    // Turns null by itself when the widget is destroyed, unlike the plain widget pointers below,
    // which may only be used while the root is alive.
    QPointer<QWidget> root;
    QLineEdit* txt_search = nullptr;
    QPushButton* btn_add = nullptr;
    QLabel* lbl_deuda = nullptr;
    QLabel* lbl_vips = nullptr;
    QLabel* lbl_total = nullptr;
    RecordTableModel* model = nullptr;
    QTableView* data_table = nullptr;
    LoadSequence loads;

    // Texts the rows repeat, translated once per screen.
    QString no_name;
    QString no_phone;
    QString no_resellers;
    QString day_prefix;
    QString remind_tip;
    QString pay_tip;
    QString edit_tip;
    QString delete_tip;

    void run_load_data();
    void filter_data();
    void render_table();
    [[nodiscard]] const RevendedorDB* record_at(int row) const;
    [[nodiscard]] QVariant cell(int row, int column, int role) const;
    [[nodiscard]] business::ResellerStatus calculate_status(const RevendedorDB& rev, std::string& color) const;
    void row_action(int row, int column, int action);

    // Offers three tones for a reminder. Choosing one composes the message from the name and
    // balance copied when the dialog was made, opens a chat link with it and closes the dialog;
    // nothing is written to the database here.
    void open_whatsapp_dialog(const RevendedorDB& rev);
    // Takes an amount as typed text and books it in a background task. The dialog closes when a
    // payment was booked or when the failure is a LookupError; in both cases the list is reloaded.
    void open_payment_dialog(const RevendedorDB& rev);
    // Serves both adding and editing: a null `rev` means a new reseller with starting values,
    // otherwise the fields are filled from the record. The pointer is read only during the call;
    // callbacks that run later keep their own copies.
    void open_edit_dialog(const RevendedorDB* rev);
    // Asks for confirmation first, and only the confirm button starts the write. The row
    // disappears through the reload that follows, not by editing the list in memory.
    void delete_revendedor(const RevendedorDB& rev);

    // Each write applies its own outcome while the screen lives; a later write never silences it.
    template <class Work, class Apply> void run_task(QWidget* trigger, Work work, Apply apply, FailureHook on_failure)
    {
        // Set here so that every write shares one label in its failure hook; a value given by the
        // caller for this field would be overwritten.
        on_failure.where = "reseller write";
        run_action(*page, root.data(), trigger, std::move(work), std::move(apply), std::move(on_failure));
    }
};

// ---------------------------------------------------------------------------------------------------------
// Loading, search and rows

void RevendedoresState::run_load_data()
{
    // The first lambda captures only the database pointer and touches neither widgets nor this
    // state; it returns a finished list. The second one does all the updating of members, labels
    // and table. Keep that split when adding to the load, since widgets may be used only from the
    // GUI thread.
    run_worker(
        *page,
        root.data(),
        loads,
        loads.begin(),
        [database = database] {
            return std::make_shared<const std::vector<RevendedorDB>>(business::load_resellers(database->SessionLocal));
        },
        [this](std::shared_ptr<const std::vector<RevendedorDB>> loaded_list) {
            // From here until `shown` is rebuilt below, the old indexes point into a list they
            // were not made for. If the new list is shorter they could lie past its end, so
            // nothing in between may read cells.
            all = std::move(loaded_list);
            loaded = true;
            // The figures come from the full list and not from the filtered rows, so typing in the
            // search box leaves the cards unchanged.
            const auto figures = business::reseller_figures(*all);
            lbl_deuda->setText(qs(business::reseller_money_whole(figures.receivable, currency)));
            lbl_vips->setText(QString::number(figures.vips));
            lbl_total->setText(QString::number(figures.total));
            // A reload shows the whole list; the search applies again at its next change.
            shown = business::filter_resellers(*all, {});
            render_table();
        });
}

void RevendedoresState::filter_data()
{
    // Filters the full list each time instead of narrowing the previous result, so deleting a
    // character from the search brings rows back.
    shown = business::filter_resellers(*all, ss(txt_search->text()));
    render_table();
}

void RevendedoresState::render_table()
{
    // Zero rows before the first load, one placeholder row when a finished load or a search leaves
    // nothing, otherwise one row per match. With three matches the table gets 3 rows; with none it
    // gets 0 or 1, depending on `loaded`.
    const int rows = shown.empty() ? (loaded ? 1 : 0) : static_cast<int>(shown.size());
    // The model receives a function, not data: each cell is worked out from `all` and `shown` when
    // it is asked for. Any change to either therefore has to be followed by this reset, or the row
    // count and the contents would disagree.
    model->reset_rows(rows, [this](int row, int column, int role) { return cell(row, column, role); });
}

// Maps a table row to its record through `shown`: if that holds {4, 7}, row 1 gives element 7 of
// `*all` and row 2 gives null. The placeholder row also gives null. The result points into the
// loaded list, so it must not be kept past the next load; copy the record if it is needed longer.
const RevendedorDB* RevendedoresState::record_at(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) {
        return nullptr;
    }
    return &(*all)[shown[static_cast<std::size_t>(row)]];
}

// Judges the record against today's day of the month, for instance 17 on the 17th, and sets
// `color` from the palette to match. Nothing is cached, so a status may change from one day to the
// next without a reload.
business::ResellerStatus RevendedoresState::calculate_status(const RevendedorDB& rev, std::string& color) const
{
    auto status = business::reseller_status(rev, QDate::currentDate().day());
    // There is no default branch, so a key added to the enum leaves `color` as the caller passed
    // it until it gets a case here.
    switch (status.key) {
    case business::ResellerStatusKey::Current:
        color = palette.success;
        break;
    case business::ResellerStatusKey::Pending:
        color = palette.warning;
        break;
    case business::ResellerStatusKey::Late:
        color = palette.danger;
        break;
    case business::ResellerStatusKey::Blocked:
        color = palette.text_muted;
        break;
    }
    return status;
}

// Answers one question of the table at a time: the text, colour, font, chip or icons of a cell,
// depending on `role`. An empty QVariant means there is nothing special for that role and is the
// normal answer for most combinations.
QVariant RevendedoresState::cell(int row, int column, int role) const
{
    const RevendedorDB* rev = record_at(row);
    if (rev == nullptr) {
        // The placeholder has no record behind it, so it is recognised by an empty `shown` and
        // drawn in the first column only; its other cells stay blank and carry no action icons.
        if (shown.empty() && row == 0 && column == COL_STATUS) { // the placeholder row
            if (role == Qt::DisplayRole) {
                return no_resellers;
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
        }
        return {};
    }
    auto bold = [] {
        QFont font;
        font.setBold(true);
        return font;
    };
    switch (column) {
    case COL_STATUS:
        // The label and the chip colour are separate requests, and each works out the status
        // again. Both go through calculate_status(), which keeps the wording and the colour in
        // step.
        if (role == Qt::DisplayRole || role == ChipColorRole) {
            std::string color;
            const auto status = calculate_status(*rev, color);
            return role == Qt::DisplayRole ? QVariant(source_text(status.label)) : QVariant(velto::to_qcolor(color));
        }
        break;
    case COL_NAME:
        if (role == Qt::DisplayRole) {
            // A missing name and an empty one are treated alike. The test also guards the
            // dereference: `*rev->nombre` is reached only when the optional holds text.
            return rev->nombre.value_or("").empty() ? no_name : qs(*rev->nombre);
        }
        if (role == Qt::FontRole) {
            return bold();
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text);
        }
        // The VIP star uses the same role as the action icons but has an empty tip and no action
        // behind it: row_action() ignores every column other than COL_ACTIONS.
        if (role == ActionsRole && rev->es_vip.value_or(false)) {
            return action_list({ { "STAR_ROUNDED", velto::to_qcolor(palette.warning), {} } });
        }
        break;
    case COL_PHONE:
        if (role == Qt::DisplayRole) {
            return rev->telefono.value_or("").empty() ? no_phone : qs(*rev->telefono);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case COL_DEBT: {
        const double balance = business::reseller_balance(rev->saldo_actual);
        if (role == Qt::DisplayRole) {
            return qs(business::reseller_money(balance, currency));
        }
        if (role == Qt::FontRole) {
            return bold();
        }
        if (role == Qt::ForegroundRole) {
            // Only a balance above zero is drawn as a debt; exactly zero or a negative balance
            // gets the success colour.
            return velto::to_qcolor(balance > 0.0 ? palette.danger : palette.success);
        }
        break;
    }
    case COL_CUTOFF:
        if (role == Qt::DisplayRole) {
            // A missing day and a stored 0 both become 0 here and are then shown as the default
            // cutoff day. A stored 15 is shown as 15 after the translated prefix.
            const std::int64_t day = rev->dia_corte.value_or(0);
            return day_prefix + QString::number(day == 0 ? business::DEFAULT_CUTOFF_DAY : day);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case COL_ACTIONS:
        if (role == ActionsRole) {
            // The position in this list is the action number: reminder 0, payment 1, edit 2,
            // delete 3, as in RowAction. build() also passes the count 4 to fit_actions_column(),
            // so adding an icon means changing all three places.
            return action_list({
                { "MESSAGE_ROUNDED", velto::to_qcolor(palette.success), remind_tip },
                { "PAYMENTS_ROUNDED", velto::to_qcolor(palette.info), pay_tip },
                { "EDIT_ROUNDED", velto::to_qcolor(palette.accent), edit_tip },
                { "DELETE_ROUNDED", velto::to_qcolor(palette.danger), delete_tip },
            });
        }
        break;
    default:
        break;
    }
    return {};
}

void RevendedoresState::row_action(int row, int column, int action)
{
    const RevendedorDB* found = record_at(row);
    // Drops triggers from the placeholder row, from rows that are no longer there and from columns
    // other than the actions one.
    if (found == nullptr || column != COL_ACTIONS) {
        return;
    }
    const RevendedorDB rev = *found; // the row as drawn; later loads do not change what this click acts on
    switch (action) {
    case ACT_REMIND:
        open_whatsapp_dialog(rev);
        break;
    case ACT_PAY:
        open_payment_dialog(rev);
        break;
    case ACT_EDIT:
        // This address is that of the local copy, which ends with this call. That is enough
        // because open_edit_dialog() copies what its callbacks need before it returns.
        open_edit_dialog(&rev);
        break;
    case ACT_DELETE:
        delete_revendedor(rev);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reminders

void RevendedoresState::open_whatsapp_dialog(const RevendedorDB& rev)
{
    std::string color;
    const auto status = calculate_status(rev, color);
    auto* status_line = velto::styled_text(
        source_text(QStringLiteral("Estado Actual: ")) + source_text(status.label), palette.text, 14, true);
    status_line->setObjectName(QStringLiteral("reminder_status"));
    auto* prompt = velto::styled_text(QStringLiteral("Selecciona el tono del mensaje:"), palette.text_muted, 12, false);
    auto* spacer = new QWidget;
    spacer->setFixedHeight(10);
    std::vector<QWidget*> children { status_line, prompt, spacer };
    // The tone buttons are made before their dialog: they reach it through this holder.
    const auto alive = std::make_shared<QPointer<PageDialog>>();
    struct Tone
    {
        business::ReminderTone tone;
        const char* caption;
        std::string fill;
        const char* name;
    };
    const Tone tones[] {
        { business::ReminderTone::Friendly, "🙂 Recordatorio amistoso", palette.success, "tone_friendly" },
        { business::ReminderTone::Serious, "😐 Aviso de atraso", palette.warning, "tone_serious" },
        { business::ReminderTone::Last, "⚠️ Último aviso", palette.danger, "tone_last" },
    };
    // Copied out of the record because the buttons are clicked after this function has returned,
    // when `rev` may no longer exist.
    const std::string nombre = rev.nombre.value_or("");
    const std::string telefono = rev.telefono.value_or("");
    const double balance = business::reseller_balance(rev.saldo_actual);
    for (const Tone& tone : tones) {
        auto* button = filled_button(QString::fromUtf8(tone.caption), tone.fill, palette);
        button->setObjectName(QString::fromLatin1(tone.name));
        button->setFixedWidth(300);
        QObject::connect(button,
            &QPushButton::clicked,
            button,
            guarded(*page, [this, alive, tone = tone.tone, nombre, telefono, balance] {
                const std::string message = business::reminder_message(tone, nombre, balance, currency);
                const std::string phone = business::reminder_phone(telefono);
                // The number is tested after reminder_phone() has processed it, not as stored. If
                // nothing is left, a warning appears, no link is opened and the dialog stays open.
                if (phone.empty()) {
                    velto::show_message(
                        *page, source_text(QStringLiteral("Este revendedor no tiene teléfono")), palette.warning);
                    return;
                }
                // The user sends from the browser; whether it opened is not tracked.
                (void)open_url(chat_link::build_chat_link(phone, message));
                velto::close_screen_dialog(*page, *alive);
            }));
        children.push_back(button);
    }
    auto* dialog = new PageDialog(
        source_text(QStringLiteral("Contactar a ")) + qs(rev.nombre.value_or("")), column_box(320, children), palette);
    dialog->setObjectName(QStringLiteral("reminder_dialog"));
    *alive = dialog;
    // By now the holder points at the dialog, so Cancel and the tone buttons close it through the
    // same pointer.
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, *alive); });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Payments

void RevendedoresState::open_payment_dialog(const RevendedorDB& rev)
{
    auto* debt = velto::styled_text(source_text(QStringLiteral("Deuda actual: "))
            + qs(business::reseller_money(business::reseller_balance(rev.saldo_actual), currency)),
        palette.danger,
        20,
        true);
    debt->setObjectName(QStringLiteral("payment_debt"));
    QWidget* holder = nullptr;
    QLineEdit* t_monto = labelled_edit(QStringLiteral("Monto a abonar"), {}, holder, qs(currency));
    t_monto->setObjectName(QStringLiteral("t_monto"));
    t_monto->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* dialog = new PageDialog(source_text(QStringLiteral("Abonar: ")) + qs(rev.nombre.value_or("")),
        column_box(340, { debt, holder }),
        palette);
    dialog->setObjectName(QStringLiteral("payment_dialog"));
    // Callbacks hold this guarded pointer rather than `dialog` itself, as the dialog may be
    // destroyed while a payment is still being booked.
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    QWidget* save = dialog->add_action(
        QStringLiteral("Registrar pago"),
        [this, alive, t_monto, id = rev.id](QWidget* button) {
            // Has to come before the use of `t_monto`, a plain pointer to a field inside the
            // dialog, which is valid only as long as the dialog is.
            if (alive.isNull()) {
                return;
            }
            // The text is read here, in the click handler, and goes into the task as a copy, so
            // the task never touches the widget. It is passed on as typed; book_reseller_payment()
            // turns it into an amount or returns no value.
            const std::string typed = ss(t_monto->text());
            run_task(
                button,
                [database = database, id, typed] {
                    return business::book_reseller_payment(database->SessionLocal, id, typed);
                },
                [this, alive](const std::optional<double>& booked) {
                    if (!booked) {
                        return; // nothing to book: no amount, zero or negative
                    }
                    velto::show_message(*page,
                        source_text(QStringLiteral("Pago de ")) + qs(currency) + qs(text::repr_double(*booked))
                            + source_text(QStringLiteral(" registrado")),
                        palette.success);
                    velto::close_screen_dialog(*page, alive);
                    run_load_data();
                },
                // A typing slip or a database failure: the dialog stays open with what was typed.
                { .handle =
                        [this, alive](const ActionFailure& failure) {
                            // Only a LookupError is dealt with here: its text is shown, the dialog
                            // closes and the list reloads, since the rows on screen may be out of
                            // date. For any other failure the hook returns false and does none of
                            // this.
                            if (!failure.is<LookupError>()) {
                                return false;
                            }
                            velto::show_message(*page, source_text(qs(failure.text())), palette.danger);
                            velto::close_screen_dialog(*page, alive);
                            run_load_data();
                            return true;
                        },
                    .console_stream = &std::cerr,
                    .show = false,
                    .unlogged = failure_is<LookupError> });
        },
        true);
    save->setObjectName(QStringLiteral("payment_save"));
    velto::add_fill(save, palette.success);
    velto::open_screen_dialog(*page, root.data(), dialog);
    // Focus is set after the dialog has been opened, so the amount can be typed straight away.
    t_monto->setFocus();
}

// ---------------------------------------------------------------------------------------------------------
// Adding and editing

void RevendedoresState::open_edit_dialog(const RevendedorDB* rev)
{
    QWidget* nombre_holder = nullptr;
    QWidget* tel_holder = nullptr;
    QWidget* corte_holder = nullptr;
    QWidget* limite_holder = nullptr;
    QWidget* deuda_holder = nullptr;
    // Two different fallbacks: an existing reseller without a cutoff day gets the shared default,
    // while a new one starts with the literal 15.
    const std::int64_t corte = rev != nullptr ? rev->dia_corte.value_or(business::DEFAULT_CUTOFF_DAY) : 15;
    QLineEdit* t_nombre =
        labelled_edit(QStringLiteral("Nombre"), rev != nullptr ? rev->nombre.value_or("") : "", nombre_holder);
    QLineEdit* t_tel =
        labelled_edit(QStringLiteral("Teléfono"), rev != nullptr ? rev->telefono.value_or("") : "", tel_holder);
    QLineEdit* t_corte = labelled_edit(QStringLiteral("Día de Corte (1-30)"), std::to_string(corte), corte_holder);
    QLineEdit* t_limite =
        labelled_edit(source_text(QStringLiteral("Límite de crédito (")) + qs(currency) + QStringLiteral(")"),
            rev != nullptr ? text::repr_double(rev->limite_credito.value_or(0.0)) : "5000",
            limite_holder);
    QLineEdit* t_deuda = labelled_edit(
        source_text(QStringLiteral("Deuda inicial (")) + qs(currency) + QStringLiteral(")"), "0", deuda_holder);
    // The starting debt can be entered only for a new reseller. The field is created in both cases
    // because the save callback reads it either way; when it is hidden, the form carries its
    // initial "0".
    deuda_holder->setVisible(rev == nullptr);
    QCheckBox* cb_vip = velto::make_check_box(QStringLiteral("Marcar como VIP ⭐"));
    cb_vip->setChecked(rev != nullptr && rev->es_vip.value_or(false));
    t_nombre->setObjectName(QStringLiteral("t_nombre"));
    t_tel->setObjectName(QStringLiteral("t_tel"));
    t_corte->setObjectName(QStringLiteral("t_corte"));
    t_limite->setObjectName(QStringLiteral("t_limite"));
    t_deuda->setObjectName(QStringLiteral("t_deuda"));
    cb_vip->setObjectName(QStringLiteral("cb_vip"));
    for (QLineEdit* number : { t_corte, t_limite, t_deuda }) {
        number->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    }

    auto* numbers = new QWidget;
    // `id` is stored by value, and this matters when editing: `rev` points at a record that
    // row_action() owns only for the duration of its call.
    auto* numbers_row = new QHBoxLayout(numbers);
    numbers_row->setContentsMargins(0, 0, 0, 0);
    numbers_row->setSpacing(20);
    numbers_row->addWidget(corte_holder, 1);
    numbers_row->addWidget(limite_holder, 1);
    auto* content = column_box(480, { nombre_holder, tel_holder, numbers, deuda_holder, cb_vip });
    auto* dialog = new PageDialog(
        rev != nullptr ? QStringLiteral("Editar Revendedor") : QStringLiteral("Nuevo Revendedor"), content, palette);
    dialog->setObjectName(QStringLiteral("reseller_dialog"));
    QPointer<PageDialog> alive(dialog);
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, t_nombre, t_tel, t_corte, t_limite, t_deuda, cb_vip, id = rev != nullptr ? rev->id : ""](
            QWidget* button) {
            // The order of the two tests counts: the name field belongs to the dialog and may be
            // read only once the dialog is known to exist. With an empty name the click ends here,
            // with nothing written and the dialog still open.
            if (alive.isNull() || t_nombre->text().isEmpty()) {
                return;
            }
            // The values are matched by position, so their order must follow the fields of
            // ResellerForm; most are strings, and the compiler would not notice two of them
            // swapped. Numbers travel as typed text and are not checked here.
            const business::ResellerForm form { ss(t_nombre->text()),
                ss(t_tel->text()),
                ss(t_corte->text()),
                ss(t_limite->text()),
                ss(t_deuda->text()),
                cb_vip->isChecked() };
            run_task(
                button,
                [database = database, form, id] { return business::save_reseller(database->SessionLocal, form, id); },
                [this, alive](bool saved) {
                    // A false result is not a failure but means nothing was saved: the dialog
                    // stays open, and there is no reload and no message.
                    if (!saved) {
                        return;
                    }
                    velto::close_screen_dialog(*page, alive);
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Revendedor guardado")), "green");
                },
                { .prefix = QStringLiteral("Error: "),
                    .console_stream = &std::cerr,
                    .unlogged = failure_is<LookupError> });
        },
        true);
    save->setObjectName(QStringLiteral("reseller_save"));
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Deletion

void RevendedoresState::delete_revendedor(const RevendedorDB& rev)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar?");
    texts.message = QStringLiteral("Se borrará este revendedor.");
    texts.confirm_text = QStringLiteral("Sí, borrar");
    texts.width = 320;
    // The confirmation passes its own button and a guarded pointer to itself into the callback, so
    // no separate holder is needed as in the reminder dialog. Only the id is captured, because
    // `rev` does not outlive row_action().
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [this, id = rev.id](QWidget* button, const QPointer<PageDialog>& alive) {
            run_task(
                button,
                [database = database, id] { business::soft_delete_reseller(database->SessionLocal, id); },
                [this, alive] {
                    velto::close_screen_dialog(*page, alive);
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Revendedor eliminado")), "red");
                },
                // The dialog stays open: the owner may try again once the cause is gone.
                { .prefix = QStringLiteral("Error: "), .unlogged = failure_is<LookupError> });
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Building

/// The screen's three key figures, their labels kept in `s`.
QWidget* key_figures(RevendedoresState& s)
{
    const VeltoPalette& palette = s.palette;
    auto value_text = [&palette](const QString& text) {
        auto* label = new QLabel(text);
        velto::set_text_look(label, palette.text, 20, 700);
        return label;
    };
    // The cards show zero until the first load arrives. The labels are kept in the state because
    // run_load_data() rewrites their text in place instead of rebuilding the cards.
    s.lbl_deuda = value_text(qs(s.currency) + QStringLiteral("0"));
    s.lbl_vips = value_text(QStringLiteral("0"));
    s.lbl_total = value_text(QStringLiteral("0"));
    s.lbl_deuda->setObjectName(QStringLiteral("lbl_deuda"));
    s.lbl_vips->setObjectName(QStringLiteral("lbl_vips"));
    s.lbl_total->setObjectName(QStringLiteral("lbl_total"));
    auto* figures = new velto::ResponsiveRow(12);
    // The spans add up to 12 in both layouts: at "sm" the first two cards take 6 + 6 and the third
    // takes 12, at "md" all three take 4 + 4 + 4. A fourth card would need new spans.
    const velto::ColumnSpans half { { "sm", 6 }, { "md", 4 } };
    const velto::ColumnSpans whole { { "sm", 12 }, { "md", 4 } };
    figures->add(velto::velto_metric_card(QStringLiteral("Por cobrar"),
                     s.lbl_deuda,
                     "ACCOUNT_BALANCE_WALLET_ROUNDED",
                     palette.danger,
                     palette,
                     s.motion),
        half);
    figures->add(velto::velto_metric_card(QStringLiteral("Revendedores VIP"),
                     s.lbl_vips,
                     "WORKSPACE_PREMIUM_ROUNDED",
                     palette.warning,
                     palette,
                     s.motion),
        half);
    figures->add(velto::velto_metric_card(
                     QStringLiteral("Cartera total"), s.lbl_total, "GROUPS_ROUNDED", palette.info, palette, s.motion),
        whole);
    return figures;
}

QWidget* build(const std::shared_ptr<RevendedoresState>& state)
{
    RevendedoresState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("revendedores_view"), palette);
    s.root = root;
    // Besides invalidating the load sequence, this connection is what keeps the state alive: its
    // lambda owns a shared pointer for as long as the root exists. The handlers wired below
    // capture only a plain reference, which would dangle once RevendedoresView returns if this
    // capture were removed.
    QObject::connect(root, &QObject::destroyed, [state] { state->loads.invalidate(); });

    // Translated before the first load, because cell() reads these strings directly each time a
    // cell is drawn.
    s.no_name = source_text(QStringLiteral("Sin nombre"));
    s.no_phone = source_text(QStringLiteral("Sin teléfono"));
    s.no_resellers = source_text(QStringLiteral("No hay revendedores registrados"));
    s.day_prefix = source_text(QStringLiteral("Día "));
    s.remind_tip = source_text(QStringLiteral("Enviar WhatsApp"));
    s.pay_tip = source_text(QStringLiteral("Registrar pago"));
    s.edit_tip = source_text(QStringLiteral("Editar"));
    s.delete_tip = source_text(QStringLiteral("Borrar"));

    // A short window scrolls the screen up and down rather than squeezing the table to a row or two.
    QVBoxLayout* column = velto::scrolling_body(
        root, QStringLiteral("revendedores_body"), QMargins(0, 0, 0, 0), QMargins(20, 20, 20, 20));

    // Header.
    velto::ScreenHeader wanted;
    wanted.icon = "HANDSHAKE_ROUNDED";
    wanted.color = palette.info;
    wanted.title = QStringLiteral("Red de revendedores");
    wanted.subtitle = QStringLiteral("Créditos, pagos y seguimiento comercial");
    QHBoxLayout* header = velto::screen_header(wanted, palette, nullptr);
    header->addWidget(velto::velto_badge(QStringLiteral("CARTERA LOCAL"), palette, palette.info, "LOCK_ROUNDED"));
    column->addLayout(header);

    column->addWidget(key_figures(s));

    // Toolbar.
    auto* toolbar = new QWidget;
    auto* toolbar_row = new QHBoxLayout(toolbar);
    toolbar_row->setContentsMargins(0, 0, 0, 0);
    QWidget* search = velto::make_text_field({ {}, QStringLiteral("Buscar revendedor..."), {}, {}, {} }, toolbar);
    search->setMaximumWidth(300);
    search->setMinimumWidth(150);
    s.txt_search = velto::text_field_edit(search);
    s.txt_search->setObjectName(QStringLiteral("txt_search"));
    s.txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    toolbar_row->addWidget(search, 1);
    toolbar_row->addStretch(0);
    s.btn_add = filled_button(QStringLiteral("Nuevo Revendedor"), palette.accent, palette);
    s.btn_add->setIcon(velto::make_icon("PERSON_ADD", velto::to_qcolor(velto::ink_on(palette.accent)), 18));
    s.btn_add->setObjectName(QStringLiteral("btn_add"));
    s.btn_add->setFixedHeight(45);
    toolbar_row->addWidget(s.btn_add);
    velto::CardOptions toolbar_card;
    toolbar_card.padding = 10;
    toolbar_card.motion = s.motion;
    toolbar_card.bgcolor = palette.surface_high;
    column->addWidget(velto::velto_card(toolbar, palette, toolbar_card));

    // Table.
    s.model = new RecordTableModel({ source_text(QStringLiteral("Estado")),
        source_text(QStringLiteral("Nombre / VIP")),
        source_text(QStringLiteral("Teléfono")),
        source_text(QStringLiteral("Deuda total")),
        source_text(QStringLiteral("Día Corte")),
        source_text(QStringLiteral("Acciones")) });
    s.data_table = make_record_table(s.model, palette, 56);
    s.data_table->setObjectName(QStringLiteral("record_table"));
    fit_actions_column(s.data_table, COL_ACTIONS, 4);
    auto* table_content = new QWidget;
    auto* table_column = new QVBoxLayout(table_content);
    table_column->setContentsMargins(0, 0, 0, 0);
    table_column->addWidget(s.data_table);
    velto::CardOptions table_card;
    table_card.padding = 10;
    table_card.motion = s.motion;
    table_card.bgcolor = palette.surface_soft;
    auto* table_panel = velto::velto_card(table_content, palette, table_card);
    table_panel->setObjectName(QStringLiteral("table_panel"));
    table_panel->setMinimumHeight(300);
    column->addWidget(table_panel, 1);

    // Wiring.
    Page& page = *s.page;
    // Passing `root` as the context object ends these connections when the root is destroyed, so
    // the captured reference to the state is not used after that.
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.filter_data(); }));
    QObject::connect(s.btn_add, &QPushButton::clicked, root, guarded(page, [&s] { s.open_edit_dialog(nullptr); }));
    QObject::connect(record_table_delegate(s.data_table),
        &RecordTableDelegate::action_triggered,
        root,
        guarded(page, [&s](int row, int column_index, int action) { s.row_action(row, column_index, action); }));

    // Comes last because the load needs `root` to be set and its result writes to the three labels
    // and the table model created above.
    s.run_load_data();
    return root;
}

} // namespace

QWidget* RevendedoresView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data);
    // The context is copied into the state before build() runs, since build() reads the palette,
    // motion and currency while creating the widgets. The local pointer ends with this function;
    // the one captured in build() carries the state on.
    auto state = std::make_shared<RevendedoresState>();
    state->page = context.page;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = context.currency;
    return build(state);
}

} // namespace qor::ui
