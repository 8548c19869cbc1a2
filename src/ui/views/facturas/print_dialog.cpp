#include "ui/views/facturas/facturas_state.hpp"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/documents/document_list.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "core/hardware/label_profiles.hpp"
#include "core/hardware/logo.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui::facturas {

using velto::ButtonKind;
using velto::make_button;
using velto::make_text;

namespace {

/// Closes the print options when the dimmed window around it is clicked (that dialog is not modal).
class OutsideClickCloser final : public QObject
{
public:
    OutsideClickCloser(QWidget* scrim, std::function<void()> close, QObject* parent)
        : QObject(parent)
        , m_scrim(scrim)
        , m_close(std::move(close))
    {
        if (m_scrim) {
            m_scrim->installEventFilter(this);
        }
    }
    ~OutsideClickCloser() override
    {
        if (m_scrim) {
            m_scrim->removeEventFilter(this);
        }
    }
    OutsideClickCloser(const OutsideClickCloser&) = delete;
    OutsideClickCloser& operator=(const OutsideClickCloser&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_scrim && event->type() == QEvent::MouseButtonPress) {
            // Deferred: closing deletes this filter's parent.
            QMetaObject::invokeMethod(
                this, [close = m_close] { close(); }, Qt::QueuedConnection);
            return true;
        }
        return false;
    }

private:
    QPointer<QWidget> m_scrim;
    std::function<void()> m_close;
};

} // namespace

void FacturasState::open_print_options(const ItemRef& item)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(make_text(QStringLiteral("Selecciona formato:"), content));
    PageDialog* dialog = new PageDialog(QStringLiteral("Imprimir: "), content, palette);
    dialog->setObjectName(QStringLiteral("print_dialog"));
    // The customer's name is data: it follows the translated words as it is.
    if (auto* heading = dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))) {
        heading->setText(heading->text() + qs(item->client));
    }
    QPointer<PageDialog> handle(dialog);
    std::weak_ptr<FacturasState> weak = weak_from_this();
    struct Choice
    {
        const char* text;
        const char* icon;
        std::string color;
        const char* mode;
    };
    for (const Choice& choice : { Choice { "Ticket térmico", "RECEIPT_ROUNDED", palette.accent, "ticket" },
             Choice { "Hoja A4 / PDF", "PICTURE_AS_PDF_ROUNDED", palette.warning, "a4" },
             Choice { "Etiqueta adhesiva", "LABEL_ROUNDED", palette.info, "label" } }) {
        auto* button = make_button(QString::fromUtf8(choice.text), ButtonKind::Filled, choice.icon, {}, content);
        button->setObjectName(QStringLiteral("print_%1_button").arg(QLatin1String(choice.mode)));
        button->setFixedWidth(250);
        velto::style_filled_button(button, choice.color, palette, velto::FilledSize::Choice);
        QObject::connect(button,
            &QPushButton::clicked,
            content,
            guarded(*page, [weak, item, handle, mode = std::string(choice.mode)] {
                if (const auto self = weak.lock()) {
                    self->print_action(item, mode, handle);
                }
            }));
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    auto* scrim = page->window()->findChild<QWidget*>(QStringLiteral("page_scrim"));
    new OutsideClickCloser(
        scrim,
        [weak, handle] {
            if (const auto self = weak.lock()) {
                velto::close_screen_dialog(*self->page, handle);
            }
        },
        dialog);
    velto::open_screen_dialog(*page, root.data(), dialog);
}

void FacturasState::print_action(const ItemRef& item, const std::string& mode, const QPointer<PageDialog>& dialog)
{
    velto::close_screen_dialog(*page, dialog);
    const json::Object snapshot = prefs->snapshot();
    const hardware::StoreInfo store_info = documents::print_store_info(snapshot, user_data, currency, look->logo_path);
    const auto printer_value = snapshot.find("printer_name");
    const std::string printer_name =
        printer_value == snapshot.end() ? std::string() : json::loose_text(printer_value->second);
    const FailureHook failed { .where = "print document",
        .prefix = QStringLiteral("No se pudo completar la impresión: "),
        .color = palette.danger };
    (void)try_told(*page, failed, [&] {
        const bool repair = item->type == documents::TYPE_REPAIR;
        if (mode == "ticket") {
            const hardware::PrinterManager manager { hardware::PreferenceSource(snapshot) };
            if (repair) {
                (void)manager.print_reception_ticket(std::get<persistence::EquipoDB>(item->obj), store_info);
            } else {
                const auto* venta = std::get_if<persistence::VentaDB>(&item->obj);
                const json::Value total =
                    venta != nullptr && venta->totalVenta ? json::Value(*venta->totalVenta) : json::Value(0.0);
                (void)manager.print_pos_ticket(item->id_str,
                    hardware::SaleMoment(item->date),
                    item->print_items.value_or(std::vector<documents::PrintItem> {}),
                    total,
                    store_info);
            }
            show_msg("🖨️ Ticket enviado", palette.success);
        } else if (mode == "label") {
            if (!repair) {
                show_msg("Las etiquetas de equipo solo están disponibles para reparaciones", palette.warning);
                return;
            }
            const hardware::PrinterManager manager { hardware::PreferenceSource(snapshot) };
            (void)manager.print_equipment_label(std::get<persistence::EquipoDB>(item->obj), store_info, printer_name);
            show_msg("🏷️ Etiqueta autoajustada enviada", palette.success);
        } else if (mode == "a4") {
            generate_and_open_a4(*page, palette, *look, *item, store_info);
        }
    });
}

} // namespace qor::ui::facturas
