#include "ui/views/facturas_view.hpp"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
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
#include "ui/busy_ring.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using documents::DocumentList;
using documents::DocumentRecord;
using velto::VeltoPalette;
using ItemRef = std::shared_ptr<const DocumentRecord>;

/// Where the printers page of the system opens: the print service's own administration page.
constexpr const char* PRINTER_SETTINGS_URL = "http://localhost:631/printers/";

logging::Logger& facturas_logger()
{
    return logging::get_logger("ui.facturas_view");
}

QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QLabel* styled_text(const QString& spanish, std::string_view color, int size, int weight, QWidget* parent = nullptr)
{
    auto* label = make_text(spanish, parent);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(css(color))
                             .arg(size)
                             .arg(weight));
    return label;
}

/// A drop-down keeps a stored value that is none of its options: shown as its placeholder, read back
/// until the user picks an option.
void set_dropdown_value(QComboBox* combo, const QString& value)
{
    const int index = combo->findData(value);
    combo->setProperty("qor_value", value);
    combo->setCurrentIndex(index);
    if (index < 0) {
        combo->setPlaceholderText(value);
    }
}

QString dropdown_value(const QComboBox* combo)
{
    if (combo->currentIndex() >= 0) {
        return combo->currentData().toString();
    }
    return combo->property("qor_value").toString();
}

bool file_exists(const std::optional<std::string>& path)
{
    std::error_code error;
    return path && !path->empty() && std::filesystem::is_regular_file(std::filesystem::path(*path), error);
}

void remove_quietly(const std::optional<std::string>& path)
{
    if (file_exists(path)) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(*path), ignored);
    }
}

// -------------------------------------------------------------------------------------------------------
// The document table

constexpr int COLUMN_COUNT = 6;
constexpr int ACTIONS_COLUMN = 5;
constexpr int ACTION_SLOT = 44;

/// Rows of the document table: one per document, or the single "nothing to show" row.
class DocumentTableModel final : public QAbstractTableModel
{
public:
    DocumentTableModel(VeltoPalette palette, QObject* parent)
        : QAbstractTableModel(parent)
        , m_palette(std::move(palette))
    {
        m_headers = { source_text(QStringLiteral("Tipo")),
            source_text(QStringLiteral("Fecha")),
            source_text(QStringLiteral("ID / Orden")),
            source_text(QStringLiteral("Cliente")),
            source_text(QStringLiteral("Detalle / Total")),
            source_text(QStringLiteral("Acciones")) };
        m_empty_text = source_text(QStringLiteral("No hay documentos para mostrar"));
        m_sale_icon = velto::make_icon("SHOPPING_CART_ROUNDED", velto::to_qcolor(m_palette.success), 14);
        m_repair_icon = velto::make_icon("BUILD_ROUNDED", velto::to_qcolor(m_palette.warning), 14);
    }

    void set_items(DocumentList items)
    {
        beginResetModel();
        m_items = std::move(items);
        m_loaded = true;
        endResetModel();
    }

    /// The document of a row, nullptr for the empty row.
    [[nodiscard]] ItemRef item(int row) const
    {
        return row >= 0 && row < static_cast<int>(m_items.size()) ? m_items[static_cast<std::size_t>(row)] : nullptr;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        if (parent.isValid() || !m_loaded) {
            return 0;
        }
        return m_items.empty() ? 1 : static_cast<int>(m_items.size());
    }

    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : COLUMN_COUNT;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) {
            return {};
        }
        if (role == Qt::DisplayRole) {
            return m_headers[static_cast<std::size_t>(section)];
        }
        if (role == Qt::FontRole) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const ItemRef record = item(index.row());
        if (!record) {
            if (role == Qt::DisplayRole && index.column() == 0) {
                return m_empty_text;
            }
            if (role == Qt::ForegroundRole && index.column() == 0) {
                return velto::to_qcolor(m_palette.text_muted);
            }
            return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
        }
        const bool sale = record->type == documents::TYPE_SALE;
        switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
            case 0:
                return qs(record->type);
            case 1:
                return qs(format_time(record->date, "%d/%m/%Y"));
            case 2:
                return qs(record->id_str).left(8);
            case 3:
                return qs(record->client);
            case 4:
                return qs(record->detail);
            default:
                return QString();
            }
        case Qt::DecorationRole:
            return index.column() == 0 ? QVariant(sale ? m_sale_icon : m_repair_icon) : QVariant();
        case Qt::ForegroundRole:
            switch (index.column()) {
            case 0:
                return velto::to_qcolor(sale ? m_palette.success : m_palette.warning);
            case 2:
                return velto::to_qcolor(m_palette.accent);
            case 3:
                return velto::to_qcolor(m_palette.text);
            case 4:
                return velto::to_qcolor(m_palette.text_muted);
            default:
                return {};
            }
        case Qt::FontRole: {
            QFont font;
            if (index.column() == 0) {
                font.setBold(true);
                font.setPixelSize(10);
            } else if (index.column() == 1 || index.column() == 4) {
                font.setPixelSize(12);
            } else if (index.column() == 2) {
                font.setFamily(QStringLiteral("monospace"));
                font.setStyleHint(QFont::Monospace);
            } else if (index.column() == 3) {
                font.setBold(true);
            }
            return font;
        }
        default:
            return {};
        }
    }

    ~DocumentTableModel() override
    {
        dispose_on_worker(std::move(m_items));
    }
    DocumentTableModel(const DocumentTableModel&) = delete;
    DocumentTableModel& operator=(const DocumentTableModel&) = delete;

private:
    VeltoPalette m_palette;
    DocumentList m_items;
    bool m_loaded = false;
    std::vector<QString> m_headers;
    QString m_empty_text;
    QIcon m_sale_icon;
    QIcon m_repair_icon;
};

/// The actions cell: a print icon on the left half, a delete icon on the right half. Drawn, not made of
/// widgets, so that years of documents do not cost a widget per row.
class ActionsDelegate final : public QStyledItemDelegate
{
public:
    ActionsDelegate(const VeltoPalette& palette,
        std::function<void(int row)> on_print,
        std::function<void(int row)> on_delete,
        std::function<QString(int row)> delete_tooltip,
        QObject* parent)
        : QStyledItemDelegate(parent)
        , m_print(velto::make_icon("PRINT_ROUNDED", velto::to_qcolor(palette.accent), 20))
        , m_delete(velto::make_icon("DELETE_ROUNDED", velto::to_qcolor(palette.danger), 20))
        , m_on_print(std::move(on_print))
        , m_on_delete(std::move(on_delete))
        , m_delete_tooltip(std::move(delete_tooltip))
        , m_print_tooltip(source_text(QStringLiteral("Imprimir")))
    {
    }

    static bool has_actions(const QModelIndex& index)
    {
        return index.column() == ACTIONS_COLUMN && !index.data(Qt::DisplayRole).isNull()
            && !index.siblingAtColumn(0).data(Qt::DecorationRole).isNull();
    }

    /// The two buttons side by side at the start of the cell, ACTION_SLOT wide each.
    enum class Slot
    {
        None,
        Print,
        Delete
    };
    static Slot slot_at(const QStyleOptionViewItem& option, const QPoint& at)
    {
        if (!option.rect.contains(at)) {
            return Slot::None;
        }
        const int offset = at.x() - option.rect.left();
        return offset < ACTION_SLOT ? Slot::Print : (offset < 2 * ACTION_SLOT ? Slot::Delete : Slot::None);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!has_actions(index)) {
            return;
        }
        const int side = 20;
        const int top = option.rect.top() + (option.rect.height() - side) / 2;
        const int inset = (ACTION_SLOT - side) / 2;
        m_print.paint(painter, QRect(option.rect.left() + inset, top, side, side));
        m_delete.paint(painter, QRect(option.rect.left() + ACTION_SLOT + inset, top, side, side));
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        return index.column() == ACTIONS_COLUMN ? size.expandedTo(QSize(2 * ACTION_SLOT, 40))
                                                : size.expandedTo(QSize(0, 40));
    }

    bool editorEvent(
        QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index) override
    {
        if (event->type() == QEvent::MouseButtonRelease && has_actions(index)) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const Slot slot = slot_at(option, mouse->position().toPoint());
            if (mouse->button() == Qt::LeftButton && slot != Slot::None) {
                if (slot == Slot::Print) {
                    m_on_print(index.row());
                } else {
                    m_on_delete(index.row());
                }
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    bool helpEvent(QHelpEvent* event,
        QAbstractItemView* view,
        const QStyleOptionViewItem& option,
        const QModelIndex& index) override
    {
        const Slot slot = has_actions(index) ? slot_at(option, event->pos()) : Slot::None;
        if (event->type() == QEvent::ToolTip && slot != Slot::None) {
            QToolTip::showText(
                event->globalPos(), slot == Slot::Print ? m_print_tooltip : m_delete_tooltip(index.row()), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    QIcon m_print;
    QIcon m_delete;
    std::function<void(int)> m_on_print;
    std::function<void(int)> m_on_delete;
    std::function<QString(int)> m_delete_tooltip;
    QString m_print_tooltip;
};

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

// -------------------------------------------------------------------------------------------------------
// The screen's shared values and handlers

struct ConfigControls;

struct FacturasState : std::enable_shared_from_this<FacturasState>
{
    Page* page = nullptr;
    UserData user_data;
    preferences::PagePreferenceStore* prefs = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string currency;
    std::filesystem::path local_logo_path;

    // The screen's state.
    DocumentList all_items;
    int font_header = 12;
    int font_body = 10;
    std::optional<std::string> logo_path;
    std::optional<std::string> invoice_logo_path;
    int logo_size = 100;
    QPointer<QLabel> current_preview_img;
    std::optional<std::string> pending_logo_path;

    QPointer<QWidget> root;
    QPointer<QLineEdit> txt_search;
    QPointer<QTabBar> tabs;
    QPointer<QTableView> data_table;
    QPointer<DocumentTableModel> model;
    LoadSequence loads;

    void show_msg(const std::string& text, const std::string& color = {});

    void logo_step(const json::Object& preference_values);
    void render_table(const DocumentList& items);
    void filter_data();
    void run_load_data();
    void request_delete_item(const ItemRef& item);
    void soft_delete_item(const ItemRef& item, QWidget* trigger, const QPointer<PageDialog>& dialog);
    void open_print_options(const ItemRef& item);
    void print_action(const ItemRef& item, const std::string& mode, const QPointer<PageDialog>& dialog);
    void generate_and_open_a4(
        const DocumentRecord& item, const hardware::StoreInfo& store_info, const documents::InvoiceSizes& sizes = {});
    void open_config_dialog();
    void open_windows_settings();
    void scan_printers(const std::shared_ptr<ConfigControls>& controls, bool report);
};

void FacturasState::show_msg(const std::string& text, const std::string& color)
{
    velto::show_message(*page, qs(text), color.empty() ? palette.surface_high : color);
}

void FacturasState::logo_step(const json::Object& preference_values)
{
    const auto text_of = [&preference_values](std::string_view key) {
        const auto found = preference_values.find(key);
        return found == preference_values.end() || found->second.is_null() ? std::string()
                                                                           : json::loose_text(found->second);
    };
    std::string stored = text_of("invoice_logo_path");
    if (stored.empty()) {
        stored = page->storage_text("cfg_logo_path");
    }
    const std::string brand_logo_path = text_of("brand_logo_path");
    std::optional<std::string> normalised;
    const auto forget_stored_logo = [this](const char* reason) {
        facturas_logger().warning("Logo de factura descartado: %s", reason);
        try {
            (void)prefs->update({ { "invoice_logo_path", "" } });
        } catch (const OSError& error) {
            // The screen still opens; the stored path is retried at the next opening.
            facturas_logger().error("No se pudo guardar la preferencia del logo: %s", error.what());
        }
    };
    try {
        std::optional<std::filesystem::path> source;
        if (file_exists(stored)) {
            source = std::filesystem::path(stored);
        } else if (file_exists(local_logo_path.string())) {
            source = local_logo_path;
        }
        if (source) {
            normalised = hardware::normalize_logo_to_png(*source, local_logo_path).string();
            (void)prefs->update({ { "invoice_logo_path", local_logo_path.string() } });
        }
    } catch (const ValueError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    } catch (const OSError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    } catch (const RuntimeError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    }
    invoice_logo_path = normalised;
    logo_path = normalised;
    if (!logo_path && file_exists(brand_logo_path)) {
        logo_path = brand_logo_path;
    }
}

void FacturasState::render_table(const DocumentList& items)
{
    if (!model.isNull()) {
        model->set_items(items);
    }
}

void FacturasState::filter_data()
{
    if (txt_search.isNull() || tabs.isNull()) {
        return;
    }
    render_table(documents::filter_documents(all_items, ss(txt_search->text()), tabs->currentIndex()));
}

void FacturasState::run_load_data()
{
    const std::shared_ptr<persistence::Database> database = page->qor_database;
    const std::string symbol = currency;
    struct Outcome
    {
        DocumentList items;
        std::string error;
    };
    std::weak_ptr<FacturasState> weak = weak_from_this();
    run_worker(
        *page,
        root.data(),
        loads,
        loads.begin(),
        [database, symbol]() -> Outcome {
            try {
                if (!database) {
                    throw RuntimeError("La base de datos no está disponible");
                }
                auto session = database->SessionLocal();
                return Outcome { documents::load_documents(session, symbol), {} };
            } catch (const std::exception& error) {
                return Outcome { {}, owner_failure("documents", error) };
            }
        },
        [weak](Outcome outcome) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            if (!outcome.error.empty()) {
                // One console line; the screen keeps what it shows.
                facturas_logger().error("Error cargando historial: %s", outcome.error);
                return;
            }
            self->all_items = std::move(outcome.items);
            self->render_table(self->all_items);
        });
}

void FacturasState::request_delete_item(const ItemRef& item)
{
    const documents::DeletionCopy copy = documents::_delete_confirmation_copy(item->type);
    velto::DeleteConfirmation texts;
    texts.title = qs(copy.title);
    texts.heading = qs(copy.title);
    texts.message = qs(copy.message);
    texts.cancel_text = QStringLiteral("Cancelar; conservar registro");
    texts.cancel_name = QStringLiteral("delete_cancel_button");
    texts.confirm_text = qs(copy.confirm);
    texts.confirm_name = QStringLiteral("delete_confirm_button");
    texts.filled = true;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [weak, item](QWidget* button, const QPointer<PageDialog>& handle) {
            if (const auto self = weak.lock()) {
                self->soft_delete_item(item, button, handle);
            }
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

void FacturasState::soft_delete_item(const ItemRef& item, QWidget* trigger, const QPointer<PageDialog>& dialog)
{
    const std::shared_ptr<persistence::Database> database = page->qor_database;
    struct Outcome
    {
        bool found = false;
        std::string error;
    };
    std::weak_ptr<FacturasState> weak = weak_from_this();
    run_action(
        *page,
        root.data(),
        trigger,
        [database, item]() -> Outcome {
            try {
                if (!database) {
                    throw RuntimeError("La base de datos no está disponible");
                }
                auto session = database->SessionLocal();
                return Outcome { documents::soft_delete_document(session, *item, utc_now()), {} };
            } catch (const std::exception& error) {
                return Outcome { false, owner_failure("delete document", error) };
            }
        },
        [weak, item, dialog](const Outcome& outcome) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            velto::close_screen_dialog(*self->page, dialog);
            if (!outcome.error.empty()) {
                self->show_msg("No se pudo eliminar el registro: " + outcome.error, self->palette.danger);
                return;
            }
            if (outcome.found) {
                self->show_msg(documents::_delete_confirmation_copy(item->type).success, self->palette.danger);
                self->run_load_data();
            }
        });
}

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
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                           "padding: 10px; font-weight: 600; }")
                .arg(css(choice.color), css(palette.hero_text)));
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
    const hardware::StoreInfo store_info = documents::print_store_info(snapshot, user_data, currency, logo_path);
    const auto printer_value = snapshot.find("printer_name");
    const std::string printer_name =
        printer_value == snapshot.end() ? std::string() : json::loose_text(printer_value->second);
    try {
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
            generate_and_open_a4(*item, store_info);
        }
    } catch (const std::exception& error) {
        show_msg(std::string("No se pudo completar la impresión: ") + owner_failure("print document", error),
            palette.danger);
    }
}

void FacturasState::generate_and_open_a4(
    const DocumentRecord& item, const hardware::StoreInfo& store_info, const documents::InvoiceSizes& sizes)
{
    const documents::InvoiceLayout layout { font_header, font_body, logo_size, logo_path };
    const std::filesystem::path target =
        documents::write_invoice_page(documents::build_invoice_html(item, store_info, layout, sizes));
    if (!open_file(target)) {
        show_msg("No se pudo abrir el navegador. La página está en: " + target.string(), palette.warning);
    }
}

void FacturasState::open_windows_settings()
{
    if (!open_url(PRINTER_SETTINGS_URL)) {
        show_msg("Error: No se pudo abrir la configuración de impresoras", "red");
    }
}

// -------------------------------------------------------------------------------------------------------
// The print and invoice settings dialog

struct ConfigControls
{
    json::Object current_preferences;
    QPointer<PageDialog> dialog;
    QLineEdit* t_store_name = nullptr;
    QLineEdit* t_store_address = nullptr;
    QLineEdit* t_store_phone = nullptr;
    QPlainTextEdit* t_terms = nullptr;
    QSlider* sld_header = nullptr;
    QSlider* sld_body = nullptr;
    QSlider* sld_logo = nullptr;
    QComboBox* dd_receipt_width = nullptr;
    QLabel* thermal_logo_value = nullptr;
    QSlider* sld_thermal_logo = nullptr;
    QFrame* thermal_logo_preview = nullptr;
    QCheckBox* sw_receipt_manual_cut = nullptr;
    QLineEdit* t_receipt_gap = nullptr;
    QComboBox* dd_label_profile = nullptr;
    QLineEdit* t_label_width = nullptr;
    QLineEdit* t_label_height = nullptr;
    QLineEdit* t_label_gap = nullptr;
    QCheckBox* sw_manual_cut = nullptr;
    QWidget* label_preview = nullptr;
    QComboBox* dd_printer = nullptr;
    QWidget* scan_indicator = nullptr;
    QLabel* img_logo_preview = nullptr;
    QLabel* a4_logo_value = nullptr;

    [[nodiscard]] documents::LabelFields label_fields() const
    {
        return documents::LabelFields { ss(dropdown_value(dd_label_profile)),
            ss(t_label_width->text()),
            ss(t_label_height->text()),
            ss(t_label_gap->text()),
            sw_manual_cut->isChecked() };
    }
};

/// Keeps the dialog's control record alive while the dialog exists.
class ControlsHolder final : public QObject
{
public:
    ControlsHolder(std::shared_ptr<ConfigControls> controls, QObject* parent)
        : QObject(parent)
        , m_controls(std::move(controls))
    {
    }

private:
    std::shared_ptr<ConfigControls> m_controls;
};

/// A labelled text field; `hint` is shown as given (already translated, or data).
QLineEdit* add_text_field(
    QVBoxLayout* column, QWidget* parent, const QString& label, const QString& hint, const char* name)
{
    QWidget* field = make_text_field({ label, {}, {}, {}, {} }, parent);
    QLineEdit* edit = text_field_edit(field);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(hint);
    column->addWidget(field);
    return edit;
}

QSlider* make_slider(int low, int high, int step, int value, const char* name, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QLatin1String(name));
    slider->setRange(low, high);
    slider->setSingleStep(step);
    slider->setPageStep(step);
    slider->setTickInterval(step);
    slider->setValue(value);
    return slider;
}

/// A slider with its value text ("{value} pts") beside it.
QWidget* slider_row(QSlider* slider, const QString& pattern, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    slider->setParent(row);
    layout->addWidget(slider, 1);
    auto* value = new QLabel(row);
    value->setObjectName(slider->objectName() + QStringLiteral("_value"));
    const auto show = [value, pattern](int number) { value->setText(QString(pattern).arg(number)); };
    show(slider->value());
    QObject::connect(slider, &QSlider::valueChanged, value, show);
    layout->addWidget(value);
    return row;
}

QWidget* scrolling_tab(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    return scroll;
}

QFrame* divider(const VeltoPalette& palette, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(css(palette.divider)));
    return line;
}

void show_logo_image(QLabel* image, const std::optional<std::string>& path, double width)
{
    const int side = static_cast<int>(width);
    image->setFixedSize(side, 86);
    image->setProperty("preview_width", width);
    QPixmap pixmap;
    if (path && !path->empty() && pixmap.load(qs(*path))) {
        image->setPixmap(pixmap.scaled(side, 86, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        image->clear();
    }
    image->setProperty("logo_path", qs(path.value_or(std::string())));
    image->setVisible(path && !path->empty());
}

void FacturasState::scan_printers(const std::shared_ptr<ConfigControls>& controls, bool report)
{
    controls->scan_indicator->setVisible(true);
    struct Outcome
    {
        std::vector<std::string> names;
        std::string error;
    };
    LoadSequence scans;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    QPointer<QComboBox> dropdown(controls->dd_printer);
    QPointer<QWidget> indicator(controls->scan_indicator);
    run_worker(
        *page,
        controls->dd_printer,
        scans,
        scans.begin(),
        []() -> Outcome {
            try {
                return Outcome { hardware::PrinterManager::get_system_printers(), {} };
            } catch (const std::exception& error) {
                return Outcome { {}, owner_failure("documents", error) };
            }
        },
        [weak, dropdown, indicator, report](const Outcome& outcome) {
            const auto self = weak.lock();
            if (!self || dropdown.isNull()) {
                return;
            }
            if (!indicator.isNull()) {
                indicator->setVisible(false);
            }
            if (!outcome.error.empty()) {
                self->show_msg("No se pudo buscar impresoras: " + outcome.error, self->palette.danger);
                return;
            }
            const QString selected = dropdown_value(dropdown.data());
            dropdown->clear();
            for (const std::string& name : outcome.names) {
                dropdown->addItem(qs(name), qs(name));
            }
            set_dropdown_value(dropdown.data(), selected);
            if (report) {
                self->show_msg("Encontrados: " + std::to_string(outcome.names.size()));
            }
        });
}

void FacturasState::open_config_dialog()
{
    remove_quietly(pending_logo_path);
    pending_logo_path.reset();

    auto c = std::make_shared<ConfigControls>();
    c->current_preferences = prefs->snapshot();
    const json::Object& values = c->current_preferences;
    const auto pref_text = [&values](std::string_view key) {
        const auto found = values.find(key);
        return found == values.end() || found->second.is_null() ? std::string() : json::loose_text(found->second);
    };
    const auto pref_number = [&values](std::string_view key, double fallback) {
        const auto found = values.find(key);
        return found != values.end() && found->second.is_number() ? found->second.as_double() : fallback;
    };
    const auto pref_bool = [&values](std::string_view key) {
        const auto found = values.find(key);
        return found != values.end() && found->second.truthy();
    };
    // The phone's store identity is data, shown as it is; only the fixed hints are translated.
    const auto hint = [](const std::optional<std::string>& value, const char* fallback) {
        return value && !value->empty() ? qs(*value) : source_text(QString::fromUtf8(fallback));
    };

    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("config_content"));
    const auto [dialog_width, dialog_height] =
        documents::_dialog_content_size(page->window()->width(), page->window()->height(), std::nullopt, std::nullopt);
    box->setFixedSize(static_cast<int>(dialog_width), static_cast<int>(dialog_height));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(0, 0, 0, 0);
    auto* tab_widget = new QTabWidget(box);
    tab_widget->setObjectName(QStringLiteral("config_tabs"));
    box_layout->addWidget(tab_widget);

    // Tienda
    auto* store_tab = new QWidget;
    auto* store_column = new QVBoxLayout(store_tab);
    c->t_store_name = add_text_field(store_column,
        store_tab,
        QStringLiteral("Nombre en la factura (opcional)"),
        hint(user_data.store_name, "Nombre recibido desde el móvil"),
        "t_store_name");
    c->t_store_address = add_text_field(store_column,
        store_tab,
        QStringLiteral("Dirección en la factura (opcional)"),
        hint(user_data.store_address, "Dirección recibida desde el móvil"),
        "t_store_address");
    c->t_store_phone = add_text_field(store_column,
        store_tab,
        QStringLiteral("Teléfono en la factura (opcional)"),
        hint(user_data.store_phone, "Teléfono recibido desde el móvil"),
        "t_store_phone");
    c->t_store_name->setText(qs(pref_text("invoice_store_name")));
    c->t_store_address->setText(qs(pref_text("invoice_store_address")));
    c->t_store_phone->setText(qs(pref_text("invoice_store_phone")));
    store_column->addWidget(make_text(QStringLiteral("Términos de la factura"), store_tab));
    c->t_terms = new QPlainTextEdit(store_tab);
    c->t_terms->setObjectName(QStringLiteral("t_terms"));
    c->t_terms->setFixedHeight(100);
    c->t_terms->setPlainText(qs(pref_text("invoice_terms")));
    store_column->addWidget(c->t_terms);
    store_column->addStretch(1);
    add_tab(tab_widget, scrolling_tab(store_tab), QStringLiteral("Tienda"));

    // Diseño
    auto* design_tab = new QWidget;
    auto* design_column = new QVBoxLayout(design_tab);
    c->sld_header = make_slider(8, 24, 1, font_header, "sld_header", design_tab);
    c->sld_body = make_slider(8, 16, 1, font_body, "sld_body", design_tab);
    c->sld_logo = make_slider(40, 240, 10, logo_size, "sld_logo", design_tab);
    design_column->addWidget(make_text(QStringLiteral("Encabezado"), design_tab));
    design_column->addWidget(slider_row(c->sld_header, QStringLiteral("%1 pts"), design_tab));
    design_column->addWidget(make_text(QStringLiteral("Contenido"), design_tab));
    design_column->addWidget(slider_row(c->sld_body, QStringLiteral("%1 pts"), design_tab));
    auto* logo_caption = new QHBoxLayout;
    logo_caption->addWidget(make_text(QStringLiteral("Tamaño del logo A4"), design_tab));
    c->a4_logo_value = styled_text(QString(), palette.accent, 13, 700, design_tab);
    c->a4_logo_value->setObjectName(QStringLiteral("a4_logo_value"));
    c->a4_logo_value->setText(QStringLiteral("%1 px").arg(c->sld_logo->value()));
    logo_caption->addWidget(c->a4_logo_value);
    logo_caption->addStretch(1);
    design_column->addLayout(logo_caption);
    design_column->addWidget(slider_row(c->sld_logo, QStringLiteral("%1 px"), design_tab));
    auto* upload_row = new QHBoxLayout;
    auto* btn_upload = make_button(QStringLiteral("Subir Logo"), ButtonKind::Elevated, "UPLOAD", {}, design_tab);
    btn_upload->setObjectName(QStringLiteral("btn_upload"));
    upload_row->addWidget(btn_upload);
    c->img_logo_preview = new QLabel(design_tab);
    c->img_logo_preview->setObjectName(QStringLiteral("img_logo_preview"));
    c->img_logo_preview->setAlignment(Qt::AlignCenter);
    show_logo_image(c->img_logo_preview, logo_path, std::min(180, logo_size));
    current_preview_img = c->img_logo_preview;
    upload_row->addWidget(c->img_logo_preview);
    upload_row->addStretch(1);
    design_column->addLayout(upload_row);
    design_column->addWidget(divider(palette, design_tab));
    auto* btn_test_a4 =
        make_button(QStringLiteral("Vista previa A4"), ButtonKind::Filled, "PICTURE_AS_PDF_ROUNDED", {}, design_tab);
    btn_test_a4->setObjectName(QStringLiteral("btn_test_a4"));
    btn_test_a4->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 10px; padding: 8px 14px; }")
            .arg(css(palette.info), css(palette.hero_text)));
    design_column->addWidget(btn_test_a4, 0, Qt::AlignLeft);
    design_column->addStretch(1);
    add_tab(tab_widget, scrolling_tab(design_tab), QStringLiteral("Diseño"));

    // Térmica y etiquetas
    auto* thermal_tab = new QWidget;
    auto* thermal_column = new QVBoxLayout(thermal_tab);
    thermal_column->setSpacing(9);
    thermal_column->addWidget(styled_text(QStringLiteral("Ticket térmico"), palette.text, 16, 700, thermal_tab));
    auto* paper_row = new QHBoxLayout;
    paper_row->addWidget(make_text(QStringLiteral("Papel térmico"), thermal_tab));
    c->dd_receipt_width = make_dropdown(
        { { QStringLiteral("58"), QStringLiteral("58 mm") }, { QStringLiteral("80"), QStringLiteral("80 mm") } },
        thermal_tab);
    c->dd_receipt_width->setObjectName(QStringLiteral("dd_receipt_width"));
    c->dd_receipt_width->setFixedWidth(180);
    set_dropdown_value(c->dd_receipt_width, qs(pref_text("receipt_paper_mm")));
    paper_row->addWidget(c->dd_receipt_width);
    const int thermal_percent = static_cast<int>(pref_number("receipt_logo_width_percent", 55));
    c->thermal_logo_value =
        styled_text(QStringLiteral("%1%").arg(thermal_percent), palette.accent, 13, 700, thermal_tab);
    c->thermal_logo_value->setObjectName(QStringLiteral("thermal_logo_value"));
    paper_row->addWidget(c->thermal_logo_value);
    paper_row->addStretch(1);
    thermal_column->addLayout(paper_row);
    thermal_column->addWidget(
        styled_text(QStringLiteral("Ancho del logo impreso"), palette.text_muted, 11, 400, thermal_tab));
    c->sld_thermal_logo = make_slider(20, 95, 5, thermal_percent, "sld_thermal_logo", thermal_tab);
    thermal_column->addWidget(c->sld_thermal_logo);
    auto* preview_box = new QFrame(thermal_tab);
    preview_box->setFixedHeight(76);
    preview_box->setStyleSheet(
        QStringLiteral("QFrame#thermal_box { background: %1; border-radius: 14px; }").arg(css(palette.surface_high)));
    preview_box->setObjectName(QStringLiteral("thermal_box"));
    auto* preview_layout = new QHBoxLayout(preview_box);
    c->thermal_logo_preview = new QFrame(preview_box);
    c->thermal_logo_preview->setObjectName(QStringLiteral("thermal_logo_preview"));
    c->thermal_logo_preview->setStyleSheet(
        QStringLiteral("QFrame#thermal_logo_preview { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(css(velto::with_alpha(palette.accent, 0.16)), css(velto::with_alpha(palette.accent, 0.48))));
    auto* logo_word_layout = new QHBoxLayout(c->thermal_logo_preview);
    logo_word_layout->addWidget(
        styled_text(QStringLiteral("LOGO"), palette.accent, 13, 700, c->thermal_logo_preview), 0, Qt::AlignCenter);
    const auto size_thermal_preview = [preview = c->thermal_logo_preview](double percent) {
        const double width = documents::thermal_logo_preview_width(percent);
        preview->setProperty("preview_width", width);
        preview->setFixedSize(static_cast<int>(width), 54);
    };
    size_thermal_preview(thermal_percent);
    preview_layout->addWidget(c->thermal_logo_preview, 0, Qt::AlignCenter);
    thermal_column->addWidget(preview_box);
    auto* cut_row = new QHBoxLayout;
    c->sw_receipt_manual_cut =
        make_switch(QStringLiteral("La impresora usa corte manual"), thermal_tab, velto::to_qcolor(palette.accent));
    c->sw_receipt_manual_cut->setObjectName(QStringLiteral("sw_receipt_manual_cut"));
    c->sw_receipt_manual_cut->setChecked(pref_bool("receipt_manual_cut"));
    cut_row->addWidget(c->sw_receipt_manual_cut);
    auto* gap_column = new QVBoxLayout;
    c->t_receipt_gap = add_text_field(gap_column, thermal_tab, QStringLiteral("Avance final mm"), {}, "t_receipt_gap");
    c->t_receipt_gap->setFixedWidth(150);
    c->t_receipt_gap->setText(qs(text::format_general(pref_number("receipt_feed_gap_mm", 0.0))));
    cut_row->addLayout(gap_column);
    cut_row->addStretch(1);
    thermal_column->addLayout(cut_row);
    thermal_column->addWidget(divider(palette, thermal_tab));
    thermal_column->addWidget(styled_text(QStringLiteral("Etiqueta adhesiva"), palette.text, 16, 700, thermal_tab));
    std::vector<DropdownOption> label_options;
    for (const hardware::LabelProfile& preset : hardware::label_profiles()) {
        label_options.push_back({ qs(preset.key),
            qs(text::format_general(preset.width_mm) + " × " + text::format_general(preset.height_mm) + " mm") });
    }
    label_options.push_back({ QStringLiteral("custom"), QStringLiteral("Personalizada") });
    c->dd_label_profile = make_dropdown(label_options, thermal_tab);
    c->dd_label_profile->setObjectName(QStringLiteral("dd_label_profile"));
    c->dd_label_profile->setFixedWidth(220);
    set_dropdown_value(c->dd_label_profile, qs(pref_text("label_profile")));
    thermal_column->addWidget(c->dd_label_profile);
    auto* size_row = new QHBoxLayout;
    auto* width_column = new QVBoxLayout;
    auto* height_column = new QVBoxLayout;
    auto* gap_label_column = new QVBoxLayout;
    c->t_label_width = add_text_field(width_column, thermal_tab, QStringLiteral("Ancho mm"), {}, "t_label_width");
    c->t_label_height = add_text_field(height_column, thermal_tab, QStringLiteral("Alto mm"), {}, "t_label_height");
    c->t_label_gap = add_text_field(gap_label_column, thermal_tab, QStringLiteral("Separación mm"), {}, "t_label_gap");
    c->t_label_width->setFixedWidth(110);
    c->t_label_height->setFixedWidth(110);
    c->t_label_gap->setFixedWidth(130);
    c->t_label_width->setText(qs(text::format_general(pref_number("label_width_mm", 50.0))));
    c->t_label_height->setText(qs(text::format_general(pref_number("label_height_mm", 30.0))));
    c->t_label_gap->setText(qs(text::format_general(pref_number("label_gap_mm", 2.0))));
    size_row->addLayout(width_column);
    size_row->addLayout(height_column);
    size_row->addLayout(gap_label_column);
    size_row->addStretch(1);
    thermal_column->addLayout(size_row);
    c->sw_manual_cut =
        make_switch(QStringLiteral("Corte manual / papel precortado"), thermal_tab, velto::to_qcolor(palette.accent));
    c->sw_manual_cut->setObjectName(QStringLiteral("sw_manual_cut"));
    c->sw_manual_cut->setChecked(pref_bool("label_manual_cut"));
    thermal_column->addWidget(c->sw_manual_cut);
    thermal_column->addWidget(
        styled_text(QStringLiteral("Vista previa del texto autoajustado"), palette.text_muted, 11, 400, thermal_tab));
    auto* white_box = new QFrame(thermal_tab);
    white_box->setObjectName(QStringLiteral("label_preview_box"));
    white_box->setStyleSheet(QStringLiteral("QFrame#label_preview_box { background: #FFFFFF; border-radius: 10px; }"));
    auto* white_layout = new QVBoxLayout(white_box);
    white_layout->setContentsMargins(12, 12, 12, 12);
    c->label_preview = new QWidget(white_box);
    c->label_preview->setObjectName(QStringLiteral("label_preview"));
    auto* preview_lines = new QVBoxLayout(c->label_preview);
    preview_lines->setContentsMargins(0, 0, 0, 0);
    preview_lines->setSpacing(1);
    white_layout->addWidget(c->label_preview);
    thermal_column->addWidget(white_box);
    thermal_column->addStretch(1);
    add_tab(tab_widget, scrolling_tab(thermal_tab), QStringLiteral("Térmica y etiquetas"));

    // Hardware
    auto* hardware_tab = new QWidget;
    auto* hardware_column = new QVBoxLayout(hardware_tab);
    hardware_column->addWidget(make_text(QStringLiteral("Impresora"), hardware_tab));
    auto* printer_row = new QHBoxLayout;
    c->dd_printer = make_dropdown({}, hardware_tab);
    c->dd_printer->setObjectName(QStringLiteral("dd_printer"));
    set_dropdown_value(c->dd_printer, qs(pref_text("printer_name")));
    printer_row->addWidget(c->dd_printer, 1);
    c->scan_indicator = new BusyRing(20, velto::to_qcolor(palette.accent), hardware_tab);
    c->scan_indicator->setObjectName(QStringLiteral("scan_indicator"));
    c->scan_indicator->setFixedSize(20, 20);
    c->scan_indicator->setVisible(false);
    printer_row->addWidget(c->scan_indicator);
    auto* btn_scan = make_button(QStringLiteral("Refrescar"), ButtonKind::Elevated, "REFRESH", {}, hardware_tab);
    btn_scan->setObjectName(QStringLiteral("btn_scan"));
    printer_row->addWidget(btn_scan);
    hardware_column->addLayout(printer_row);
    hardware_column->addSpacing(10);
    auto* btn_test_thermal =
        make_button(QStringLiteral("Prueba térmica"), ButtonKind::Filled, "PRINT_ROUNDED", {}, hardware_tab);
    btn_test_thermal->setObjectName(QStringLiteral("btn_test_thermal"));
    btn_test_thermal->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 10px; padding: 8px 14px; }")
            .arg(css(palette.warning), css(palette.hero_text)));
    hardware_column->addWidget(btn_test_thermal, 0, Qt::AlignLeft);
    hardware_column->addWidget(divider(palette, hardware_tab));
    auto* btn_bt =
        make_button(QStringLiteral("Bluetooth (Windows)"), ButtonKind::Elevated, "BLUETOOTH", {}, hardware_tab);
    btn_bt->setObjectName(QStringLiteral("btn_bt"));
    hardware_column->addWidget(btn_bt, 0, Qt::AlignLeft);
    hardware_column->addStretch(1);
    add_tab(tab_widget, scrolling_tab(hardware_tab), QStringLiteral("Hardware"));

    PageDialog* dialog = new PageDialog(QStringLiteral("Configuración"), box, palette);
    dialog->setObjectName(QStringLiteral("config_dialog"));
    // The tab pages sit on the dialog's own surface in either theme.
    box->setStyleSheet(box->styleSheet()
        + QStringLiteral("QTabWidget::pane { border: 1px solid %1; border-radius: 10px; background: %2; top: -1px; } "
                         "QTabBar::tab { background: transparent; color: %3; padding: 8px 14px; border: none; "
                         "border-bottom: 2px solid transparent; font-weight: 600; } "
                         "QTabBar::tab:selected { color: %4; border-bottom: 2px solid %5; } "
                         "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; } "
                         "QPlainTextEdit { background: %6; color: %4; border: 1px solid %1; border-radius: 10px; "
                         "padding: 6px; }")
              .arg(css(palette.divider),
                  css(palette.surface),
                  css(palette.text_muted),
                  css(palette.text),
                  css(palette.accent),
                  css(palette.surface_high)));
    c->dialog = dialog;

    std::weak_ptr<FacturasState> weak = weak_from_this();
    std::weak_ptr<ConfigControls> controls = c;
    const auto with = [weak, controls](auto fn) {
        return [weak, controls, fn] {
            const auto self = weak.lock();
            const auto dialog_controls = controls.lock();
            if (self && dialog_controls) {
                fn(*self, *dialog_controls);
            }
        };
    };

    const auto update_label_preview = with([](FacturasState& self, ConfigControls& controls_ref) {
        const json::Object label_values =
            documents::current_label_values(self.prefs->snapshot(), controls_ref.label_fields());
        std::vector<std::string> lines;
        try {
            lines = documents::label_preview_lines(label_values, self.currency);
        } catch (const std::exception& error) {
            lines = { error.what() };
        }
        QLayout* layout = controls_ref.label_preview->layout();
        while (QLayoutItem* child = layout->takeAt(0)) {
            delete child->widget();
            delete child;
        }
        for (const std::string& line : lines) {
            auto* text = new QLabel(qs(line), controls_ref.label_preview);
            text->setStyleSheet(
                QStringLiteral("color: #101820; font-size: 11px; font-family: monospace; background: transparent;"));
            layout->addWidget(text);
        }
    });
    const auto label_profile_changed = with([update_label_preview](FacturasState&, ConfigControls& controls_ref) {
        if (const hardware::LabelProfile* preset =
                hardware::find_label_profile(ss(dropdown_value(controls_ref.dd_label_profile)))) {
            for (QObject* field : std::initializer_list<QObject*> { controls_ref.t_label_width,
                     controls_ref.t_label_height,
                     controls_ref.t_label_gap,
                     controls_ref.sw_manual_cut }) {
                field->blockSignals(true);
            }
            controls_ref.t_label_width->setText(qs(text::format_general(preset->width_mm)));
            controls_ref.t_label_height->setText(qs(text::format_general(preset->height_mm)));
            controls_ref.t_label_gap->setText(qs(text::format_general(preset->gap_mm)));
            controls_ref.sw_manual_cut->setChecked(preset->manual_cut);
            for (QObject* field : std::initializer_list<QObject*> { controls_ref.t_label_width,
                     controls_ref.t_label_height,
                     controls_ref.t_label_gap,
                     controls_ref.sw_manual_cut }) {
                field->blockSignals(false);
            }
        }
        update_label_preview();
    });

    QObject::connect(c->sld_thermal_logo,
        &QSlider::valueChanged,
        box,
        [label = c->thermal_logo_value, size_thermal_preview](int value) {
            label->setText(QStringLiteral("%1%").arg(value));
            size_thermal_preview(value);
        });
    QObject::connect(
        c->sld_logo, &QSlider::valueChanged, box, [label = c->a4_logo_value, image = c->img_logo_preview](int value) {
            const std::string shown = ss(image->property("logo_path").toString());
            show_logo_image(image,
                shown.empty() ? std::nullopt : std::optional<std::string>(shown),
                documents::a4_logo_preview_width(value));
            label->setText(QStringLiteral("%1 px").arg(value));
        });
    QObject::connect(c->dd_label_profile, &QComboBox::currentIndexChanged, box, guarded(*page, label_profile_changed));
    for (QLineEdit* field : { c->t_label_width, c->t_label_height, c->t_label_gap }) {
        QObject::connect(field, &QLineEdit::textChanged, box, guarded(*page, update_label_preview));
    }
    QObject::connect(c->sw_manual_cut, &QCheckBox::toggled, box, guarded(*page, update_label_preview));
    update_label_preview();

    QObject::connect(btn_scan, &QPushButton::clicked, box, guarded(*page, [weak, controls] {
        const auto self = weak.lock();
        if (const auto dialog_controls = controls.lock(); self && dialog_controls) {
            self->scan_printers(dialog_controls, true);
        }
    }));
    QObject::connect(btn_bt, &QPushButton::clicked, box, guarded(*page, with([](FacturasState& self, ConfigControls&) {
        self.open_windows_settings();
    })));
    QObject::connect(btn_upload, &QPushButton::clicked, box, guarded(*page, [weak] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->page->pick_files(QStringLiteral("Subir Logo"), {}, false, [weak](const QStringList& files) {
            const auto picker_self = weak.lock();
            if (!picker_self || files.isEmpty()) {
                return;
            }
            try {
                const std::filesystem::path pending =
                    config::get_user_data_path({ "branding", "invoice_logo_pending.png" });
                const std::string written =
                    hardware::normalize_logo_to_png(std::filesystem::path(ss(files.front())), pending).string();
                picker_self->pending_logo_path = written;
                if (!picker_self->current_preview_img.isNull()) {
                    QLabel* image = picker_self->current_preview_img.data();
                    show_logo_image(image, written, image->property("preview_width").toDouble());
                }
                picker_self->show_msg("Logo cargado. Guarda los cambios.", "cyan");
            } catch (const std::exception& error) {
                picker_self->show_msg(
                    std::string("El logo no es una imagen válida: ") + owner_failure("load logo", error),
                    picker_self->palette.danger);
            }
        });
    }));
    QObject::connect(btn_test_thermal,
        &QPushButton::clicked,
        box,
        guarded(*page, with([](FacturasState& self, ConfigControls& controls_ref) {
            const std::string printer = ss(dropdown_value(controls_ref.dd_printer));
            if (printer.empty()) {
                self.show_msg("Selecciona una impresora", self.palette.warning);
                return;
            }
            try {
                const std::string logo =
                    self.pending_logo_path.value_or(self.invoice_logo_path.value_or(std::string()));
                const json::Object test_preferences = documents::thermal_test_preferences(self.prefs->snapshot(),
                    printer,
                    ss(dropdown_value(controls_ref.dd_receipt_width)),
                    static_cast<double>(controls_ref.sld_thermal_logo->value()),
                    controls_ref.sw_receipt_manual_cut->isChecked(),
                    ss(controls_ref.t_receipt_gap->text()),
                    logo);
                const hardware::PrinterManager manager { hardware::PreferenceSource(test_preferences) };
                (void)manager.print_test_ticket(documents::test_store_info(ss(controls_ref.t_store_name->text()),
                    ss(controls_ref.t_store_address->text()),
                    ss(controls_ref.t_store_phone->text()),
                    self.user_data));
                self.show_msg("Prueba térmica enviada", self.palette.success);
            } catch (const std::exception& error) {
                self.show_msg(std::string("No se pudo imprimir la prueba: ") + owner_failure("test print", error),
                    self.palette.danger);
            }
        })));
    QObject::connect(btn_test_a4,
        &QPushButton::clicked,
        box,
        guarded(*page, with([](FacturasState& self, ConfigControls& controls_ref) {
            hardware::StoreInfo store = documents::test_store_info(ss(controls_ref.t_store_name->text()),
                ss(controls_ref.t_store_address->text()),
                ss(controls_ref.t_store_phone->text()),
                self.user_data);
            std::string terms = ss(controls_ref.t_terms->toPlainText());
            if (terms.empty()) {
                const auto stored = controls_ref.current_preferences.find("store_terms");
                terms =
                    stored == controls_ref.current_preferences.end() ? std::string() : json::loose_text(stored->second);
            }
            store["terms"] = terms.empty() ? std::string("Gracias.") : terms;
            const std::optional<std::string> logo = self.pending_logo_path ? self.pending_logo_path : self.logo_path;
            store["logo_path"] = logo ? json::Value(*logo) : json::Value(nullptr);
            try {
                self.generate_and_open_a4(documents::a4_sample_document(self.currency, local_now()),
                    store,
                    documents::InvoiceSizes { static_cast<double>(controls_ref.sld_header->value()),
                        static_cast<double>(controls_ref.sld_body->value()),
                        static_cast<double>(controls_ref.sld_logo->value()) });
            } catch (const std::exception& error) {
                self.show_msg(std::string("No se pudo abrir la vista previa: ") + owner_failure("preview", error),
                    self.palette.danger);
            }
        })));

    auto* cancel =
        dialog->add_action(QStringLiteral("Cancelar"), with([](FacturasState& self, ConfigControls& controls_ref) {
            remove_quietly(self.pending_logo_path);
            self.pending_logo_path.reset();
            self.current_preview_img = nullptr;
            velto::close_screen_dialog(*self.page, controls_ref.dialog);
        }));
    cancel->setObjectName(QStringLiteral("config_cancel_button"));
    auto* save = dialog->add_action(QStringLiteral("Guardar"),
        with([](FacturasState& self, ConfigControls& controls_ref) {
            const documents::LabelFields fields = controls_ref.label_fields();
            if (const auto wrong = documents::label_fields_error(fields)) {
                self.show_msg(*wrong, self.palette.warning);
                return;
            }
            const json::Object label_values = documents::current_label_values(self.prefs->snapshot(), fields);
            const auto gap = documents::read_feed_gap(ss(controls_ref.t_receipt_gap->text()));
            if (!gap) {
                self.show_msg(std::string(documents::MSG_INVALID_FEED_GAP), self.palette.warning);
                return;
            }
            if (file_exists(self.pending_logo_path)) {
                try {
                    (void)hardware::normalize_logo_to_png(
                        std::filesystem::path(*self.pending_logo_path), self.local_logo_path);
                    std::filesystem::remove(std::filesystem::path(*self.pending_logo_path));
                } catch (const std::exception& error) {
                    self.show_msg(std::string("No se pudo guardar el logo: ") + owner_failure("save logo", error),
                        self.palette.danger);
                    return;
                }
                self.logo_path = self.local_logo_path.string();
                self.invoice_logo_path = self.local_logo_path.string();
                self.pending_logo_path.reset();
            }
            documents::SettingsForm form;
            form.store_name = ss(controls_ref.t_store_name->text());
            form.store_address = ss(controls_ref.t_store_address->text());
            form.store_phone = ss(controls_ref.t_store_phone->text());
            form.terms = ss(controls_ref.t_terms->toPlainText());
            form.header = controls_ref.sld_header->value();
            form.body = controls_ref.sld_body->value();
            form.logo = controls_ref.sld_logo->value();
            form.printer = ss(dropdown_value(controls_ref.dd_printer));
            form.paper = ss(dropdown_value(controls_ref.dd_receipt_width));
            form.thermal_logo = controls_ref.sld_thermal_logo->value();
            form.receipt_manual_cut = controls_ref.sw_receipt_manual_cut->isChecked();
            form.feed_gap = *gap;
            try {
                (void)self.prefs->update(documents::settings_save_values(form, label_values, self.invoice_logo_path));
            } catch (const std::exception& error) {
                self.show_msg(
                    std::string("No se pudo guardar la configuración: ") + owner_failure("save settings", error),
                    self.palette.danger);
                return;
            }
            self.font_header = controls_ref.sld_header->value();
            self.font_body = controls_ref.sld_body->value();
            self.logo_size = controls_ref.sld_logo->value();
            self.current_preview_img = nullptr;
            self.show_msg("✅ Configuración de impresión guardada");
            velto::close_screen_dialog(*self.page, controls_ref.dialog);
        }),
        true);
    save->setObjectName(QStringLiteral("config_save_button"));

    // The controls' record lives as long as the dialog.
    new ControlsHolder(c, dialog);
    velto::open_screen_dialog(*page, root.data(), dialog);
    scan_printers(c, false);
}

} // namespace

QWidget* FacturasView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<FacturasState>();
    state->page = &page;
    state->user_data = user_data;
    state->prefs = &page_preferences(page);
    const json::Object preference_values = state->prefs->snapshot();
    state->palette = page.palette();
    state->motion = page.motion();
    state->currency = documents::screen_currency(preference_values);
    state->local_logo_path = std::filesystem::absolute(config::get_user_data_path({ "branding", "invoice_logo.png" }));
    state->logo_step(preference_values);
    const auto int_pref = [&preference_values](std::string_view key, int fallback) {
        const auto found = preference_values.find(key);
        return found != preference_values.end() && found->second.is_int() ? static_cast<int>(found->second.as_int())
                                                                          : fallback;
    };
    state->font_header = int_pref("invoice_header_font_pt", 12);
    state->font_body = int_pref("invoice_body_font_pt", 10);
    state->logo_size = int_pref("invoice_logo_width_px", 100);
    const VeltoPalette& palette = state->palette;

    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("facturas_view"));
    root->setAttribute(Qt::WA_StyledBackground, true);
    root->setStyleSheet(velto::screen_style_sheet(palette)
        + QStringLiteral("QWidget#facturas_view { background: %1; }").arg(css(palette.canvas)));
    state->root = root;
    // The state lives as long as the screen.
    QObject::connect(root, &QObject::destroyed, [state]() mutable {
        state->loads.invalidate();
        // Years of documents are freed on a worker: leaving the screen does not wait for it.
        dispose_on_worker(std::move(state->all_items));
    });

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    // Header
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("RECEIPT_LONG_ROUNDED", palette.info, palette, 25, 50, root));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = styled_text(QStringLiteral("Centro de documentos"), palette.text, 25, 700, root);
    title->setObjectName(QStringLiteral("facturas_title"));
    titles->addWidget(title);
    titles->addWidget(styled_text(
        QStringLiteral("Facturas, tickets y etiquetas listas para entregar"), palette.text_muted, 11, 400, root));
    header->addLayout(titles, 1);
    header->addWidget(
        velto::velto_badge(QStringLiteral("IMPRESIÓN PROFESIONAL"), palette, palette.info, "PRINT_ROUNDED", root));
    auto* btn_config = make_icon_button(
        "TUNE_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Configurar Factura y Hardware"), root, 25);
    btn_config->setObjectName(QStringLiteral("btn_config"));
    header->addWidget(btn_config);
    column->addLayout(header);

    // Search bar
    auto* search_row_holder = new QWidget;
    auto* search_row = new QHBoxLayout(search_row_holder);
    search_row->setContentsMargins(0, 0, 0, 0);
    search_row->setSpacing(8);
    search_row->addWidget(
        velto::make_icon_label("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 20, search_row_holder));
    auto* txt_search = new QLineEdit(search_row_holder);
    txt_search->setObjectName(QStringLiteral("txt_search"));
    txt_search->setPlaceholderText(source_text(QStringLiteral("Buscar por Cliente, ID o Equipo...")));
    txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    txt_search->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 14px; "
                       "padding: 8px 10px; color: %3; } QLineEdit:focus { border-color: %4; }")
            .arg(css(palette.surface_high), css(palette.divider), css(palette.text), css(palette.accent)));
    search_row->addWidget(txt_search, 1);
    state->txt_search = txt_search;
    velto::CardOptions search_card;
    search_card.padding = 10;
    search_card.motion = state->motion;
    search_card.bgcolor = palette.surface_high;
    column->addWidget(velto::velto_card(search_row_holder, palette, search_card));

    // Document panel: tabs over the table.
    auto* panel = new QWidget;
    auto* panel_column = new QVBoxLayout(panel);
    panel_column->setContentsMargins(0, 0, 0, 0);
    panel_column->setSpacing(8);
    auto* tabs = new QTabBar(panel);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->setProperty("animation_ms", state->motion.standard_ms);
    tabs->addTab(
        velto::make_icon("LIST_ALT", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("TODAS")));
    tabs->addTab(
        velto::make_icon("SHOPPING_CART", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("VENTAS")));
    tabs->addTab(
        velto::make_icon("BUILD", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("REPARACIONES")));
    tabs->setCurrentIndex(0);
    tabs->setExpanding(false);
    tabs->setDrawBase(false);
    tabs->setStyleSheet(
        QStringLiteral("QTabBar::tab { color: %1; padding: 8px 16px; background: transparent; border: none; "
                       "border-bottom: 2px solid transparent; font-weight: 600; } "
                       "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }")
            .arg(css(palette.text_muted), css(palette.text), css(palette.accent)));
    panel_column->addWidget(tabs);
    state->tabs = tabs;

    auto* table = new QTableView(panel);
    table->setObjectName(QStringLiteral("data_table"));
    auto* model = new DocumentTableModel(palette, table);
    table->setModel(model);
    // The "nothing to show" row spans the whole table, so its sentence is read whole instead of cut in the
    // narrow first column.
    QObject::connect(model, &QAbstractItemModel::modelReset, table, [table, model] {
        table->clearSpans();
        if (model->rowCount() == 1 && model->item(0) == nullptr) {
            table->setSpan(0, 0, 1, model->columnCount());
        }
    });
    state->model = model;
    state->data_table = table;
    std::weak_ptr<FacturasState> weak = state;
    const auto item_at = [model](int row) { return model->item(row); };
    auto* actions = new ActionsDelegate(
        palette,
        guarded(page,
            [weak, item_at](int row) {
                const auto self = weak.lock();
                if (const ItemRef item = item_at(row); self && item) {
                    self->open_print_options(item);
                }
            }),
        guarded(page,
            [weak, item_at](int row) {
                const auto self = weak.lock();
                if (const ItemRef item = item_at(row); self && item) {
                    self->request_delete_item(item);
                }
            }),
        [item_at](int row) {
            const ItemRef item = item_at(row);
            return item ? source_text(qs(documents::_delete_confirmation_copy(item->type).title)) : QString();
        },
        table);
    table->setItemDelegate(actions);
    table->setMouseTracking(true);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(44);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setShowGrid(false);
    // The customer and detail columns share what the window leaves, cut with an ellipsis, so the list
    // never scrolls sideways at the smallest window; the others keep their width.
    QHeaderView* columns = table->horizontalHeader();
    columns->setStretchLastSection(false);
    columns->setMinimumSectionSize(90);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setColumnWidth(0, 120);
    table->setColumnWidth(1, 110);
    table->setColumnWidth(2, 110);
    table->setColumnWidth(ACTIONS_COLUMN, 110);
    for (int section = 0; section <= ACTIONS_COLUMN; ++section) {
        columns->setSectionResizeMode(
            section, section == 3 || section == 4 ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    table->setStyleSheet(
        QStringLiteral("QTableView { background: transparent; border: 1px solid %1; border-radius: 14px; color: %2; } "
                       "QTableView::item { border-bottom: 1px solid %1; padding: 4px 8px; } "
                       "QTableView::item:hover { background: %3; } "
                       "QHeaderView { background: transparent; } "
                       "QHeaderView::section { background: %4; color: %2; border: none; padding: 10px 8px; }")
            .arg(css(palette.divider),
                css(palette.text),
                css(palette.surface_high),
                // The heading tint laid over the panel, opaque: the header draws over its own viewport.
                css(velto::mix(palette.surface_soft, palette.info, 0.12))));
    panel_column->addWidget(table, 1);
    velto::CardOptions panel_card;
    panel_card.padding = 10;
    panel_card.motion = state->motion;
    panel_card.bgcolor = palette.surface_soft;
    auto* panel_frame = velto::velto_card(panel, palette, panel_card);
    panel_frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(panel_frame, 1);

    QObject::connect(txt_search, &QLineEdit::textChanged, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->filter_data();
        }
    }));
    QObject::connect(tabs, &QTabBar::currentChanged, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->filter_data();
        }
    }));
    QObject::connect(btn_config, &QToolButton::clicked, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->open_config_dialog();
        }
    }));

    state->run_load_data();
    return root;
}

} // namespace qor::ui
