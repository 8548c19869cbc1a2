#include "ui/views/assistant/assistant_action_cards.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/assistant/periods.hpp"
#include "core/assistant/types.hpp"
#include "core/assistant/whatsapp.hpp"
#include "core/preferences/locales.hpp"
#include "core/preferences/store.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/lists.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/assistant/assistant_chat.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using velto::VeltoPalette;

constexpr const char* DRAFT_OPENED = "Borrador abierto en WhatsApp. Tú decides si enviarlo.";
constexpr const char* DRAFT_CANCELLED = "Borrador cancelado. No se envió ningún mensaje.";
constexpr const char* DEFAULT_ASSISTANT_NAME = "QOR Bot";
constexpr const char* CONFIRM_INK = "#061B14";
constexpr const char* PRINT_INK = "#FFFFFF";

/// A label in the look the chat's sheet gives `role`.
QLabel* text_label(const QString& spanish, std::string_view role, QWidget* parent)
{
    QLabel* label = velto::make_text(spanish, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return velto::set_text_role(label, role);
}

/// A raised button filled with `fill`, its text and icon in `ink`.
void paint_raised(QPushButton* button, std::string_view icon, const std::string& fill, const std::string& wanted_ink)
{
    // The written ink where it reads on this theme's fill; the readable one where it does not.
    const std::string ink = velto::contrast_ratio(wanted_ink, fill) >= 4.5 ? wanted_ink : velto::ink_on(fill);
    button->setIcon(velto::make_icon(icon, velto::to_qcolor(ink), 18));
    velto::set_button_look(button, { .fill = fill, .ink = ink });
}

std::string preference_text(const preferences::PreferenceStore* prefs, std::string_view key, std::string_view fallback)
{
    if (prefs == nullptr) {
        return std::string(fallback);
    }
    const std::string value = text::strip(text_form(prefs->get(key), fallback));
    return value.empty() ? std::string(fallback) : value;
}

Page& page_of(const AssistantChat& chat)
{
    if (chat.page == nullptr) {
        throw RuntimeError("La conversación del asistente no tiene ventana");
    }
    return *chat.page;
}

// ---- chat reminder ----------------------------------------------------------------------------------

struct DraftCard
{
    AssistantChat chat;
    std::optional<assistant::WhatsAppDraft> draft;
    QPointer<QWidget> holder;

    // Every press builds the link again with the region of that moment; the card stays as it is.
    void confirm() const
    {
        try {
            const std::string region = preference_text(chat.prefs, "region_code", preferences::DEFAULT_REGION_CODE);
            const std::string url =
                assistant::confirmed_whatsapp_url(draft, assistant::Confirmation::Confirmed, region);
            (void)open_url(url); // whether a browser started is not ours to know
            chat.notify(QString::fromUtf8(DRAFT_OPENED), qs(chat.palette.success));
        } catch (const std::exception& error) {
            chat.notify(QString::fromUtf8(error.what()), qs(chat.palette.danger));
        }
    }

    void cancel() const
    {
        if (!holder.isNull()) {
            holder->hide();
        }
        chat.bot_text(qs(preference_text(chat.prefs, "assistant_name", DEFAULT_ASSISTANT_NAME)),
            QString::fromUtf8(DRAFT_CANCELLED),
            QStringLiteral("calm"));
    }
};

QWidget* draft_preview(const std::string& message, const VeltoPalette& palette)
{
    auto* preview = velto::rounded_frame(velto::to_qcolor(velto::with_alpha(palette.success, 0.1)),
        velto::to_qcolor(velto::with_alpha(palette.success, 0.32)),
        12);
    preview->setObjectName(QStringLiteral("whatsapp_preview"));
    auto* layout = new QVBoxLayout(preview);
    layout->setContentsMargins(10, 10, 10, 10);
    // Shown exactly as it will reach the customer: never translated.
    auto* text = new QLabel(qs(message), preview);
    text->setObjectName(QStringLiteral("whatsapp_preview_label"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    velto::set_text_look(text, palette.text, 11, 400);
    layout->addWidget(text);
    return preview;
}

// ---- report -----------------------------------------------------------------------------------------

struct ReportCard
{
    AssistantChat chat;
    std::string title;
    std::string report_kind;
    std::string context_query;
    QPointer<QWidget> card;

    void export_report(QWidget* trigger, std::string format) const
    {
        Page& page = page_of(chat);
        // Said in the chat: the export's failure in the owner's sentence, the folder's in its own words.
        const auto in_chat = [chat = chat](bool owner_sentence) {
            return FailureHook { .where = "export report",
                .handle = [chat, owner_sentence](const ActionFailure& failure) {
                    if (!failure.is<std::exception>()) {
                        return false;
                    }
                    const std::string reason =
                        owner_sentence ? failure.owner_sentence("export report") : failure.text();
                    chat.bot_text(QStringLiteral("Reporte"),
                        QStringLiteral("No se pudo exportar: ") + qs(reason),
                        QStringLiteral("warning"));
                    return true;
                } };
        };
        run_action(
            page,
            card.data(),
            trigger,
            [reports = chat.reports, kind = report_kind, query = context_query, format]() -> std::string {
                if (!reports) {
                    throw RuntimeError("No hay servicio de reportes");
                }
                if (kind == "collections") {
                    return reports->export_collections(format).path;
                }
                // The question is read as of this press: "hoy" is the day of the press.
                const std::string asked = query.empty() ? std::string("hoy") : query;
                return reports->export_financial(assistant::resolve_period(asked), format).path;
            },
            [page = &page, chat = chat, title = title, folder_failed = in_chat(false)](const std::string& path) {
                (void)try_told(*page, folder_failed, [&] {
                    chat.bot_text(qs(title),
                        QStringLiteral("Guardado en `") + qs(path) + QStringLiteral("`"),
                        QStringLiteral("happy"));
                    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
                    if (!open_with_default_app(folder)) {
                        throw OSError("No se pudo abrir la carpeta " + folder.string());
                    }
                });
            },
            in_chat(true));
    }
};

} // namespace

QWidget* whatsapp_card(const assistant::AssistantResponse& response, AssistantChat& chat)
{
    Page& page = page_of(chat);
    const VeltoPalette& palette = chat.palette;
    const std::string language = preference_text(chat.prefs, "language", preferences::DEFAULT_LANGUAGE);
    auto state = std::make_shared<DraftCard>(DraftCard { chat, response.draft, {} });

    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("whatsapp_card_holder"));
    state->holder = holder;
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    auto* head = new QHBoxLayout;
    head->setSpacing(9);
    head->addWidget(velto::painted_icon("CHAT_ROUNDED", palette.success, 17, 36), 0, Qt::AlignTop);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(text_label(qs(response.title), CHAT_TITLE_ROLE, content));
    heading->addWidget(
        velto::velto_badge(QStringLiteral("CONFIRMACIÓN HUMANA"), palette, palette.warning, "VERIFIED_USER_ROUNDED"),
        0,
        Qt::AlignLeft);
    head->addLayout(heading, 1);
    column->addLayout(head);

    column->addWidget(text_label(qs(response.message), CHAT_NOTE_ROLE, content));
    column->addWidget(draft_preview(response.draft ? response.draft->message : std::string(), palette));

    auto* buttons = new QWidget(content);
    auto* row = new velto::WrapLayout(buttons, Qt::AlignRight, 8);
    // The labels keep the language of this moment, whatever it becomes later.
    auto* cancel = velto::make_button(QString(), velto::ButtonKind::Text, {}, {}, buttons);
    cancel->setObjectName(QStringLiteral("whatsapp_cancel_button"));
    cancel->setText(qs(preferences::tr("assistant.cancel", language)));
    auto* confirm = velto::make_button(QString(), velto::ButtonKind::Elevated, {}, {}, buttons);
    confirm->setObjectName(QStringLiteral("whatsapp_confirm_button"));
    confirm->setText(qs(preferences::tr("assistant.confirm", language)));
    paint_raised(confirm, "OPEN_IN_NEW_ROUNDED", palette.success, CONFIRM_INK);
    row->addWidget(cancel);
    row->addWidget(confirm);
    column->addWidget(buttons);

    QObject::connect(cancel, &QPushButton::clicked, holder, guarded(page, [state] { state->cancel(); }));
    QObject::connect(confirm, &QPushButton::clicked, holder, guarded(page, [state] { state->confirm(); }));

    velto::CardOptions options;
    options.padding = 12;
    options.radius = velto::VeltoRadii::MEDIUM;
    options.border_color = velto::with_alpha(palette.success, 0.45);
    options.bgcolor = palette.surface_high;
    auto* card = velto::velto_card(content, palette, std::move(options));
    card->setObjectName(QStringLiteral("whatsapp_card"));
    holder_layout->addWidget(card);
    return holder;
}

QWidget* report_card(const assistant::AssistantResponse& response, AssistantChat& chat)
{
    Page& page = page_of(chat);
    const VeltoPalette& palette = chat.palette;
    auto state = std::make_shared<ReportCard>(
        ReportCard { chat, response.title, response.report_kind.value_or(""), response.context_query, {} });

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* head = new QHBoxLayout;
    head->setSpacing(9);
    head->addWidget(velto::painted_icon("DESCRIPTION_ROUNDED", palette.info, 17, 36));
    head->addWidget(text_label(qs(response.title), CHAT_TITLE_ROLE, content), 1);
    column->addLayout(head);
    column->addWidget(text_label(qs(response.message), CHAT_MUTED_ROLE, content));

    auto* buttons = new QWidget(content);
    auto* row = new velto::WrapLayout(buttons, Qt::AlignLeft, 8);
    auto* csv =
        velto::make_button(QStringLiteral("CSV"), velto::ButtonKind::Outlined, "TABLE_VIEW_ROUNDED", {}, buttons);
    csv->setObjectName(QStringLiteral("report_csv_button"));
    // The icon in the outlined text's own colour (the style sheet does not reach icons).
    csv->setIcon(
        velto::make_icon("TABLE_VIEW_ROUNDED", velto::to_qcolor(velto::readable_text(palette.accent, palette)), 18));
    auto* html = velto::make_button(QStringLiteral("HTML / Imprimir"), velto::ButtonKind::Elevated, {}, {}, buttons);
    html->setObjectName(QStringLiteral("report_html_button"));
    paint_raised(html, "PRINT_ROUNDED", palette.info, PRINT_INK);
    row->addWidget(csv);
    row->addWidget(html);
    column->addWidget(buttons);

    velto::CardOptions options;
    options.padding = 12;
    options.radius = velto::VeltoRadii::MEDIUM;
    options.bgcolor = palette.surface_high;
    auto* card = velto::velto_card(content, palette, std::move(options));
    card->setObjectName(QStringLiteral("report_card"));
    state->card = card;

    QObject::connect(
        csv, &QPushButton::clicked, card, guarded(page, [state, csv] { state->export_report(csv, "csv"); }));
    QObject::connect(
        html, &QPushButton::clicked, card, guarded(page, [state, html] { state->export_report(html, "html"); }));
    return card;
}

} // namespace qor::ui
