#include "ui/views/assistant/answer_cards.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/assistant/assistant_chat.hpp"
#include "ui/views/assistant/chat_widgets.hpp"

namespace qor::ui::assistant_panel {

namespace {

using assistant::AssistantResponse;
using velto::VeltoPalette;
using velto::VeltoRadii;

/// The emphasised figures take the answer's trend colour.
std::string emphasis_role(const VeltoPalette& palette, const std::string& color)
{
    if (color == palette.warning) {
        return "chat_emphasis_warning";
    }
    return color == palette.success ? "chat_emphasis_success" : "chat_emphasis_accent";
}

/// An answer's debt as the customer rows show it, whatever the region: "RD$1,234.50", "$-50.00".
std::string debt_text(const std::string& symbol, double debt)
{
    return symbol + text::format_fixed(debt, 2, true);
}

} // namespace

QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

QLabel* chat_label(const QString& shown, std::string_view role, QWidget* parent, bool wrap)
{
    return velto::set_text_role(text_label_of(shown, parent, wrap), role);
}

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
        + velto::box_rule(QStringLiteral("QFrame#assistant_user_bubble"),
            { .fill = velto::with_alpha(palette.accent, 0.26),
                .border = velto::with_alpha(palette.accent, 0.55),
                .top_left = 18,
                .top_right = 18,
                .bottom_right = 18,
                .bottom_left = 5 })
        + velto::box_rule(
            QStringLiteral("QFrame#assistant_card_divider"), { .fill = palette.divider, .border = "none" });
}

QWidget* text_card(const VeltoPalette& palette, const QString& title, const QString& message, const QString& emotion)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    auto* head = new QHBoxLayout;
    head->setSpacing(9);
    const std::string icon_color = emotion_color(palette, ss(emotion));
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
    options.bgcolor = palette.surface_high;
    auto* card = velto::velto_card(content, palette, options);
    card->setProperty("assistant_card", QStringLiteral("text"));
    card->setProperty("emotion", emotion);
    return card;
}

QWidget* metrics_card(const VeltoPalette& palette, const AssistantResponse& response)
{
    const std::string trend_color = emotion_color(palette, response.emotion);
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
        const std::string value_color = metric.emphasis ? trend_color : palette.text;
        auto* value = chat_label(
            qtext(metric.value), metric.emphasis ? emphasis_role(palette, trend_color) : "chat_value", content, false);
        value->setObjectName(QStringLiteral("assistant_metric_value"));
        value->setProperty("color", qtext(value_color));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(value);
        column->addLayout(row);
    }

    velto::CardOptions options;
    options.padding = 13;
    options.radius = VeltoRadii::MEDIUM;
    options.bgcolor = palette.surface_high;
    auto* card = velto::velto_card(content, palette, options);
    card->setProperty("assistant_card", QStringLiteral("metrics"));
    return card;
}

QWidget* clients_card(const VeltoPalette& palette,
    const AssistantResponse& response,
    const std::function<std::function<void()>(const std::string& query, const std::string& client_id)>& choose)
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
        auto* row = new PressBox(velto::to_qcolor(palette.surface_soft),
            velto::to_qcolor(palette.divider),
            velto::to_qcolor(velto::with_alpha(palette.accent, 0.12)),
            12,
            choose(query, client_id),
            content);
        row->setObjectName(QStringLiteral("assistant_client_row"));
        row->setProperty("client_id", qtext(client_id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(9, 9, 9, 9);
        line->setSpacing(8);
        line->addWidget(velto::painted_icon("PERSON_ROUNDED", palette.info, 15, 32, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = chat_label(qtext(candidate.name), "chat_name", row, true);
        name->setObjectName(QStringLiteral("assistant_client_name"));
        texts->addWidget(name);
        auto* detail = chat_label(subtitle, CHAT_NOTE_ROLE, row, true);
        detail->setObjectName(QStringLiteral("assistant_client_subtitle"));
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        line->addWidget(velto::pixmap_icon("CHEVRON_RIGHT_ROUNDED", palette.text_muted, 24, row));
        column->addWidget(row);
    }

    velto::CardOptions options;
    options.padding = 12;
    options.radius = VeltoRadii::MEDIUM;
    options.bgcolor = palette.surface_high;
    auto* card = velto::velto_card(content, palette, options);
    card->setProperty("assistant_card", QStringLiteral("clients"));
    return card;
}

} // namespace qor::ui::assistant_panel
