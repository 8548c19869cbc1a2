#include "ui/activation/activation_view.hpp"

#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/local_qr.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/errors.hpp"
#include "ui/activation/access_parts.hpp"
#include "ui/activation/access_state.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using access::_card;
using access::_icon_box;
using access::colour;
using access::restyle_label;
using access::screen_logger;
using access::ScreenState;
using access::styled_label;
using local_link::PairingConfirmation;

std::atomic<qulonglong> g_next_token { 0 };

/// Keeps a value alive as long as the QObject it is attached to.
template <typename T> class Keeper final : public QObject
{
public:
    Keeper(QObject* parent, std::shared_ptr<T> value)
        : QObject(parent)
        , m_value(std::move(value))
    {
    }

private:
    std::shared_ptr<T> m_value;
};

/// The contact bar: who to ask, the links to the site, the chat and the mail, and the language.
QHBoxLayout* contact_bar(const std::shared_ptr<ScreenState>& state, Page& page)
{
    std::weak_ptr<ScreenState> weak = state;
    auto* contact_row = new QHBoxLayout;
    contact_row->setSpacing(8);
    contact_row->addWidget(_icon_box("SUPPORT_AGENT_ROUNDED"));
    auto* contact_texts = new QVBoxLayout;
    contact_texts->setSpacing(1);
    contact_texts->addWidget(state->keyed_label("activation.contact_title", "contact_title", ACCESS_INK, 13, true));
    contact_texts->addWidget(
        state->keyed_label("activation.contact_description", "contact_description", ACCESS_MUTED, 9));
    contact_row->addLayout(contact_texts, 1);
    struct LinkButton
    {
        const char* icon;
        const char* color;
        const char* tooltip_key;
        const char* url;
        const char* name;
    };
    for (const LinkButton& link :
        { LinkButton { "PUBLIC_ROUNDED", ACCESS_BLUE, "activation.site", OFFICIAL_SITE, "site_button" },
            LinkButton { "CHAT_ROUNDED", ACCESS_SUCCESS, "activation.whatsapp", SUPPORT_WHATSAPP, "chat_button" },
            LinkButton { "MAIL_ROUNDED", ACCESS_BLUE, "activation.email", SUPPORT_EMAIL, "mail_button" } }) {
        QToolButton* button =
            velto::make_icon_button(link.icon, colour(link.color), state->translated(link.tooltip_key));
        button->setObjectName(QString::fromLatin1(link.name));
        const std::string url = link.url;
        QObject::connect(button, &QToolButton::clicked, button, guarded(page, [weak, url] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            bool opened = false;
            try {
                opened = self->context.open_url(url);
            } catch (...) {
                opened = false;
            }
            if (!opened) {
                screen_logger().error("Could not open URL: %s", url);
            }
        }));
        contact_row->addWidget(button);
    }
    auto* language_column = new QVBoxLayout;
    language_column->setSpacing(2);
    state->language_label = styled_label(state->translated("activation.language"), ACCESS_MUTED, 9);
    state->language_label->setObjectName(QStringLiteral("language_label"));
    language_column->addWidget(state->language_label);
    state->language_dropdown = velto::make_dropdown({ { QStringLiteral("es"), QStringLiteral("Español") },
        { QStringLiteral("en"), QStringLiteral("English") },
        { QStringLiteral("fr"), QStringLiteral("Français") },
        { QStringLiteral("pt-BR"), QStringLiteral("Português (Brasil)") } });
    state->language_dropdown->setObjectName(QStringLiteral("language_dropdown"));
    state->language_dropdown->setFixedWidth(180);
    const int language_index = state->language_dropdown->findData(QString::fromStdString(state->language));
    state->language_dropdown->setCurrentIndex(language_index >= 0 ? language_index : 0);
    language_column->addWidget(state->language_dropdown);
    contact_row->addLayout(language_column);
    return contact_row;
}

/// The public hero: the brand, the heading, what the program promises and the product's name.
QVBoxLayout* hero_panel(const std::shared_ptr<ScreenState>& state)
{
    auto* hero = new QVBoxLayout;
    hero->setSpacing(14);
    auto* brand_row = new QHBoxLayout;
    brand_row->setSpacing(16);
    const QString logo_path = QString::fromStdString(config::get_resource_path({ "assets", "logo.png" }));
    QImage logo;
    if (QFileInfo(logo_path).isFile() && logo.load(logo_path)) {
        auto* mark = new QFrame;
        mark->setObjectName(QStringLiteral("brand_logo"));
        mark->setFixedSize(72, 72);
        velto::set_box_look(mark, { .fill = ACCESS_WHITE, .border = ACCESS_BORDER, .radius = 18 });
        auto* mark_layout = new QVBoxLayout(mark);
        mark_layout->setContentsMargins(5, 5, 5, 5);
        auto* picture = new QLabel(mark);
        picture->setAlignment(Qt::AlignCenter);
        picture->setPixmap(QPixmap::fromImage(logo.scaled(62, 62, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        mark_layout->addWidget(picture);
        brand_row->addWidget(mark);
    } else {
        QFrame* mark = _icon_box("BOLT_ROUNDED", ACCESS_BLUE, 34, 72);
        mark->setObjectName(QStringLiteral("brand_bolt"));
        brand_row->addWidget(mark);
    }
    auto* hero_heading = new QVBoxLayout;
    hero_heading->setSpacing(8);
    hero_heading->addWidget(
        state->badge("activation.hero_badge", "BOLT_ROUNDED", ACCESS_BLUE, "hero_badge"), 0, Qt::AlignLeft);
    hero_heading->addWidget(state->keyed_label("activation.hero_title", "hero_title", ACCESS_INK, 27, true));
    brand_row->addLayout(hero_heading, 1);
    hero->addLayout(brand_row);
    hero->addWidget(state->keyed_label("activation.hero_description", "hero_description", ACCESS_MUTED, 12));
    auto* badge_row = new QHBoxLayout;
    badge_row->setSpacing(8);
    badge_row->addWidget(
        state->badge("activation.local_only", "WIFI_TETHERING_ROUNDED", ACCESS_SUCCESS, "local_badge"));
    badge_row->addWidget(
        state->badge("activation.encrypted_data", "ENHANCED_ENCRYPTION_ROUNDED", ACCESS_BLUE, "encrypted_badge"));
    badge_row->addStretch(1);
    hero->addLayout(badge_row);
    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    velto::set_box_look(divider, { .fill = ACCESS_BORDER });
    hero->addWidget(divider);
    QLabel* product = velto::make_text(QStringLiteral("QOR Velto Profesional"));
    product->setObjectName(QStringLiteral("hero_product"));
    restyle_label(product, ACCESS_BLUE, 13, true);
    hero->addWidget(product);
    QLabel* tagline = velto::make_text(QStringLiteral("Gestión clara, segura y local para tu negocio."));
    tagline->setObjectName(QStringLiteral("hero_tagline"));
    tagline->setWordWrap(true);
    restyle_label(tagline, ACCESS_MUTED, 11);
    hero->addWidget(tagline);
    return hero;
}

/// The four things the program does, two by two.
QGridLayout* feature_grid(const std::shared_ptr<ScreenState>& state)
{
    auto* features = new QGridLayout;
    features->setSpacing(10);
    features->addWidget(
        state->feature("HANDYMAN_ROUNDED", "activation.feature.workshop_title", "activation.feature.workshop_subtitle"),
        0,
        0);
    features->addWidget(
        state->feature(
            "INVENTORY_2_ROUNDED", "activation.feature.inventory_title", "activation.feature.inventory_subtitle"),
        0,
        1);
    features->addWidget(
        state->feature(
            "ACCOUNT_BALANCE_ROUNDED", "activation.feature.balances_title", "activation.feature.balances_subtitle"),
        1,
        0);
    features->addWidget(
        state->feature(
            "CENTER_FOCUS_STRONG_ROUNDED", "activation.feature.vistrel_title", "activation.feature.vistrel_subtitle"),
        1,
        1);
    return features;
}

/// The private card's column: the code to scan, its status and expiry, and the access button.
QVBoxLayout* qr_panel(const std::shared_ptr<ScreenState>& state)
{
    auto* qr_column = new QVBoxLayout;
    qr_column->setSpacing(10);
    qr_column->addWidget(_icon_box("QR_CODE_SCANNER_ROUNDED", ACCESS_BLUE, 23, 48), 0, Qt::AlignHCenter);
    qr_column->addWidget(state->keyed_label("activation.qr_title", "qr_title", ACCESS_INK, 18, true, true));
    qr_column->addWidget(
        state->keyed_label("activation.qr_description", "qr_description", ACCESS_MUTED, 10, false, true));
    qr_column->addSpacing(2);
    qr_column->addWidget(state->qr_holder, 0, Qt::AlignHCenter);
    qr_column->addWidget(state->status);
    qr_column->addWidget(state->expiry);
    // Centred at the width of the code above it, not stretched across a wide card.
    state->access_button->setMinimumWidth(QR_DISPLAY_SIZE);
    state->access_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    qr_column->addWidget(state->access_button, 0, Qt::AlignHCenter);
    return qr_column;
}

/// The private area's controls: the status and expiry lines, the code's holder and the access button.
void make_private_controls(const std::shared_ptr<ScreenState>& state)
{
    state->status = styled_label(state->translated("activation.preparing"), ACCESS_MUTED, 11, false, true);
    state->status->setObjectName(QStringLiteral("status"));
    state->status->setProperty("status_key", QStringLiteral("activation.preparing"));
    state->status->setProperty("status_color", QString::fromLatin1(ACCESS_MUTED));
    state->expiry = styled_label(QString(), ACCESS_MUTED, 10, false, true);
    state->expiry->setObjectName(QStringLiteral("expiry"));
    state->qr_holder = new QFrame;
    state->qr_holder->setObjectName(QStringLiteral("qr_holder"));
    state->qr_holder->setFixedSize(QR_DISPLAY_SIZE, QR_DISPLAY_SIZE);
    velto::set_box_look(state->qr_holder, { .fill = ACCESS_WHITE, .border = ACCESS_BORDER, .radius = 14 });
    auto* holder_layout = new QVBoxLayout(state->qr_holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->setAlignment(Qt::AlignCenter);
    state->show_progress();
    state->access_button = new QPushButton(state->translated("activation.regenerate"));
    state->access_button->setObjectName(QStringLiteral("access_button"));
    state->access_button->setIcon(velto::make_icon("REFRESH_ROUNDED", colour(ACCESS_WHITE), 18));
    state->access_button->setFixedHeight(42);
    velto::set_button_look(state->access_button,
        { .fill = ACCESS_BLUE,
            .ink = ACCESS_WHITE,
            .disabled_fill = "#9DB5DA",
            .padding_vertical = 0,
            .padding_horizontal = 18 });
    state->access_button->setEnabled(false);
}

} // namespace

QWidget* ActivationView(Page& page,
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
    std::function<void()> on_authorized,
    const AccessScreenContext& context)
{
    if (!context.preferences) {
        throw RuntimeError("El almacén de preferencias no está disponible");
    }
    auto state = std::make_shared<ScreenState>();
    state->page = &page;
    state->preferences = context.preferences;
    state->context = context;
    if (!state->context.now_unix) {
        state->context.now_unix = [] { return static_cast<std::int64_t>(QDateTime::currentSecsSinceEpoch()); };
    }
    if (!state->context.open_url) {
        state->context.open_url = [](const std::string& url) { return open_url(url); };
    }
    const json::Value stored_language = state->preferences->get("language", json::Value("es"));
    state->language = stored_language.is_string() && !stored_language.as_string().empty() ? stored_language.as_string()
                                                                                          : std::string("es");

    page.set_theme_mode("light");
    page.set_bgcolor(ACCESS_BG);

    const std::shared_ptr<LocalLinkControllerApi> controller = page_link_controller(page);
    state->controller = controller;
    if (!controller) {
        throw RuntimeError("QOR Local Link no está disponible");
    }
    state->device_store = std::move(device_store);
    state->on_authorized = std::move(on_authorized);
    state->activation_token = ++g_next_token;
    page.setProperty(ACTIVATION_TOKEN_PROPERTY, QVariant::fromValue(state->activation_token));

    make_private_controls(state);

    // The pairing prompt stays registered after the screen is replaced, until another one is.
    std::weak_ptr<ScreenState> weak = state;
    controller->set_pairing_handler(
        [state](std::shared_ptr<PairingConfirmation> confirmation) { state->pairing_prompt(confirmation); });
    QObject::connect(state->access_button, &QPushButton::clicked, state->access_button, guarded(page, [weak] {
        if (auto self = weak.lock()) {
            self->regenerate();
        }
    }));

    // Layout.
    auto* root = new QFrame;
    root->setObjectName(QStringLiteral("activation_view"));
    velto::set_box_look(root, { .fill = ACCESS_BG });
    state->root = root;
    new Keeper<ScreenState>(root, state);
    auto* root_column = new QVBoxLayout(root);
    root_column->setContentsMargins(14, 14, 14, 14);
    root_column->setSpacing(14);

    QHBoxLayout* contact_row = contact_bar(state, page);
    root_column->addWidget(_card(contact_row, 10));

    // Body: the public left panel and the private QR card.
    auto* body = new QHBoxLayout;
    body->setSpacing(14);
    body->setAlignment(Qt::AlignTop);
    auto* left = new QVBoxLayout;
    left->setSpacing(12);

    QVBoxLayout* hero = hero_panel(state);
    left->addWidget(_card(hero, 20));

    QGridLayout* features = feature_grid(state);
    left->addLayout(features);
    left->addStretch(1);
    body->addLayout(left, 7);

    QVBoxLayout* qr_column = qr_panel(state);
    auto* qr_card_box = new QVBoxLayout;
    qr_card_box->addWidget(_card(qr_column, 18));
    qr_card_box->addStretch(1);
    body->addLayout(qr_card_box, 5);
    root_column->addLayout(body, 1);

    QObject::connect(
        state->language_dropdown, &QComboBox::currentIndexChanged, state->language_dropdown, guarded(page, [weak](int) {
            if (auto self = weak.lock()) {
                self->language_changed();
            }
        }));

    // A link that is stored but cannot be used is announced before the first code is made.
    // A registry that cannot be read must not leave the window without its lock screen: the offer task
    // reads it again and shows the error card.
    try {
        if (local_link::evaluate_companion_access(*state->device_store).reason == local_link::ACCESS_INVALID_LINK) {
            state->set_status("activation.invalid_link", ACCESS_DANGER);
        }
    } catch (...) {
        screen_logger().exception("Access evaluation failed");
    }

    const auto delay = state->context.timings.start_delay;
    QTimer::singleShot(delay, root, guarded(page, [weak] {
        if (auto self = weak.lock(); self && self->is_newest()) {
            self->create_access_offer();
        }
    }));
    QTimer::singleShot(delay, root, guarded(page, [weak] {
        if (auto self = weak.lock(); self && self->is_newest()) {
            self->start_monitor();
        }
    }));
    return root;
}

} // namespace qor::ui
