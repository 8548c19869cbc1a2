#include "ui/views/garantias_view.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "core/business/warranty.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using business::WarrantyRecord;
using velto::VeltoPalette;

namespace {

QFont bold_font(int pixel_size = 0, bool italic = false)
{
    QFont font;
    font.setBold(pixel_size >= 0 && !italic);
    font.setItalic(italic);
    return font;
}

QString client_text(const WarrantyRecord& item)
{
    return item.equipo.nombreCliente.empty() ? source_text(QStringLiteral("Sin cliente"))
                                             : source_text(qs(item.equipo.nombreCliente));
}

QString device_label(const WarrantyRecord& item)
{
    const std::string label = text::strip(item.equipo.marca + " " + item.equipo.modelo);
    return label.empty() ? source_text(QStringLiteral("Equipo")) : source_text(qs(label));
}

QString date_text(DateTime value)
{
    return qs(format_time(value, "%d/%m/%Y"));
}

struct GarantiasState
{
    Page* page = nullptr;
    std::shared_ptr<persistence::Database> database;
    const Clock* clock = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    QLabel* active_value = nullptr;
    QLabel* expiring_value = nullptr;
    QLabel* expired_value = nullptr;
    RecordTableModel* active_model = nullptr;
    RecordTableModel* expired_model = nullptr;
    QTableView* active_table = nullptr;
    QTableView* expired_table = nullptr;
    std::vector<WarrantyRecord> active;
    std::vector<WarrantyRecord> expired;
    QString days_suffix;
    QString covered_suffix;
    QString no_active;
    QString no_expired;
    QPointer<QWidget> root;
    LoadSequence loads;

    void render_active();
    void render_expired();
    void reload();
};

std::string coverage_color(const VeltoPalette& palette, std::int64_t remaining)
{
    if (remaining <= 3) {
        return palette.danger;
    }
    return remaining <= 7 ? palette.warning : palette.success;
}

void GarantiasState::render_active()
{
    if (active.empty()) {
        active_model->reset_rows(1, [this](int, int column, int role) -> QVariant {
            if (column == 0 && role == Qt::DisplayRole) {
                return no_active;
            }
            if (column == 0 && role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
            return {};
        });
        return;
    }
    active_model->reset_rows(static_cast<int>(active.size()), [this](int row, int column, int role) -> QVariant {
        const WarrantyRecord& item = active[static_cast<std::size_t>(row)];
        const std::int64_t remaining = item.dias_restantes + 1; // days of cover counting today
        switch (column) {
        case 0:
            if (role == Qt::DisplayRole) {
                return client_text(item);
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text);
            }
            break;
        case 1:
            if (role == Qt::DisplayRole) {
                return device_label(item);
            }
            if (role == Qt::FontRole) {
                return bold_font();
            }
            if (role == SecondaryTextRole) {
                return QStringLiteral("SN: ")
                    + (item.equipo.serial.empty() ? QStringLiteral("—") : qs(item.equipo.serial));
            }
            break;
        case 2:
            if (role == Qt::DisplayRole) {
                return date_text(item.entrega);
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
            break;
        case 3:
            if (role == Qt::DisplayRole) {
                return date_text(item.vence);
            }
            if (role == Qt::FontRole) {
                return bold_font();
            }
            break;
        case 4:
            if (role == BadgeTextRole) {
                return QString::number(remaining) + days_suffix;
            }
            if (role == BadgeColorRole) {
                return velto::to_qcolor(coverage_color(palette, remaining));
            }
            break;
        default:
            break;
        }
        return {};
    });
}

void GarantiasState::render_expired()
{
    if (expired.empty()) {
        expired_model->reset_rows(1, [this](int, int column, int role) -> QVariant {
            if (column == 0 && role == Qt::DisplayRole) {
                return no_expired;
            }
            if (column == 0 && role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
            return {};
        });
        return;
    }
    expired_model->reset_rows(static_cast<int>(expired.size()), [this](int row, int column, int role) -> QVariant {
        const WarrantyRecord& item = expired[static_cast<std::size_t>(row)];
        switch (column) {
        case 0:
            if (role == Qt::DisplayRole) {
                return client_text(item);
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
            break;
        case 1:
            if (role == Qt::DisplayRole) {
                return device_label(item);
            }
            break;
        case 2:
            if (role == Qt::DisplayRole) {
                return date_text(item.vence);
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.danger);
            }
            break;
        case 3:
            if (role == Qt::DisplayRole) {
                return QString::number(item.dias) + covered_suffix;
            }
            if (role == Qt::ForegroundRole) {
                return velto::to_qcolor(palette.text_muted);
            }
            if (role == Qt::FontRole) {
                return bold_font(0, true);
            }
            break;
        default:
            break;
        }
        return {};
    });
}

void GarantiasState::reload()
{
    run_worker(
        *page,
        root.data(),
        loads,
        loads.begin(),
        [database = database, clock = clock] { return business::calculate_warranties(database->SessionLocal, *clock); },
        [this](business::WarrantyRun run) {
            active_value->setText(QString::number(run.active.size()));
            expiring_value->setText(QString::number(run.expiring));
            expired_value->setText(QString::number(run.expired.size()));
            active = std::move(run.active);
            expired = std::move(run.expired);
            render_active();
            render_expired();
        });
}

QTableView* make_table(RecordTableModel* model, const VeltoPalette& palette, const std::string& color)
{
    auto* table = make_record_table(model, palette, 56);
    // The heading takes the table's own colour rather than the accent.
    table->setObjectName(QStringLiteral("record_table")); // the helper's style sheet is keyed to this name
    velto::set_heading_tint(table, color, palette);
    return table;
}

QWidget* build(const std::shared_ptr<GarantiasState>& state)
{
    GarantiasState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("garantias_view"), palette);
    s.root = root;
    QObject::connect(root, &QObject::destroyed, [state] { state->loads.invalidate(); });
    s.days_suffix = source_text(QStringLiteral(" días"));
    s.covered_suffix = source_text(QStringLiteral(" días cubiertos"));
    s.no_active = source_text(QStringLiteral("No hay garantías activas"));
    s.no_expired = source_text(QStringLiteral("No hay garantías vencidas"));

    auto value = [&palette](const char* name) {
        auto* label = new QLabel(QStringLiteral("0"));
        label->setObjectName(QString::fromLatin1(name));
        velto::set_text_look(label, palette.text, 22, 700);
        return label;
    };
    s.active_value = value("active_value");
    s.expiring_value = value("expiring_value");
    s.expired_value = value("expired_value");

    s.active_model = new RecordTableModel({ source_text(QStringLiteral("Cliente")),
                                              source_text(QStringLiteral("Equipo")),
                                              source_text(QStringLiteral("Entregado")),
                                              source_text(QStringLiteral("Vence")),
                                              source_text(QStringLiteral("Cobertura")) },
        root);
    s.expired_model = new RecordTableModel({ source_text(QStringLiteral("Cliente")),
                                               source_text(QStringLiteral("Equipo")),
                                               source_text(QStringLiteral("Venció")),
                                               source_text(QStringLiteral("Duración")) },
        root);
    s.active_table = make_table(s.active_model, palette, palette.success);
    s.expired_table = make_table(s.expired_model, palette, palette.danger);

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* metrics = new velto::ResponsiveRow(12);
    metrics->setObjectName(QStringLiteral("metrics"));
    const velto::ColumnSpans half_third { { "sm", 6 }, { "md", 4 } };
    const velto::ColumnSpans whole_third { { "sm", 12 }, { "md", 4 } };
    metrics->add(velto::velto_metric_card(QStringLiteral("Garantías activas"),
                     s.active_value,
                     "VERIFIED_ROUNDED",
                     palette.success,
                     palette,
                     s.motion,
                     nullptr,
                     half_third),
        half_third);
    metrics->add(velto::velto_metric_card(QStringLiteral("Vencen en 7 días"),
                     s.expiring_value,
                     "NOTIFICATION_IMPORTANT_ROUNDED",
                     palette.warning,
                     palette,
                     s.motion,
                     nullptr,
                     half_third),
        half_third);
    metrics->add(velto::velto_metric_card(QStringLiteral("Historial vencido"),
                     s.expired_value,
                     "HISTORY_ROUNDED",
                     palette.danger,
                     palette,
                     s.motion,
                     nullptr,
                     whole_third),
        whole_third);

    auto* tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("warranty_tabs"));
    tabs->setDocumentMode(true);
    for (const auto& [table, label, icon, name] :
        { std::tuple { s.active_table, "VIGENTES", "TIMER_ROUNDED", "active_tab" },
            std::tuple { s.expired_table, "VENCIDAS", "HISTORY_TOGGLE_OFF_ROUNDED", "expired_tab" } }) {
        auto* holder = new QWidget;
        holder->setObjectName(QString::fromLatin1(name));
        auto* holder_column = new QVBoxLayout(holder);
        holder_column->setContentsMargins(10, 10, 10, 10);
        holder_column->addWidget(table);
        const int index = velto::add_tab(tabs, holder, QString::fromUtf8(label));
        tabs->setTabIcon(index, velto::make_icon(icon, velto::to_qcolor(palette.text), 18));
    }
    velto::set_tab_look(tabs, palette);
    velto::CardOptions card;
    card.padding = 4;
    card.motion = s.motion;
    card.bgcolor = palette.surface_soft;
    auto* table_panel = velto::velto_card(tabs, palette, card);
    table_panel->setObjectName(QStringLiteral("table_panel"));

    s.reload();

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("VERIFIED_USER_ROUNDED", palette.success, palette, 25, 50));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = velto::styled_text(QStringLiteral("Gestión de garantías"), palette.text, 25, true);
    title->setWordWrap(true);
    titles->addWidget(title);
    auto* subtitle = velto::styled_text(
        QStringLiteral("Coberturas, alertas y vencimientos sin perder el contexto"), palette.text_muted, 11, false);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(
        velto::velto_badge(QStringLiteral("PROTECCIÓN ACTIVA"), palette, palette.success, "SHIELD_ROUNDED"));
    auto* refresh =
        velto::make_icon_button("REFRESH_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Recargar"), root);
    refresh->setObjectName(QStringLiteral("btn_reload"));
    header->addWidget(refresh);
    QObject::connect(refresh, &QToolButton::clicked, root, guarded(*s.page, [&s] { s.reload(); }));

    column->addLayout(header);
    column->addWidget(metrics);
    column->addWidget(table_panel, 1);
    return root;
}

} // namespace

QWidget* GarantiasView(Page& page, const UserData& user_data)
{
    return GarantiasView(page, user_data, SystemClock::instance());
}

QWidget* GarantiasView(Page& page, const UserData& user_data, const Clock& clock)
{
    const ScreenContext context = screen_context(page, user_data);
    auto state = std::make_shared<GarantiasState>();
    state->page = context.page;
    state->database = context.database;
    state->palette = context.palette;
    state->motion = context.motion;
    state->clock = &clock;
    return build(state);
}

} // namespace qor::ui
