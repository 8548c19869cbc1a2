/*
 * Builds the assistant's chat panel, a dimming veil with a chat card at its bottom right, and runs
 * its conversation. A typed, suggested or picked question goes through ask to a worker, which
 * calls the engine; the response comes back through finish and render, which add a card and may
 * have it spoken. Failures take the unanswered hook and end as a bubble. The constructor needs its
 * order: preferences, then palette and services, then widgets, then the welcome entry and the
 * preference subscription. Worker and speech tasks hold shared or copied data, while widgets are
 * touched on the UI thread.
 */
#include "ui/views/assistant/assistant_view.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/assistant/repository.hpp"
#include "core/assistant/voice.hpp"
#include "core/persistence/database.hpp"
#include "core/preferences/locales.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/wheel_guard.hpp"
#include "ui/views/assistant/answer_cards.hpp"
#include "ui/views/assistant/assistant_action_cards.hpp"
#include "ui/views/assistant/chat_widgets.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using assistant::AssistantResponse;
using assistant_panel::Aura;
using assistant_panel::AURA_BUSY_SCALE;
using assistant_panel::chat_label;
using assistant_panel::chat_rules;
using assistant_panel::clients_card;
using assistant_panel::emotion_color;
using assistant_panel::metrics_card;
using assistant_panel::PressBox;
using assistant_panel::qtext;
using assistant_panel::suggestion_chips;
using assistant_panel::text_card;
using assistant_panel::text_label_of;
using velto::VeltoPalette;
using velto::VeltoRadii;

// The card gets its full size in a window at least 456 wide (438 + 18) and 754 high (660 + 76 +
// 18); place_shell shrinks it below that.
constexpr int SHELL_WIDTH = 438;
constexpr int SHELL_HEIGHT = 660;
constexpr int SHELL_RIGHT = 18;
constexpr int SHELL_BOTTOM = 76;
/// Kept free above the card when the window is too low for its full height.
constexpr int SHELL_TOP_MIN = 18;
constexpr int BUBBLE_WIDTH = 310;

// The two status lines are source phrases: tr_source looks up their translation by this very text,
// so rewording one here also changes what it is looked up by.
constexpr const char* IDLE_STATUS = "LOCAL · PRIVADO";
constexpr const char* BUSY_STATUS = "ANALIZANDO DATOS LOCALES…";
constexpr const char* ERROR_TITLE = "QOR Bot";
constexpr const char* ERROR_PREFIX = "No pude completar el análisis local: ";

// Reads the store at each call, so a status line set after a language change already uses the new
// language.
std::string language_of(const preferences::PreferenceStore& prefs)
{
    return preferences::normalize_language(prefs.get("language", "es"));
}

/// A plain label in a palette colour.
QLabel* plain_label(const QString& shown, const std::string& color, int size, int weight, QWidget* parent, bool wrap)
{
    return velto::set_text_look(text_label_of(shown, parent, wrap), color, size, weight);
}

/// Withdrawn with the panel: while the store holds the listener, the listener holds this.
struct ListenerToken
{
};

/// The panel's root: the dimming veil over the whole window with the chat card at its bottom right.
class AssistantPanel final : public QWidget
{
    Q_OBJECT

public:
    AssistantPanel(Page& page, AssistantViewOptions options);
    ~AssistantPanel() override;
    AssistantPanel(const AssistantPanel&) = delete;
    AssistantPanel& operator=(const AssistantPanel&) = delete;

    // Handed out weakly, so whoever asks about the listener does not keep its token alive.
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
    // An empty `suggested` means that the question is taken from the input field.
    void submit(const QString& suggested = {});
    void submit_selected(const std::string& query, const std::string& client_id);
    void ask(const std::string& query, const std::optional<std::string>& client_id);
    void finish(const AssistantResponse& response);
    /// Says in the chat that a question got no answer, and goes idle again.
    [[nodiscard]] FailureHook unanswered();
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

    // Turns null if the page is destroyed first; close_panel and notify check it, since they can
    // be reached while the window is being taken down.
    QPointer<Page> m_page;
    AssistantViewOptions m_options;
    preferences::PagePreferenceStore* m_prefs = nullptr;
    // Chosen once in the constructor and copied into m_chat and the widgets' looks;
    // preference_changed does not touch it, so an existing panel keeps its colours.
    VeltoPalette m_palette;
    velto::VeltoMotion m_motion;
    // Null when there are no business figures to read; m_engine_missing then holds the message
    // that each question is answered with.
    std::shared_ptr<const assistant::LocalAssistantEngine> m_engine;
    std::string m_engine_missing;
    AssistantChat m_chat;
    std::function<void()> m_unsubscribe;
    // Weak on purpose: a strong reference here would keep the token alive after the store has
    // dropped the listener, and the probe would go on returning true.
    std::weak_ptr<ListenerToken> m_listener_token;

    QFrame* m_shell = nullptr;
    QWidget* m_chat_list = nullptr;
    QVBoxLayout* m_chat_layout = nullptr;
    QScrollArea* m_chat_area = nullptr;
    QLabel* m_bot_name = nullptr;
    QLabel* m_status = nullptr;
    Aura* m_aura = nullptr;
    QLineEdit* m_input = nullptr;
    // The widget that received the last press on the veil, kept for the matching release. A
    // QPointer, because handling the press may destroy that widget.
    QPointer<QWidget> m_press_target;
};

AssistantPanel::AssistantPanel(Page& page, AssistantViewOptions options)
    : m_page(&page)
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("assistant_panel"));
    // The page lays this control over its whole window instead of docking it at the side.
    setProperty("qor_overlay_fill", true);
    // Options without a card builder get the standard one here, so render can hand either builder
    // to action_card without checking it.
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
    // These callbacks hold a bare `this`, so a card that keeps a copy of m_chat must not call them
    // once the panel is gone.
    m_chat.bot_text = [this](const QString& title, const QString& message, const QString& emotion) {
        return bot_text(title, message, emotion);
    };
    m_chat.notify = [this](const QString& message, const QString& color) { notify(message, color); };

    m_shell = new QFrame(this);
    m_shell->setObjectName(QStringLiteral("assistant_shell"));
    m_shell->setAttribute(Qt::WA_StyledBackground, true);
    velto::set_box_look(m_shell, { .fill = m_palette.canvas_alt, .border = m_palette.divider, .radius = 26 });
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
    velto::set_screen_sheet(m_chat_area,
        m_palette,
        velto::box_rule(QStringLiteral("QScrollArea"), { .fill = "transparent" }) + chat_rules(m_palette));
    m_chat_list = new QWidget;
    m_chat_list->setObjectName(QStringLiteral("assistant_chat_list"));
    velto::set_box_look(m_chat_list, { .fill = "transparent" });
    m_chat_layout = new QVBoxLayout(m_chat_list);
    m_chat_layout->setContentsMargins(14, 14, 14, 14);
    m_chat_layout->setSpacing(12);
    // append counts on this stretch being the last item of the layout. With three entries count()
    // is 4 and the next row goes in at index 3, just above the stretch; an item added after it
    // would break that order.
    m_chat_layout->addStretch(1);
    m_chat_area->setWidget(m_chat_list);
    m_chat_area->viewport()->setAutoFillBackground(false);
    // The newest entry stays in view: every growth of the list scrolls to its end.
    QObject::connect(
        m_chat_area->verticalScrollBar(), &QScrollBar::rangeChanged, m_chat_area, [this](int, int maximum) {
            // rangeChanged also fires when the viewport changes height, so resizing the window can
            // bring the conversation back to its end too.
            m_chat_area->verticalScrollBar()->setValue(maximum);
        });
    column->addWidget(m_chat_area, 1);
    column->addWidget(build_footer());

    // The welcome goes through the ordinary append path, so the chat list and its layout must
    // exist by now.
    bot_text(qtext(text_form(m_prefs->get("assistant_name", "QOR Bot"), "QOR Bot")),
        qtext(preferences::tr("assistant.welcome", language_of(*m_prefs))),
        QStringLiteral("happy"));

    // This local reference ends with the constructor. After that the token lives only in the
    // listener held by the store, so its expiry shows that the listener was released.
    auto token = std::make_shared<ListenerToken>();
    m_listener_token = token;
    m_unsubscribe = m_prefs->subscribe([alive = QPointer<AssistantPanel>(this), token](
                                           const preferences::PreferenceValues& changed, const json::Object& snapshot) {
        // The store calls from the thread that changed the preference; widgets live on the UI thread.
        if (QThread::currentThread() == qApp->thread()) {
            // Checked on the UI thread, where the panel is also destroyed, so it cannot disappear
            // between the check and the call.
            if (!alive.isNull()) {
                alive->preference_changed(changed, snapshot);
            }
            return;
        }
        // Posted to the application object, not to the panel, which may be going away while
        // another thread is here. `changed` and `snapshot` are captured by value because the
        // references end with the store's call, before the queued function runs.
        QMetaObject::invokeMethod(
            qApp,
            [alive, changed, snapshot] {
                if (!alive.isNull()) {
                    alive->preference_changed(changed, snapshot);
                }
            },
            Qt::QueuedConnection);
    });
    // An explicitly hidden child stays hidden when its parent is shown, so the panel appears only
    // when something shows it, and showEvent then fits it to the window.
    hide();
}

AssistantPanel::~AssistantPanel()
{
    // Makes the store let go of the listener and its token. A change already queued for the UI
    // thread holds only the QPointer, finds it null and does nothing.
    if (m_unsubscribe) {
        m_unsubscribe();
    }
}

void AssistantPanel::build_services()
{
    const std::shared_ptr<preferences::PagePreferenceStore> store = m_page->_qor_preference_store;
    // Figures given in the options win over those of the database. Reports do not follow that
    // choice: they are built from the database alone, and m_chat.reports stays null without one.
    std::shared_ptr<const assistant::BusinessFigures> figures = m_options.figures;
    if (const auto database = m_page->qor_database) {
        auto repository = std::make_shared<const assistant::SqlBusinessRepository>(database->SessionLocal);
        if (!figures) {
            figures = assistant::sql_business_figures(repository);
        }
        // The service keeps a reference to the repository: it owns it for as long as a card holds it.
        auto* service = new reports::LocalReportService(*repository, store.get());
        // The deleter's captures are destroyed only after it has run, so the repository and the
        // store are still there while the service is being deleted, even if a report worker holds
        // the last reference.
        m_chat.reports = std::shared_ptr<const reports::LocalReportService>(
            service, [repository, store](const reports::LocalReportService* held) { delete held; });
    }
    // The panel still opens without figures. ask throws this message inside the worker, so it
    // reaches the conversation by the same path as any other failure.
    if (!figures) {
        m_engine_missing = "La base de datos no está disponible.";
        return;
    }
    // Workers may finish after the panel: the engine keeps the store it reads alive.
    auto* engine =
        new assistant::LocalAssistantEngine(figures, assistant::AssistantPreferences(store.get()), m_options.now);
    // As with the reports, the captured store lives until the engine has been deleted, whichever
    // thread releases it last.
    m_engine = std::shared_ptr<const assistant::LocalAssistantEngine>(
        engine, [store](const assistant::LocalAssistantEngine* held) { delete held; });
}

QWidget* AssistantPanel::build_header()
{
    auto* header = new QFrame(m_shell);
    header->setObjectName(QStringLiteral("assistant_header"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    // The corner radius is the shell's 26 less its border of 1, so the header's fill follows the
    // inner edge of the rounded card. The footer does the same at the bottom.
    velto::set_box_look(header, { .fill = m_palette.surface, .top_left = 25, .top_right = 25 });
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
    // Ignored makes the layout disregard the label's width hint; otherwise a long name would claim
    // its full width and push the close button aside.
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
    auto* close = velto::make_icon_button(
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
    velto::set_box_look(footer, { .fill = m_palette.surface, .bottom_right = 25, .bottom_left = 25 });
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(9);

    // The chips get 412 pixels to wrap in: the card's 438 less 2 for its borders and 24 for the
    // footer's side margins. The figure is fixed and does not follow a card narrowed by
    // place_shell.
    column->addWidget(suggestion_chips(
        m_palette,
        [this](const QString& question) { return guarded(*m_page, [this, question] { submit(question); }); },
        SHELL_WIDTH - 2 - 24,
        footer));

    auto* input_row = new QHBoxLayout;
    m_input = new QLineEdit(footer);
    m_input->setObjectName(QStringLiteral("assistant_input"));
    m_input->setPlaceholderText(qtext(preferences::tr("assistant.placeholder", language_of(*m_prefs))));
    velto::set_field_look(m_input,
        { .fill = m_palette.surface_soft,
            .ink = m_palette.text,
            .border = m_palette.divider,
            .focus_border = m_palette.accent,
            .radius = 22,
            .padding_vertical = 10,
            .padding_horizontal = 14 });
    // Qt drops a radius above half the height: the pill needs the full 44.
    m_input->setFixedHeight(44);
    // Return and the send button both call submit without an argument, which makes it read and
    // clear the field; chips pass their own text instead.
    QObject::connect(m_input, &QLineEdit::returnPressed, this, guarded(*m_page, [this] { submit(); }));
    input_row->addWidget(m_input, 1);
    auto* send =
        velto::make_icon_button("SEND_ROUNDED", velto::to_qcolor(m_palette.accent), QStringLiteral("Enviar"), footer);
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
    // Covers the whole panel, including the area behind the card; the shell is a child widget and
    // so is painted over it.
    painter.fillRect(rect(), velto::to_qcolor(velto::with_alpha("#000000", 0.2)));
}

void AssistantPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The card is placed by hand, not by a layout, so each change of the panel's size has to
    // recompute its geometry.
    place_shell();
}

void AssistantPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown over whatever the window holds now, whoever shows it.
    if (QWidget* window_layer = parentWidget()) {
        // A new size leads to resizeEvent and so to place_shell. Without a parent the panel is a
        // window of its own and keeps the geometry it has.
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
    // In a window 600 high this gives 600 - 76 - 18 = 506; at 900 it gives the full 660. Below 94
    // the difference turns negative and the height stays at 0.
    const int height = std::max(0, std::min(SHELL_HEIGHT, this->height() - SHELL_BOTTOM - SHELL_TOP_MIN));
    // Anchored at the bottom right: in a panel of 1000 by 600 the card's left edge is at 1000 - 18
    // - 438 = 544 and its top at 600 - 76 - 506 = 18.
    m_shell->setGeometry(this->width() - SHELL_RIGHT - width, this->height() - SHELL_BOTTOM - height, width, height);
}

bool AssistantPanel::over_shell(const QPointF& position) const
{
    // Event positions and the shell's geometry are both in the panel's coordinates, so they
    // compare without mapping.
    return m_shell->geometry().contains(position.toPoint());
}

QWidget* AssistantPanel::widget_below(const QPointF& global_position)
{
    // When the panel is itself the window nothing lies under it, and null tells the callers to
    // forward nothing.
    QWidget* top = window();
    if (top == this) {
        return nullptr;
    }
    // childAt skips widgets that are transparent for mouse events, so for this one lookup the veil
    // steps aside and the widget under it is found. The attribute must be cleared again, or the
    // panel and its card would stop receiving the mouse.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    QWidget* below = top->childAt(top->mapFromGlobal(global_position.toPoint()));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // A spot with no child widget belongs to the window itself, which then receives the event.
    return below == nullptr ? top : below;
}

void AssistantPanel::forward_mouse(QMouseEvent* event, QWidget* target)
{
    if (target == nullptr) {
        return;
    }
    // Only the local position is recomputed for the target; the global position, buttons and
    // modifiers stay those of the real event. sendEvent returns after the target has handled the
    // copy, so a copy on the stack is enough.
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
    // Accepted on the card and on the veil alike, so Qt does not also pass the press up to the
    // parent widget, in addition to the copy forwarded below.
    event->accept();
    // A press on an empty part of the card stops here and does not act on the window hidden behind
    // it.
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
    // The release goes to the widget that had the press, even if the pointer has moved since, as
    // Qt's own mouse grab would do. The member is cleared before forwarding because the target's
    // handler can run arbitrary code. After a press on the card the target is null and nothing is
    // sent.
    QPointer<QWidget> target = m_press_target;
    m_press_target = nullptr;
    forward_mouse(event, target.data());
}

void AssistantPanel::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers a double click as press, release, double click, release. The second press
    // arrives here, so the target has to be remembered again for the release that follows.
    event->accept();
    if (!over_shell(event->position())) {
        m_press_target = widget_below(event->globalPosition());
        forward_mouse(event, m_press_target.data());
    }
}

void AssistantPanel::wheelEvent(QWheelEvent* event)
{
    event->accept();
    // The wheel over the card is swallowed here, so reaching the end of the conversation does not
    // start scrolling the window behind it.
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
    // Hidden, not deleted: the conversation stays for the next opening, and a question still being
    // worked on can add its answer meanwhile.
    hide();
    if (!m_page.isNull()) {
        m_page->update();
    }
}

void AssistantPanel::preference_changed(const preferences::PreferenceValues& changed, const json::Object& snapshot)
{
    // `changed` tells which keys to react to, while the new values are read from `snapshot`.
    const auto changed_key = [&changed](std::string_view key) {
        return std::any_of(changed.begin(), changed.end(), [key](const auto& entry) { return entry.first == key; });
    };
    const auto value = [&snapshot](const char* key) {
        const auto found = snapshot.find(key);
        return found == snapshot.end() ? json::Value() : found->second;
    };
    // Only the header follows a new name; the entries already in the conversation keep the title
    // they were given.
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
    // The content moves into a row owned by the chat list, so neither needs deleting by hand. With
    // `stretch_before` the stretch takes the spare width and pushes the content to the right;
    // without it the content fills the row.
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
    // A widget created under a parent that is already visible starts hidden, so the row is shown
    // explicitly.
    row->show();
}

void AssistantPanel::submit(const QString& suggested)
{
    // A chip sends its own text and leaves a half-typed question in the field. Typed text is
    // trimmed, so " ventas " is asked as "ventas"; blank text returns before the field is cleared.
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
    // Asks with the id of the client picked from a card, so the engine is told whom the question
    // is about. Unlike submit it adds no user bubble.
    ask(query, client_id);
}

void AssistantPanel::ask(const std::string& query, const std::optional<std::string>& client_id)
{
    set_busy(true);
    // The worker gets copies and never reads the panel: the shared pointer keeps the engine alive
    // even if the panel is destroyed before the answer is ready.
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
            // Thrown on the worker so that a missing engine ends in the unanswered hook, which
            // shows the message and returns the panel to idle.
            if (!engine) {
                throw RuntimeError(missing);
            }
            return engine->respond(query, client_id);
        },
        [this](const AssistantResponse& response) { finish(response); },
        unanswered());
}

void AssistantPanel::finish(const AssistantResponse& response)
{
    // Building the card can fail as well. The hook then reports it and goes idle itself, so
    // set_busy is needed here only when try_told returns true.
    if (try_told(*m_page, unanswered(), [&] { render(response); })) {
        set_busy(false);
    }
}

// Serves both a question that failed on the worker and an answer that could not be drawn, so
// either way the user sees a bubble and the busy display ends.
FailureHook AssistantPanel::unanswered()
{
    return { .handle =
                 [this](const ActionFailure& failure) {
                     try {
                         bot_text(QString::fromUtf8(ERROR_TITLE),
                             QString::fromUtf8(ERROR_PREFIX) + qtext(failure.text()),
                             QStringLiteral("warning"));
                     } catch (...) { // NOLINT(bugprone-empty-catch): the idle display below still follows
                     }
                     set_busy(false);
                     return true;
                 },
        .unlogged = every_failure };
}

void AssistantPanel::render(const AssistantResponse& response)
{
    // The kind selects the card, and leaving the chain without a return leads to the narration
    // below. Client lists and reports return early and are not spoken. A new kind needs its own
    // branch, or it would be spoken without any card.
    const std::string& kind = response.kind;
    if (kind == "text") {
        bot_text(qtext(response.title), qtext(response.message), qtext(response.emotion));
    } else if (kind == "client" || kind == "comparison" || kind == "metrics") {
        metric_card(response);
    } else if (kind == "disambiguation" || kind == "clients") {
        // Such an answer may bring metrics, candidates or both; each part becomes an entry of its
        // own, with the metrics first.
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
    // Without a message the metrics are read out instead. Title "Resumen" with "Ventas" 10 and
    // "Clientes" 3 becomes "Resumen. Ventas: 10. Clientes: 3". With neither message nor metrics
    // nothing is spoken, not even the title.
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
    // A builder may return null, in which case the conversation gets no entry.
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
    const std::optional<platform::VoiceSettings> settings =
        assistant::voice_settings(m_prefs->get("assistant_voice_enabled", true),
            m_prefs->get("assistant_voice_id", json::Value(0)),
            m_prefs->get("assistant_voice_rate", json::Value(165)));
    if (!settings) {
        return;
    }
    // The task owns copies of the factory, settings and text, so it can go on speaking after the
    // panel has been destroyed.
    auto task = [factory = m_options.speech, settings = *settings, text] {
        platform::speak_answer(factory, settings, text);
    };
    // A supplied runner decides where and when the task runs. Otherwise it gets a thread of its
    // own, detached so that neither the UI nor the destructor waits for the speech to end.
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
    // The fixed width makes long questions wrap and leaves a gap at the left: the list offers at
    // most 438 - 2 - 28 = 408 pixels, so at full card width about 98 or fewer stay free.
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
    QWidget* card = text_card(m_palette, title, message, emotion);
    append(card, "bot");
    return card;
}

void AssistantPanel::metric_card(const AssistantResponse& response)
{
    append(metrics_card(m_palette, response), "metrics");
}

void AssistantPanel::client_rows(const AssistantResponse& response)
{
    // clients_card receives a factory rather than a handler: for a query and a client id it
    // returns the guarded action that asks again about that client.
    append(clients_card(m_palette,
               response,
               [this](const std::string& query, const std::string& client_id) {
                   return guarded(*m_page, [this, query, client_id] { submit_selected(query, client_id); });
               }),
        "clients");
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
    // This overload adds the system voice. With the other one speech is whatever the options
    // carry, and an empty factory keeps the panel silent.
    AssistantViewOptions options;
    options.speech = system_speech_engine();
    return AssistantView(page, user_data, std::move(options));
}

QWidget* AssistantView(Page& page, const UserData& /*user_data*/, AssistantViewOptions options)
{
    // Returned hidden and without a parent, so the caller must place it in a widget that will own
    // it, or delete it.
    return new AssistantPanel(page, std::move(options));
}

platform::SpeechEngineFactory system_speech_engine()
{
    // Shared by all the factories returned here: after one failed attempt, later answers skip the
    // search for voices until the program ends. Atomic because the factories run on speech
    // threads, where two may fail at once and both set it harmlessly.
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

// The result can be called at any time, even after the panel is gone, because it holds only the
// weak token. It returns true until the listener is released; for null or another kind of widget
// it returns false.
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
