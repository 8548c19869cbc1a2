#include "ui/views/assistant_view.hpp"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/assistant/repository.hpp"
#include "core/persistence/database.hpp"
#include "core/preferences/locales.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/wheel_guard.hpp"
#include "ui/views/assistant_action_cards.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using assistant::AssistantResponse;
using velto::VeltoPalette;
using velto::VeltoRadii;

constexpr int SHELL_WIDTH = 438;
constexpr int SHELL_HEIGHT = 660;
constexpr int SHELL_RIGHT = 18;
constexpr int SHELL_BOTTOM = 76;
/// Kept free above the card when the window is too low for its full height.
constexpr int SHELL_TOP_MIN = 18;
constexpr int AURA_SIZE = 58;
constexpr double AURA_BUSY_SCALE = 1.1;
constexpr int BUBBLE_WIDTH = 310;

constexpr const char* IDLE_STATUS = "LOCAL · PRIVADO";
constexpr const char* BUSY_STATUS = "ANALIZANDO DATOS LOCALES…";
constexpr const char* ERROR_TITLE = "QOR Bot";
constexpr const char* ERROR_PREFIX = "No pude completar el análisis local: ";

struct Suggestion
{
    const char* label;
    std::string VeltoPalette::*color;
    const char* icon;
    const char* question;
};

// The questions go out in Spanish whatever the interface language: the engine reads all four.
const Suggestion SUGGESTIONS[] = {
    { "Ventas hoy", &VeltoPalette::accent, "POINT_OF_SALE_ROUNDED", "ventas de hoy" },
    { "Comparar mes", &VeltoPalette::info, "COMPARE_ARROWS_ROUNDED", "compara este mes con el anterior" },
    { "Quién debe", &VeltoPalette::warning, "ACCOUNT_BALANCE_WALLET_ROUNDED", "quién debe" },
    { "Stock bajo", &VeltoPalette::danger, "INVENTORY_2_ROUNDED", "stock bajo" },
};

QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string language_of(const preferences::PreferenceStore& prefs)
{
    return preferences::normalize_language(prefs.get("language", "es"));
}

std::string emotion_color(const VeltoPalette& palette, std::string_view emotion)
{
    if (emotion == "warning") {
        return palette.warning;
    }
    if (emotion == "happy") {
        return palette.success;
    }
    return palette.accent;
}

/// A label of plain text; `wrap` lets it break lines at any width it is given.
QLabel* text_label_of(const QString& shown, QWidget* parent, bool wrap)
{
    auto* label = new QLabel(shown, parent);
    label->setTextFormat(Qt::PlainText);
    if (wrap) {
        label->setWordWrap(true);
        // A long word or address must never widen the conversation.
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        label->setSizePolicy(policy);
    }
    return label;
}

/// A plain label in a palette colour.
QLabel* plain_label(const QString& shown, const std::string& color, int size, int weight, QWidget* parent, bool wrap)
{
    auto* label = text_label_of(shown, parent, wrap);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(css(color))
                             .arg(size)
                             .arg(weight));
    return label;
}

/// A label of the conversation, in the look the chat's sheet gives `role` (see chat_rules).
QLabel* chat_label(const QString& shown, std::string_view role, QWidget* parent, bool wrap)
{
    return velto::set_text_role(text_label_of(shown, parent, wrap), role);
}

/// The emphasised figures take the answer's trend colour.
std::string emphasis_role(const VeltoPalette& palette, const std::string& color)
{
    if (color == palette.warning) {
        return "chat_emphasis_warning";
    }
    return color == palette.success ? "chat_emphasis_success" : "chat_emphasis_accent";
}

/// The looks of the answers' texts, bubbles and dividers, parsed once with the chat's sheet however long the
/// conversation grows.
QString chat_rules(const VeltoPalette& palette)
{
    // White on the dark canvas; the light canvas under the tint needs the dark ink to be read.
    const std::string ink = velto::ink_on(velto::mix(palette.canvas_alt, palette.accent, 0.26));
    return velto::text_role_rules({ { std::string(CHAT_TITLE_ROLE), palette.text, 13, 700 },
               { std::string(CHAT_NOTE_ROLE), palette.text_muted, 10, 400 },
               { std::string(CHAT_MUTED_ROLE), palette.text_muted, 11, 400 },
               { "chat_body", palette.text, 12, 400 },
               { "chat_value", palette.text, 12, 500 },
               { "chat_name", palette.text, 12, 700 },
               { "chat_bubble", ink, 13, 400 },
               { "chat_emphasis_warning", palette.warning, 14, 700 },
               { "chat_emphasis_success", palette.success, 14, 700 },
               { "chat_emphasis_accent", palette.accent, 14, 700 } })
        + QStringLiteral("QFrame#assistant_user_bubble { background: %1; border: 1px solid %2; "
                         "border-top-left-radius: 18px; border-top-right-radius: 18px; "
                         "border-bottom-left-radius: 5px; border-bottom-right-radius: 18px; }"
                         "QFrame#assistant_card_divider { background: %3; border: none; }")
              .arg(css(velto::with_alpha(palette.accent, 0.26)),
                  css(velto::with_alpha(palette.accent, 0.55)),
                  css(palette.divider));
}

/// The round avatar whose size follows the busy state.
class Aura final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double scale READ scale WRITE set_scale)

public:
    Aura(const VeltoPalette& palette, const velto::VeltoMotion& motion, QWidget* parent)
        : QWidget(parent)
        , m_fill(velto::to_qcolor(velto::with_alpha(palette.accent, 0.08)))
        , m_border(velto::to_qcolor(velto::with_alpha(palette.accent, 0.35)))
        , m_accent(velto::to_qcolor(palette.accent))
    {
        setObjectName(QStringLiteral("assistant_aura"));
        // Room for the busy size, so growing never shifts the header.
        const int room = static_cast<int>(std::ceil(AURA_SIZE * AURA_BUSY_SCALE));
        setFixedSize(room, room);
        if (!motion.reduced) {
            m_animation = new QPropertyAnimation(this, "scale", this);
            m_animation->setDuration(motion.standard_ms);
            // The standard ease-out curve: cubic (0, 0, 0.58, 1).
            QEasingCurve ease_out(QEasingCurve::BezierSpline);
            ease_out.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
            m_animation->setEasingCurve(ease_out);
        }
        setProperty("animation_ms", m_animation == nullptr ? 0 : motion.standard_ms);
    }

    [[nodiscard]] double scale() const noexcept
    {
        return m_scale;
    }
    void set_scale(double scale)
    {
        m_scale = scale;
        update();
    }
    /// The scale the avatar shows or is moving to.
    [[nodiscard]] double target_scale() const noexcept
    {
        return m_target;
    }
    void animate_to(double scale)
    {
        m_target = scale;
        setProperty("target_scale", scale);
        if (m_animation == nullptr) {
            set_scale(scale);
            return;
        }
        m_animation->stop();
        m_animation->setStartValue(m_scale);
        m_animation->setEndValue(scale);
        m_animation->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        const double radius = AURA_SIZE / 2.0 * m_scale - 0.5;
        painter.setPen(QPen(m_border, 1));
        painter.setBrush(m_fill);
        painter.drawEllipse(centre, radius, radius);
        painter.setFont(velto::icon_font(static_cast<int>(std::lround(30 * m_scale))));
        painter.setPen(m_accent);
        painter.drawText(rect(), Qt::AlignCenter, velto::icon_glyph("SMART_TOY_ROUNDED"));
    }

private:
    QColor m_fill;
    QColor m_border;
    QColor m_accent;
    double m_scale = 1.0;
    double m_target = 1.0;
    QPropertyAnimation* m_animation = nullptr;
};

/// A rounded box that shows a press ink and runs its handler on a click.
class PressBox final : public QFrame
{
    Q_OBJECT

public:
    PressBox(QColor fill, QColor border, QColor ink, int radius, std::function<void()> on_click, QWidget* parent)
        : QFrame(parent)
        , m_fill(std::move(fill))
        , m_border(std::move(border))
        , m_ink(std::move(ink))
        , m_radius(radius)
        , m_on_click(std::move(on_click))
    {
        setCursor(Qt::PointingHandCursor);
    }
    void click()
    {
        if (m_on_click) {
            m_on_click();
        }
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            m_pressed = true;
            update();
        }
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        event->accept();
        if (event->button() != Qt::LeftButton || !m_pressed) {
            return;
        }
        m_pressed = false;
        update();
        if (rect().contains(event->position().toPoint())) {
            click();
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = std::min<qreal>(m_radius, std::min(box.width(), box.height()) / 2.0);
        QPainterPath shape;
        shape.addRoundedRect(box, radius, radius);
        painter.fillPath(shape, m_fill);
        if (m_pressed) {
            painter.fillPath(shape, m_ink);
        }
        if (m_border.alpha() > 0) {
            painter.setPen(QPen(m_border, 1));
            painter.drawPath(shape);
        }
    }

private:
    QColor m_fill;
    QColor m_border;
    QColor m_ink;
    int m_radius;
    bool m_pressed = false;
    std::function<void()> m_on_click;
};

/// What a question's worker hands back: the answer, or the text of what went wrong.
struct Answer
{
    std::optional<AssistantResponse> response;
    std::string error;
};

/// Withdrawn with the panel: while the store holds the listener, the listener holds this.
struct ListenerToken
{
};

/// An answer's debt as the customer rows show it, whatever the region: "RD$1,234.50", "$-50.00".
std::string debt_text(const std::string& symbol, double debt)
{
    return symbol + text::format_fixed(debt, 2, true);
}

/// The panel's root: the dimming veil over the whole window with the chat card at its bottom right.
class AssistantPanel final : public QWidget
{
    Q_OBJECT

public:
    AssistantPanel(Page& page, AssistantViewOptions options);
    ~AssistantPanel() override;
    AssistantPanel(const AssistantPanel&) = delete;
    AssistantPanel& operator=(const AssistantPanel&) = delete;

    [[nodiscard]] std::weak_ptr<ListenerToken> listener_token() const
    {
        return m_listener_token;
    }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void build_services();
    QWidget* build_header();
    QWidget* build_footer();
    void place_shell();

    // The conversation.
    void append(QWidget* row_content, const char* entry, bool stretch_before = false);
    void submit(const QString& suggested = {});
    void submit_selected(const std::string& query, const std::string& client_id);
    void ask(const std::string& query, const std::optional<std::string>& client_id);
    void finish(const Answer& answer);
    void render(const AssistantResponse& response);
    void set_busy(bool busy);
    void user_bubble(const QString& text);
    QWidget* bot_text(const QString& title, const QString& message, const QString& emotion = QStringLiteral("calm"));
    void metric_card(const AssistantResponse& response);
    void client_rows(const AssistantResponse& response);
    void action_card(const AssistantCardBuilder& builder, const AssistantResponse& response);
    void speak(const std::string& text);
    void notify(const QString& message, const QString& color);
    void close_panel();
    void preference_changed(const preferences::PreferenceValues& changed, const json::Object& snapshot);

    // The veil lets clicks through to the window under it.
    [[nodiscard]] bool over_shell(const QPointF& position) const;
    [[nodiscard]] QWidget* widget_below(const QPointF& global_position);
    void forward_mouse(QMouseEvent* event, QWidget* target);

    QPointer<Page> m_page;
    AssistantViewOptions m_options;
    preferences::PagePreferenceStore* m_prefs = nullptr;
    VeltoPalette m_palette;
    velto::VeltoMotion m_motion;
    std::shared_ptr<const assistant::LocalAssistantEngine> m_engine;
    std::string m_engine_missing;
    AssistantChat m_chat;
    std::function<void()> m_unsubscribe;
    std::weak_ptr<ListenerToken> m_listener_token;

    QFrame* m_shell = nullptr;
    QWidget* m_chat_list = nullptr;
    QVBoxLayout* m_chat_layout = nullptr;
    QScrollArea* m_chat_area = nullptr;
    QLabel* m_bot_name = nullptr;
    QLabel* m_status = nullptr;
    Aura* m_aura = nullptr;
    QLineEdit* m_input = nullptr;
    QPointer<QWidget> m_press_target;
};

AssistantPanel::AssistantPanel(Page& page, AssistantViewOptions options)
    : m_page(&page)
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("assistant_panel"));
    // The page lays this control over its whole window instead of docking it at the side.
    setProperty("qor_overlay_fill", true);
    if (!m_options.whatsapp_card) {
        m_options.whatsapp_card = ::qor::ui::whatsapp_card;
    }
    if (!m_options.report_card) {
        m_options.report_card = ::qor::ui::report_card;
    }
    m_prefs = &page_preferences(page);
    m_palette = velto::palette_for(text_form(m_prefs->get("theme_mode", "dark"), "dark"),
        text_form(m_prefs->get("accent_color", std::string(velto::DEFAULT_ACCENT)), velto::DEFAULT_ACCENT));
    m_motion = velto::motion_tokens(m_prefs->get("reduce_motion", false).truthy());
    build_services();

    m_chat.page = &page;
    m_chat.palette = m_palette;
    m_chat.prefs = m_prefs;
    m_chat.bot_text = [this](const QString& title, const QString& message, const QString& emotion) {
        return bot_text(title, message, emotion);
    };
    m_chat.notify = [this](const QString& message, const QString& color) { notify(message, color); };

    m_shell = new QFrame(this);
    m_shell->setObjectName(QStringLiteral("assistant_shell"));
    m_shell->setAttribute(Qt::WA_StyledBackground, true);
    m_shell->setStyleSheet(
        QStringLiteral("QFrame#assistant_shell { background: %1; border: 1px solid %2; border-radius: 26px; }")
            .arg(css(m_palette.canvas_alt), css(m_palette.divider)));
    auto* column = new QVBoxLayout(m_shell);
    // Inside the border, so the header and footer keep to the rounded edge.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    column->addWidget(build_header());

    m_chat_area = new QScrollArea(m_shell);
    m_chat_area->setObjectName(QStringLiteral("assistant_chat"));
    m_chat_area->setWidgetResizable(true);
    m_chat_area->setFrameShape(QFrame::NoFrame);
    m_chat_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chat_area->setStyleSheet(velto::screen_style_sheet(m_palette)
        + QStringLiteral("QScrollArea { background: transparent; }") + chat_rules(m_palette));
    m_chat_list = new QWidget;
    m_chat_list->setObjectName(QStringLiteral("assistant_chat_list"));
    m_chat_list->setStyleSheet(QStringLiteral("QWidget#assistant_chat_list { background: transparent; }"));
    m_chat_layout = new QVBoxLayout(m_chat_list);
    m_chat_layout->setContentsMargins(14, 14, 14, 14);
    m_chat_layout->setSpacing(12);
    m_chat_layout->addStretch(1);
    m_chat_area->setWidget(m_chat_list);
    m_chat_area->viewport()->setAutoFillBackground(false);
    // The newest entry stays in view: every growth of the list scrolls to its end.
    QObject::connect(
        m_chat_area->verticalScrollBar(), &QScrollBar::rangeChanged, m_chat_area, [this](int, int maximum) {
            m_chat_area->verticalScrollBar()->setValue(maximum);
        });
    column->addWidget(m_chat_area, 1);
    column->addWidget(build_footer());

    bot_text(qtext(text_form(m_prefs->get("assistant_name", "QOR Bot"), "QOR Bot")),
        qtext(preferences::tr("assistant.welcome", language_of(*m_prefs))),
        QStringLiteral("happy"));

    auto token = std::make_shared<ListenerToken>();
    m_listener_token = token;
    m_unsubscribe = m_prefs->subscribe([alive = QPointer<AssistantPanel>(this), token](
                                           const preferences::PreferenceValues& changed, const json::Object& snapshot) {
        // The store calls from the thread that changed the preference; widgets live on the UI thread.
        if (QThread::currentThread() == qApp->thread()) {
            if (!alive.isNull()) {
                alive->preference_changed(changed, snapshot);
            }
            return;
        }
        QMetaObject::invokeMethod(
            qApp,
            [alive, changed, snapshot] {
                if (!alive.isNull()) {
                    alive->preference_changed(changed, snapshot);
                }
            },
            Qt::QueuedConnection);
    });
    hide();
}

AssistantPanel::~AssistantPanel()
{
    if (m_unsubscribe) {
        m_unsubscribe();
    }
}

void AssistantPanel::build_services()
{
    const std::shared_ptr<preferences::PagePreferenceStore> store = m_page->_qor_preference_store;
    std::shared_ptr<const assistant::BusinessFigures> figures = m_options.figures;
    if (const auto database = m_page->qor_database) {
        auto repository = std::make_shared<const assistant::SqlBusinessRepository>(database->SessionLocal);
        if (!figures) {
            figures = assistant::sql_business_figures(repository);
        }
        // The service keeps a reference to the repository: it owns it for as long as a card holds it.
        auto* service = new reports::LocalReportService(*repository, store.get());
        m_chat.reports = std::shared_ptr<const reports::LocalReportService>(
            service, [repository, store](const reports::LocalReportService* held) { delete held; });
    }
    if (!figures) {
        m_engine_missing = "La base de datos no está disponible.";
        return;
    }
    // Workers may finish after the panel: the engine keeps the store it reads alive.
    auto* engine =
        new assistant::LocalAssistantEngine(figures, assistant::AssistantPreferences(store.get()), m_options.now);
    m_engine = std::shared_ptr<const assistant::LocalAssistantEngine>(
        engine, [store](const assistant::LocalAssistantEngine* held) { delete held; });
}

QWidget* AssistantPanel::build_header()
{
    auto* header = new QFrame(m_shell);
    header->setObjectName(QStringLiteral("assistant_header"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setStyleSheet(QStringLiteral("QFrame#assistant_header { background: %1; border-top-left-radius: 25px; "
                                         "border-top-right-radius: 25px; }")
                              .arg(css(m_palette.surface)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    m_aura = new Aura(m_palette, m_motion, header);
    row->addWidget(m_aura);

    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    // The name is the owner's own word: shown as stored, cut at the card's edge when very long.
    m_bot_name = plain_label(
        qtext(text_form(m_prefs->get("assistant_name", "QOR Bot"), "QOR Bot")), m_palette.text, 17, 700, header, false);
    m_bot_name->setObjectName(QStringLiteral("assistant_name"));
    m_bot_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(m_bot_name);
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(4);
    status_row->addWidget(velto::make_icon_label("LOCK_ROUNDED", velto::to_qcolor(m_palette.success), 11, header));
    m_status = plain_label(source_text(QString::fromUtf8(IDLE_STATUS)), m_palette.success, 9, 700, header, false);
    m_status->setObjectName(QStringLiteral("assistant_status"));
    status_row->addWidget(m_status);
    status_row->addStretch(1);
    names->addLayout(status_row);
    row->addLayout(names, 1);

    // White reads on the dark header; on the light one the same button would vanish.
    auto* close = make_icon_button(
        "CLOSE_ROUNDED", velto::to_qcolor(velto::ink_on(m_palette.surface)), QStringLiteral("Cerrar"), header);
    close->setObjectName(QStringLiteral("assistant_close"));
    QObject::connect(close, &QToolButton::clicked, this, guarded(*m_page, [this] { close_panel(); }));
    row->addWidget(close);
    return header;
}

QWidget* AssistantPanel::build_footer()
{
    auto* footer = new QFrame(m_shell);
    footer->setObjectName(QStringLiteral("assistant_footer"));
    footer->setAttribute(Qt::WA_StyledBackground, true);
    footer->setStyleSheet(QStringLiteral("QFrame#assistant_footer { background: %1; border-bottom-left-radius: 25px; "
                                         "border-bottom-right-radius: 25px; }")
                              .arg(css(m_palette.surface)));
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(9);

    // One row when the four chips fit the card, two otherwise: no chip is ever left out of sight.
    auto* chips = new QWidget(footer);
    chips->setObjectName(QStringLiteral("assistant_suggestions"));
    auto* chip_rows = new QVBoxLayout(chips);
    chip_rows->setContentsMargins(0, 0, 0, 0);
    chip_rows->setSpacing(7);
    std::vector<PressBox*> made;
    int needed = 0;
    for (const Suggestion& suggestion : SUGGESTIONS) {
        const std::string& color = m_palette.*suggestion.color;
        const QString question = QString::fromUtf8(suggestion.question);
        auto* chip = new PressBox(Qt::transparent,
            Qt::transparent,
            velto::to_qcolor(velto::with_alpha(color, 0.16)),
            20,
            guarded(*m_page, [this, question] { submit(question); }),
            chips);
        chip->setObjectName(QStringLiteral("assistant_chip"));
        chip->setProperty("question", question);
        auto* inside = new QHBoxLayout(chip);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->addWidget(velto::velto_badge(QString::fromUtf8(suggestion.label), m_palette, color, suggestion.icon));
        for (auto* part : chip->findChildren<QWidget*>()) {
            part->ensurePolished();
        }
        chip->layout()->invalidate();
        needed += chip->sizeHint().width() + (made.empty() ? 0 : 7);
        made.push_back(chip);
    }
    const bool one_row = needed <= SHELL_WIDTH - 2 - 24;
    QHBoxLayout* row = nullptr;
    for (std::size_t index = 0; index < made.size(); ++index) {
        if (row == nullptr || (!one_row && index == made.size() / 2)) {
            if (row != nullptr) {
                row->addStretch(1);
            }
            row = new QHBoxLayout;
            row->setSpacing(7);
            chip_rows->addLayout(row);
        }
        row->addWidget(made[index]);
    }
    row->addStretch(1);
    column->addWidget(chips);

    auto* input_row = new QHBoxLayout;
    m_input = new QLineEdit(footer);
    m_input->setObjectName(QStringLiteral("assistant_input"));
    m_input->setPlaceholderText(qtext(preferences::tr("assistant.placeholder", language_of(*m_prefs))));
    m_input->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 22px; "
                       "font-size: 12px; padding: 10px 14px; }"
                       "QLineEdit:focus { border-color: %4; }")
            .arg(css(m_palette.surface_soft), css(m_palette.text), css(m_palette.divider), css(m_palette.accent)));
    // Qt drops a radius above half the height: the pill needs the full 44.
    m_input->setFixedHeight(44);
    QObject::connect(m_input, &QLineEdit::returnPressed, this, guarded(*m_page, [this] { submit(); }));
    input_row->addWidget(m_input, 1);
    auto* send = make_icon_button("SEND_ROUNDED", velto::to_qcolor(m_palette.accent), QStringLiteral("Enviar"), footer);
    send->setObjectName(QStringLiteral("assistant_send"));
    QObject::connect(send, &QToolButton::clicked, this, guarded(*m_page, [this] { submit(); }));
    input_row->addWidget(send);
    column->addLayout(input_row);
    return footer;
}

// ---------------------------------------------------------------------------------------------------------
// The veil and the card's place

void AssistantPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), velto::to_qcolor(velto::with_alpha("#000000", 0.2)));
}

void AssistantPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place_shell();
}

void AssistantPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown over whatever the window holds now, whoever shows it.
    if (QWidget* window_layer = parentWidget()) {
        setGeometry(window_layer->rect());
        raise();
    }
    // Opened to ask: the question field takes the keyboard.
    m_input->setFocus(Qt::OtherFocusReason);
}

void AssistantPanel::place_shell()
{
    // Full size wherever it fits; a low window shortens the card rather than cutting off its header.
    const int width = std::max(0, std::min(SHELL_WIDTH, this->width() - SHELL_RIGHT));
    const int height = std::max(0, std::min(SHELL_HEIGHT, this->height() - SHELL_BOTTOM - SHELL_TOP_MIN));
    m_shell->setGeometry(this->width() - SHELL_RIGHT - width, this->height() - SHELL_BOTTOM - height, width, height);
}

bool AssistantPanel::over_shell(const QPointF& position) const
{
    return m_shell->geometry().contains(position.toPoint());
}

QWidget* AssistantPanel::widget_below(const QPointF& global_position)
{
    QWidget* top = window();
    if (top == this) {
        return nullptr;
    }
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    QWidget* below = top->childAt(top->mapFromGlobal(global_position.toPoint()));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    return below == nullptr ? top : below;
}

void AssistantPanel::forward_mouse(QMouseEvent* event, QWidget* target)
{
    if (target == nullptr) {
        return;
    }
    QMouseEvent copy(event->type(),
        target->mapFromGlobal(event->globalPosition()),
        event->scenePosition(),
        event->globalPosition(),
        event->button(),
        event->buttons(),
        event->modifiers(),
        event->pointingDevice());
    QCoreApplication::sendEvent(target, &copy);
}

void AssistantPanel::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (over_shell(event->position())) {
        return;
    }
    // The veil has no handler of its own: the window under it (the assistant button) gets the click.
    m_press_target = widget_below(event->globalPosition());
    forward_mouse(event, m_press_target.data());
}

void AssistantPanel::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    QPointer<QWidget> target = m_press_target;
    m_press_target = nullptr;
    forward_mouse(event, target.data());
}

void AssistantPanel::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    if (!over_shell(event->position())) {
        m_press_target = widget_below(event->globalPosition());
        forward_mouse(event, m_press_target.data());
    }
}

void AssistantPanel::wheelEvent(QWheelEvent* event)
{
    event->accept();
    if (over_shell(event->position())) {
        return;
    }
    QWidget* target = widget_below(event->globalPosition());
    if (target == nullptr) {
        return;
    }
    (void)velto::send_wheel(target, *event, target->mapFromGlobal(event->globalPosition()));
}

void AssistantPanel::close_panel()
{
    hide();
    if (!m_page.isNull()) {
        m_page->update();
    }
}

void AssistantPanel::preference_changed(const preferences::PreferenceValues& changed, const json::Object& snapshot)
{
    const auto changed_key = [&changed](std::string_view key) {
        return std::any_of(changed.begin(), changed.end(), [key](const auto& entry) { return entry.first == key; });
    };
    const auto value = [&snapshot](const char* key) {
        const auto found = snapshot.find(key);
        return found == snapshot.end() ? json::Value() : found->second;
    };
    if (changed_key("assistant_name")) {
        m_bot_name->setText(qtext(text_form(value("assistant_name"))));
    }
    if (changed_key("language")) {
        const std::string language = preferences::normalize_language(value("language"));
        m_input->setPlaceholderText(qtext(preferences::tr("assistant.placeholder", language)));
        m_status->setText(qtext(preferences::tr_source(IDLE_STATUS, language)));
    }
}

// ---------------------------------------------------------------------------------------------------------
// The conversation

void AssistantPanel::append(QWidget* row_content, const char* entry, bool stretch_before)
{
    auto* row = new QWidget(m_chat_list);
    row->setObjectName(QStringLiteral("assistant_entry"));
    row->setProperty("entry", QString::fromLatin1(entry));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (stretch_before) {
        layout->addStretch(1);
    }
    layout->addWidget(row_content, stretch_before ? 0 : 1);
    // Before the closing stretch, so entries stack from the top.
    m_chat_layout->insertWidget(m_chat_layout->count() - 1, row);
    row->show();
}

void AssistantPanel::submit(const QString& suggested)
{
    const bool from_chip = !suggested.isEmpty();
    const QString query = (from_chip ? suggested : m_input->text()).trimmed();
    if (query.isEmpty()) {
        return;
    }
    if (!from_chip) {
        m_input->clear();
    }
    user_bubble(query);
    ask(ss(query), std::nullopt);
}

void AssistantPanel::submit_selected(const std::string& query, const std::string& client_id)
{
    ask(query, client_id);
}

void AssistantPanel::ask(const std::string& query, const std::optional<std::string>& client_id)
{
    set_busy(true);
    std::shared_ptr<const assistant::LocalAssistantEngine> engine = m_engine;
    std::string missing = m_engine_missing;
    // Every question has its own sequence: no answer replaces another, each is shown when it arrives.
    LoadSequence own;
    const std::uint64_t ticket = own.begin();
    run_worker(
        *m_page,
        this,
        own,
        ticket,
        [engine, query, client_id, missing] {
            Answer answer;
            try {
                if (!engine) {
                    throw RuntimeError(missing);
                }
                answer.response = engine->respond(query, client_id);
            } catch (const std::exception& failure) {
                answer.error = failure.what();
            } catch (...) {
                answer.error = "";
            }
            return answer;
        },
        [this](const Answer& answer) { finish(answer); });
}

void AssistantPanel::finish(const Answer& answer)
{
    try {
        if (!answer.response) {
            throw RuntimeError(answer.error);
        }
        render(*answer.response);
    } catch (const std::exception& failure) {
        try {
            bot_text(QString::fromUtf8(ERROR_TITLE),
                QString::fromUtf8(ERROR_PREFIX) + qtext(failure.what()),
                QStringLiteral("warning"));
        } catch (...) { // NOLINT(bugprone-empty-catch): the idle display below still follows
        }
    }
    set_busy(false);
}

void AssistantPanel::render(const AssistantResponse& response)
{
    const std::string& kind = response.kind;
    if (kind == "text") {
        bot_text(qtext(response.title), qtext(response.message), qtext(response.emotion));
    } else if (kind == "client" || kind == "comparison" || kind == "metrics") {
        metric_card(response);
    } else if (kind == "disambiguation" || kind == "clients") {
        if (!response.metrics.empty()) {
            metric_card(response);
        }
        if (!response.candidates.empty()) {
            client_rows(response);
        }
        return;
    } else if (kind == "whatsapp_draft") {
        action_card(m_options.whatsapp_card, response);
    } else if (kind == "report") {
        action_card(m_options.report_card, response);
        return;
    }
    std::string narration = response.message;
    if (narration.empty()) {
        for (const auto& metric : response.metrics) {
            narration += (narration.empty() ? "" : ". ") + metric.label + ": " + metric.value;
        }
    }
    if (!narration.empty()) {
        speak(response.title + ". " + narration);
    }
}

void AssistantPanel::action_card(const AssistantCardBuilder& builder, const AssistantResponse& response)
{
    if (QWidget* card = builder(response, m_chat)) {
        append(card, "card");
    }
}

void AssistantPanel::speak(const std::string& text)
{
    if (!m_options.speech) {
        return;
    }
    // Read now, for this answer; the speech thread touches neither the panel nor the store.
    platform::VoiceSettings settings;
    settings.enabled = m_prefs->get("assistant_voice_enabled", true).truthy();
    if (!settings.enabled) {
        return;
    }
    const std::optional<double> position = loose::to_float(m_prefs->get("assistant_voice_id", json::Value(0)));
    const std::optional<double> rate = loose::to_float(m_prefs->get("assistant_voice_rate", json::Value(165)));
    if (!position || !rate || !std::isfinite(*position) || !std::isfinite(*rate)) {
        return; // a setting that is not a number ends this answer's speech, silently
    }
    // Any position beyond the list keeps the default voice; no stored number may overflow the cast.
    constexpr double INT_LIMIT = std::numeric_limits<int>::max();
    settings.voice_position = static_cast<int>(std::clamp(*position, -1.0, INT_LIMIT));
    settings.words_per_minute = *rate == 0.0 ? 165 : static_cast<int>(std::clamp(*rate, 1.0, INT_LIMIT));
    auto task = [factory = m_options.speech, settings, text] { platform::speak_answer(factory, settings, text); };
    if (m_options.run_speech) {
        m_options.run_speech(std::move(task));
    } else {
        std::thread(std::move(task)).detach();
    }
}

void AssistantPanel::set_busy(bool busy)
{
    m_aura->animate_to(busy ? AURA_BUSY_SCALE : 1.0);
    m_status->setText(qtext(preferences::tr_source(busy ? BUSY_STATUS : IDLE_STATUS, language_of(*m_prefs))));
}

void AssistantPanel::user_bubble(const QString& text)
{
    auto* bubble = new QFrame;
    bubble->setObjectName(QStringLiteral("assistant_user_bubble"));
    bubble->setAttribute(Qt::WA_StyledBackground, true);
    bubble->setFixedWidth(BUBBLE_WIDTH);
    auto* layout = new QVBoxLayout(bubble);
    layout->setContentsMargins(14, 10, 14, 10);
    // The question is shown as typed: it is the owner's own text, not an interface phrase.
    auto* label = chat_label(text, "chat_bubble", bubble, true);
    label->setObjectName(QStringLiteral("assistant_bubble_text"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    append(bubble, "user", true);
}

QWidget* AssistantPanel::bot_text(const QString& title, const QString& message, const QString& emotion)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    auto* head = new QHBoxLayout;
    head->setSpacing(9);
    const std::string icon_color = emotion_color(m_palette, ss(emotion));
    auto* icon = velto::painted_icon("AUTO_AWESOME_ROUNDED", icon_color, 16, 34, content);
    icon->setObjectName(QStringLiteral("assistant_card_icon"));
    icon->setProperty("color", qtext(icon_color));
    head->addWidget(icon);
    auto* title_label = chat_label(source_text(title), CHAT_TITLE_ROLE, content, true);
    title_label->setObjectName(QStringLiteral("assistant_card_title"));
    head->addWidget(title_label, 1);
    column->addLayout(head);
    auto* body = new QLabel(content);
    body->setObjectName(QStringLiteral("assistant_card_message"));
    body->setTextFormat(Qt::MarkdownText);
    body->setText(message);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    body->setSizePolicy(policy);
    velto::set_text_role(body, "chat_body");
    column->addWidget(body);

    velto::CardOptions options;
    options.padding = 12;
    options.radius = VeltoRadii::MEDIUM;
    options.bgcolor = m_palette.surface_high;
    auto* card = velto::velto_card(content, m_palette, options);
    card->setProperty("assistant_card", QStringLiteral("text"));
    card->setProperty("emotion", emotion);
    append(card, "bot");
    return card;
}

void AssistantPanel::metric_card(const AssistantResponse& response)
{
    const std::string trend_color = emotion_color(m_palette, response.emotion);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    auto* icon = velto::painted_icon("QUERY_STATS_ROUNDED", trend_color, 17, 36, content);
    icon->setObjectName(QStringLiteral("assistant_card_icon"));
    icon->setProperty("color", qtext(trend_color));
    head->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = chat_label(source_text(qtext(response.title)), CHAT_TITLE_ROLE, content, true);
    title->setObjectName(QStringLiteral("assistant_card_title"));
    texts->addWidget(title);
    if (response.message.empty()) {
        texts->addWidget(new QWidget(content));
    } else {
        auto* message = chat_label(qtext(response.message), CHAT_NOTE_ROLE, content, true);
        message->setObjectName(QStringLiteral("assistant_card_message"));
        texts->addWidget(message);
    }
    head->addLayout(texts, 1);
    column->addLayout(head);

    auto* divider = new QFrame(content);
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("assistant_card_divider"));
    column->addWidget(divider);

    for (const auto& metric : response.metrics) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = chat_label(qtext(metric.label), CHAT_MUTED_ROLE, content, true);
        label->setObjectName(QStringLiteral("assistant_metric_label"));
        row->addWidget(label, 1);
        const std::string value_color = metric.emphasis ? trend_color : m_palette.text;
        auto* value = chat_label(qtext(metric.value),
            metric.emphasis ? emphasis_role(m_palette, trend_color) : "chat_value",
            content,
            false);
        value->setObjectName(QStringLiteral("assistant_metric_value"));
        value->setProperty("color", qtext(value_color));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(value);
        column->addLayout(row);
    }

    velto::CardOptions options;
    options.padding = 13;
    options.radius = VeltoRadii::MEDIUM;
    options.bgcolor = m_palette.surface_high;
    auto* card = velto::velto_card(content, m_palette, options);
    card->setProperty("assistant_card", QStringLiteral("metrics"));
    append(card, "metrics");
}

void AssistantPanel::client_rows(const AssistantResponse& response)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* title = chat_label(source_text(qtext(response.title)), CHAT_TITLE_ROLE, content, true);
    title->setObjectName(QStringLiteral("assistant_card_title"));
    column->addWidget(title);
    if (!response.message.empty()) {
        auto* message = chat_label(qtext(response.message), CHAT_MUTED_ROLE, content, true);
        message->setObjectName(QStringLiteral("assistant_card_message"));
        column->addWidget(message);
    }
    for (const auto& candidate : response.candidates) {
        const QString phone =
            candidate.phone.empty() ? source_text(QStringLiteral("Sin teléfono")) : qtext(candidate.phone);
        const QString subtitle =
            phone + QStringLiteral("  ·  ") + qtext(debt_text(candidate.currency_symbol, candidate.debt));
        const std::string query = response.context_query;
        const std::string client_id = candidate.client_id;
        auto* row = new PressBox(velto::to_qcolor(m_palette.surface_soft),
            velto::to_qcolor(m_palette.divider),
            velto::to_qcolor(velto::with_alpha(m_palette.accent, 0.12)),
            12,
            guarded(*m_page, [this, query, client_id] { submit_selected(query, client_id); }),
            content);
        row->setObjectName(QStringLiteral("assistant_client_row"));
        row->setProperty("client_id", qtext(client_id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(9, 9, 9, 9);
        line->setSpacing(8);
        line->addWidget(velto::painted_icon("PERSON_ROUNDED", m_palette.info, 15, 32, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = chat_label(qtext(candidate.name), "chat_name", row, true);
        name->setObjectName(QStringLiteral("assistant_client_name"));
        texts->addWidget(name);
        auto* detail = chat_label(subtitle, CHAT_NOTE_ROLE, row, true);
        detail->setObjectName(QStringLiteral("assistant_client_subtitle"));
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        line->addWidget(velto::pixmap_icon("CHEVRON_RIGHT_ROUNDED", m_palette.text_muted, 24, row));
        column->addWidget(row);
    }

    velto::CardOptions options;
    options.padding = 12;
    options.radius = VeltoRadii::MEDIUM;
    options.bgcolor = m_palette.surface_high;
    auto* card = velto::velto_card(content, m_palette, options);
    card->setProperty("assistant_card", QStringLiteral("clients"));
    append(card, "clients");
}

void AssistantPanel::notify(const QString& message, const QString& color)
{
    if (m_page.isNull()) {
        return;
    }
    m_page->show_snack(message, color.isEmpty() ? m_palette.info : ss(color));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

QWidget* AssistantView(Page& page, const UserData& user_data)
{
    AssistantViewOptions options;
    options.speech = system_speech_engine();
    return AssistantView(page, user_data, std::move(options));
}

QWidget* AssistantView(Page& page, const UserData& /*user_data*/, AssistantViewOptions options)
{
    return new AssistantPanel(page, std::move(options));
}

platform::SpeechEngineFactory system_speech_engine()
{
    static std::atomic<bool> absent { false };
    return []() -> std::shared_ptr<platform::SpeechEngine> {
        if (absent.load()) {
            return nullptr;
        }
        try {
            return std::make_shared<platform::EspeakSpeechEngine>();
        } catch (const std::exception&) {
            absent.store(true); // no voices on this computer: the panel answers in writing only
            return nullptr;
        }
    };
}

std::function<bool()> assistant_listener_probe(QWidget* panel)
{
    auto* assistant = qobject_cast<AssistantPanel*>(panel);
    if (assistant == nullptr) {
        return [] { return false; };
    }
    return [token = assistant->listener_token()] { return !token.expired(); };
}

} // namespace qor::ui

#include "assistant_view.moc"
