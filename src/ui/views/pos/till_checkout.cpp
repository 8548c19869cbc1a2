/*
 * Takes a sale from the payment fields through a confirmation dialog to a recorded sale. "COBRAR"
 * opens the dialog, "Confirmar" copies the cart and the fields into a request, and a worker
 * records it, writes its QR and prints the ticket if a printer is chosen. The result comes back to
 * `apply_sale`, which empties the till and passes on the stock left, or to `refuse_sale`, which
 * keeps the cart and explains. `m_sale_running` spans that whole time and keeps a second sale from
 * starting.
 */
#include "ui/views/pos/till_checkout.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/pos/till_cart.hpp"
#include "ui/worker.hpp"

namespace qor::ui::till {

namespace {

// Enforced by the field itself. The field's caption spells out the same number, so the two have to
// be changed together.
constexpr int NOTE_MAX_LENGTH = 30;

} // namespace

// Keeps a reference to the cart, which must therefore outlive the checkout. The widgets are built
// here, and the accessors hand them out to be laid out elsewhere.
TillCheckout::TillCheckout(const TillBasics& basics, TillCart& cart, std::filesystem::path data_dir, Sold sold)
    : m_basics(basics)
    , m_cart(cart)
    , m_data_dir(std::move(data_dir))
    , m_sold(std::move(sold))
{
    const velto::VeltoPalette& palette = m_basics.palette;
    m_client = modern_input(palette, "txt_client_name", QStringLiteral("Cliente"), "PERSON");
    m_phone = modern_input(palette, "txt_client_phone", QStringLiteral("Tel."), "PHONE", 120);
    m_phone.edit->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    m_method_box = new QWidget;
    auto* column = new QVBoxLayout(m_method_box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(velto::styled_text(QStringLiteral("Método"), palette.text_muted, 11, false, m_method_box));
    // The options carry their stored value only: shown as stored in every language.
    m_payment_method = styled_dropdown(palette,
        velto::make_dropdown({ { QStringLiteral("Efectivo"), {} },
                                 { QStringLiteral("Tarjeta"), {} },
                                 { QStringLiteral("Transferencia"), {} } },
            m_method_box),
        velto::with_alpha("#FFFFFF", 0.02));
    m_payment_method->setObjectName(QStringLiteral("dd_payment_method"));
    column->addWidget(m_payment_method);
    m_paid = modern_input(palette, "txt_amount_paid", QStringLiteral("Paga con"), {}, 100, qs(m_basics.currency));
    m_paid.edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_change = velto::styled_text(QStringLiteral("Cambio: --"), palette.warning, 13, true);
    m_change->setObjectName(QStringLiteral("lbl_change"));
    m_note = modern_input(palette, "txt_sale_note", QStringLiteral("Nota (Max 30)"));
    m_note.edit->setMaxLength(NOTE_MAX_LENGTH);

    m_pay = velto::make_button(QStringLiteral("COBRAR"), velto::ButtonKind::Elevated, "CHECK_CIRCLE_ROUNDED");
    m_pay->setObjectName(QStringLiteral("btn_pay"));
    m_pay->setFixedWidth(160);
    m_pay->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 17));
    // Right-to-left layout puts the icon after the word instead of before it.
    m_pay->setLayoutDirection(Qt::RightToLeft);
    velto::set_button_look(m_pay,
        { .fill = palette.success,
            .ink = palette.hero_text,
            .disabled_fill = palette.divider,
            .radius = 14,
            .padding_vertical = 10,
            .padding_horizontal = 15,
            .weight = 700,
            .text_size = 13 });
}

// Only the amount paid triggers a new change calculation from here. When the cart's total changes,
// someone else has to call `calculate_change`, which is why it is public.
void TillCheckout::connect_events(QObject* receiver)
{
    Page& page = *m_basics.page;
    QObject::connect(m_paid.edit, &QLineEdit::textChanged, receiver, guarded(page, [this] { calculate_change(); }));
    QObject::connect(m_pay, &QPushButton::clicked, receiver, guarded(page, [this] { open_dialog(); }));
}

const Field& TillCheckout::client() const
{
    return m_client;
}

const Field& TillCheckout::phone() const
{
    return m_phone;
}

QWidget* TillCheckout::method_box() const
{
    return m_method_box;
}

const Field& TillCheckout::paid() const
{
    return m_paid;
}

QLabel* TillCheckout::change_label() const
{
    return m_change;
}

const Field& TillCheckout::note() const
{
    return m_note;
}

QPushButton* TillCheckout::pay_button() const
{
    return m_pay;
}

// Compares the cart's current total with the amount typed. With a total of 80, typing 100 shows 20
// to give back, and typing 50 shows 30 still missing.
void TillCheckout::calculate_change()
{
    const velto::VeltoPalette& palette = m_basics.palette;
    const business::Change change = business::compute_change(m_cart.total(), ss(m_paid.edit->text()));
    switch (change.kind) {
    case business::Change::Kind::Unreadable:
        // A half-typed amount ("1,000", letters) leaves the last readable answer in place.
        break;
    case business::Change::Kind::None:
        m_change->setText(source_text(QStringLiteral("Cambio: --")));
        velto::set_text_look(m_change, palette.text_muted, 13, 700);
        break;
    case business::Change::Kind::Missing:
        m_change->setText(source_text(QStringLiteral("Faltan: ")) + m_basics.money(change.amount));
        velto::set_text_look(m_change, palette.danger, 13, 700);
        break;
    case business::Change::Kind::Give:
        m_change->setText(source_text(QStringLiteral("Cambio: ")) + m_basics.money(change.amount));
        velto::set_text_look(m_change, palette.warning, 13, 700);
        break;
    }
}

/// What the confirmation shows: the total, the pricing, the payment, the change, the note and a loss.
QWidget* TillCheckout::dialog_content() const
{
    // The widgets are filled once with the values of this moment and are not updated while the
    // dialog is open.
    const velto::VeltoPalette& palette = m_basics.palette;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* total_line =
        data_text(source_text(QStringLiteral("Total: ")) + m_cart.total_text(), palette.success, 24, true, content);
    total_line->setObjectName(QStringLiteral("checkout_total"));
    column->addWidget(total_line);
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    // Reads, for example, "Modo: RETAIL | Desc: 10.0%". The discount is the cart's own text, not a
    // number formatted again, so it matches what the cart holds.
    auto* mode = data_text(source_text(QStringLiteral("Modo: ")) + qs(text::upper(m_cart.pricing_mode()))
            + QStringLiteral(" | Desc: ") + qs(m_cart.discount_text()) + QStringLiteral("%"),
        palette.text,
        12,
        false,
        content);
    mode->setObjectName(QStringLiteral("checkout_mode"));
    column->addWidget(mode);
    const QString method = m_payment_method->currentText();
    auto* payment =
        data_text(source_text(QStringLiteral("Pago: ")) + source_text(method), palette.text, 12, true, content);
    payment->setObjectName(QStringLiteral("checkout_payment"));
    column->addWidget(payment);
    // Copied from the label on the screen instead of being calculated again, so both show the same
    // words and amount.
    auto* change = data_text(m_change->text(), palette.warning, 14, false, content);
    change->setObjectName(QStringLiteral("checkout_change"));
    column->addWidget(change);
    const QString note = m_note.edit->text();
    auto* note_line = new QLabel(
        source_text(QStringLiteral("Nota: ")) + (note.isEmpty() ? source_text(QStringLiteral("Sin nota")) : note),
        content);
    velto::set_text_look(note_line, { .color = palette.text, .size = 12, .weight = 400, .italic = true });
    note_line->setObjectName(QStringLiteral("checkout_note"));
    column->addWidget(note_line);
    // The banner only informs: a sale at a loss can still be confirmed.
    if (m_cart.has_loss_warning()) {
        auto* banner = new QFrame(content);
        banner->setObjectName(QStringLiteral("checkout_loss"));
        velto::set_box_look(banner, { .fill = velto::with_alpha(palette.danger, 0.12), .radius = 10 });
        auto* row = velto::row_layout(6);
        row->setContentsMargins(10, 10, 10, 10);
        banner->setLayout(row);
        row->addWidget(velto::make_icon_label("WARNING_ROUNDED", velto::to_qcolor(palette.danger), 18, banner));
        row->addWidget(velto::styled_text(QStringLiteral("Venta con pérdidas"), palette.danger, 12, false, banner), 1);
        column->addWidget(banner);
    }
    return content;
}

// Opens the confirmation, unless a sale is being recorded or the cart is empty. Nothing is
// recorded until "Confirmar" is pressed.
void TillCheckout::open_dialog()
{
    if (m_sale_running) {
        return;
    }
    Page& page = *m_basics.page;
    const velto::VeltoPalette& palette = m_basics.palette;
    if (m_cart.cart().empty()) {
        velto::show_message(page, source_text(QString::fromStdString(std::string(business::MSG_EMPTY_CART))), "red");
        return;
    }
    auto* dialog = new PageDialog(QStringLiteral("Confirmar Venta"), dialog_content(), palette);
    dialog->setObjectName(QStringLiteral("checkout_dialog"));
    // The action may run when the dialog is already gone; the guarded pointer then reads null and
    // nothing is closed.
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [page = &page, alive] {
        if (!alive.isNull()) {
            velto::close_screen_dialog(*page, alive.data());
        }
    });
    // The action needs the button that `add_action` returns only after it has taken the action.
    // The shared holder solves this: the action captures it empty, and it is filled below. Were it
    // never filled, "Confirmar" would do nothing.
    auto confirm_holder = std::make_shared<QPointer<QPushButton>>();
    QWidget* confirm = dialog->add_action(
        QStringLiteral("Confirmar"),
        [this, confirm_holder] {
            if (!confirm_holder->isNull()) {
                run_process_sale(confirm_holder->data());
            }
        },
        true);
    if (auto* button = qobject_cast<QPushButton*>(confirm)) {
        button->setObjectName(QStringLiteral("checkout_confirm"));
        velto::add_fill(button, palette.success, palette.hero_text);
        button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 18));
        *confirm_holder = button;
    }
    // Remembered so that `apply_sale` can close the dialog when the worker is done.
    m_dialog = dialog;
    velto::open_screen_dialog(page, m_basics.root.data(), dialog);
}

// Everything the sale needs is read from the widgets and the cart here, on the UI thread, and
// copied into the worker. Later edits to the fields do not reach a sale already under way.
void TillCheckout::run_process_sale(QPushButton* confirm)
{
    // Two separate guards: the flag covers a sale in progress, and the busy button covers a dialog
    // whose sale was refused, when the flag is already down again.
    if (m_sale_running || action_busy(confirm)) {
        return;
    }

    business::SaleRequest request;
    request.lines = m_cart.cart().lines();
    request.pricing_mode = m_cart.pricing_mode();
    request.discount_percent = m_cart.discount_percent();
    // The stored value is recorded, whereas the dialog shows the option's text, which may differ
    // by language.
    request.payment_method = ss(m_payment_method->currentData().toString());
    request.client_name = ss(m_client.edit->text());
    request.client_phone = ss(m_phone.edit->text());
    request.user_id = m_basics.user->id;
    const std::string note = ss(m_note.edit->text());
    const std::string printer = m_basics.page->storage_text("selected_printer", "");
    // The flag takes the answer of `run_action`, so if the action does not start, the flag stays
    // down and the pay button stays enabled.
    m_sale_running = run_action(
        *m_basics.page,
        m_basics.root.data(),
        confirm,
        [database = m_basics.database, request, note, printer, data_dir = m_data_dir] {
            // If this throws, nothing after it runs: no QR is written, no ticket is printed, and
            // the failure goes to `refuse_sale`.
            const business::SaleRecord record = business::SaleService(database->SessionLocal).record_sale(request);
            // Committed: from here on the sale counts as done, whatever the image or the printer do.
            SaleOutcome outcome;
            outcome.stock_left = record.stock_left;
            (void)business::write_sale_qr(data_dir, record.sale.id);
            // Both an empty setting and the word "false" mean that no ticket is printed.
            // `ticket_error` then stays empty, and the sale ends with the plain success message.
            if (!printer.empty() && printer != "false") {
                outcome.ticket_error = business::print_sale_ticket(record, printer, request.payment_method, note);
            }
            return outcome;
        },
        [this](const SaleOutcome& outcome) { apply_sale(outcome); },
        FailureHook { .where = "record sale",
            .handle = [this, confirm = QPointer<QPushButton>(confirm)](
                          const ActionFailure& failure) { return refuse_sale(failure, confirm); } });
    m_pay->setEnabled(!m_sale_running);
}

// Returns true when it has dealt with the failure and told the user, and false to leave the
// reporting to the caller.
bool TillCheckout::refuse_sale(const ActionFailure& failure, const QPointer<QPushButton>& confirm)
{
    if (!failure.is<std::exception>()) {
        return false; // not a refusal of ours: reported as any other failure
    }
    const std::string sentence = failure.owner_sentence("record sale");
    // Lowered so that, after "Cancelar", "COBRAR" can open a new dialog for the same cart, which
    // has been left as it was.
    m_sale_running = false;
    m_pay->setEnabled(true);
    // The dialog stays open and busy: "Cancelar" is the way back to the cart.
    if (!confirm.isNull()) {
        // Marking the button busy makes `run_process_sale` turn away another press in this dialog,
        // so the refused sale cannot simply be sent again from it.
        set_action_busy(confirm.data(), true);
    }
    QString message = qs(sentence);
    const QString short_prefix = qs(std::string(business::MSG_STOCK_SHORT));
    // A short-stock message is a fixed beginning followed by details that vary. Only the beginning
    // goes through `source_text`; the rest, such as a product's name, is attached unchanged. Other
    // messages are looked up whole.
    if (message.startsWith(short_prefix)) {
        message = source_text(short_prefix) + message.mid(short_prefix.size());
    } else {
        message = source_text(message);
    }
    velto::show_message(*m_basics.page, source_text(QStringLiteral("Error venta: ")) + message, "red");
    return true;
}

// Runs on the UI thread once the sale is stored. The cart and the fields are emptied before
// `refresh`, so the totals are shown, and `totals_changed` is told, with the till ready for the
// next customer.
void TillCheckout::apply_sale(const SaleOutcome& outcome)
{
    Page& page = *m_basics.page;
    m_sale_running = false;
    m_pay->setEnabled(true);
    m_cart.clear();
    for (QLineEdit* field : { m_client.edit, m_phone.edit, m_note.edit, m_paid.edit }) {
        field->clear();
    }
    m_cart.refresh();
    // Passed on after the cart is empty, so whoever receives the stock left no longer finds the
    // sold lines in it.
    m_sold(outcome.stock_left);
    // The dialog may have been closed with "Cancelar" while the sale was being recorded; the sale
    // still counts and there is nothing left to close.
    if (!m_dialog.isNull()) {
        velto::close_screen_dialog(page, m_dialog.data());
    }
    // A ticket that failed to print does not undo the sale. The message says that it was recorded
    // and gives the reason, so that nobody charges it a second time.
    if (outcome.ticket_error) {
        velto::show_message(page,
            source_text(QStringLiteral("✅ Venta registrada; el ticket no se imprimió: ")) + qs(*outcome.ticket_error),
            m_basics.palette.warning);
        return;
    }
    velto::show_message(page, source_text(QStringLiteral("✅ Venta Exitosa")), "green");
}

} // namespace qor::ui::till
