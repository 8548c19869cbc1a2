#include "ui/page.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/preferences/locales.hpp"
#include "core/preferences/regions.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/snack_bar.hpp"
#include "ui/velto/wheel_guard.hpp"

namespace qor::ui {

namespace {

QString qcolor_text(std::string_view color)
{
    return QString::fromStdString(std::string(color));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Page

Page::Page(std::filesystem::path storage_file, QObject* parent)
    : QObject(parent)
    , m_storage(std::make_shared<preferences::JsonFileClientStorage>(std::move(storage_file)))
{
    m_window = new QWidget;
    m_window->setObjectName(QStringLiteral("page_window"));
    m_window->setAttribute(Qt::WA_StyledBackground, true);
    m_content = new QVBoxLayout(m_window);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(0);

    m_scrim = new QWidget(m_window);
    m_scrim->setObjectName(QStringLiteral("page_scrim"));
    m_scrim->setAttribute(Qt::WA_StyledBackground, true);
    velto::set_fill(m_scrim, "#8C000000");
    m_scrim->hide();

    m_snack = new velto::SnackBar(m_window);

    m_window->installEventFilter(this);
    set_bgcolor(palette().canvas);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()); app != nullptr) {
        velto::install_wheel_guard(*app);
    }
}

Page::~Page()
{
    m_window->removeEventFilter(this);
    delete m_window;
}

std::string text_form(const json::Value& value, std::string_view fallback)
{
    if (value.is_null()) {
        return std::string(fallback);
    }
    if (value.is_string()) {
        return value.as_string();
    }
    if (value.is_bool()) {
        return value.as_bool() ? "true" : "false";
    }
    return json::canonical(value);
}

void Page::open_client_storage(std::filesystem::path storage_file)
{
    if (_qor_preference_store) {
        throw RuntimeError("La configuración de la ventana ya está en uso");
    }
    m_storage = std::make_shared<preferences::JsonFileClientStorage>(std::move(storage_file));
}

std::string Page::storage_text(std::string_view key, std::string_view fallback) const
{
    const auto value = m_storage->get(key);
    return value ? text_form(*value, fallback) : std::string(fallback);
}

std::shared_ptr<persistence::Database> Page::database() const
{
    if (!qor_database) {
        throw RuntimeError("La base de datos no está disponible.");
    }
    return qor_database;
}

bool storage_bool(const Page& page, std::string_view key)
{
    return velto::storage_bool(page.storage_text(key));
}

std::string Page::currency_symbol() const
{
    return preferences::shown_currency_symbol(storage_text("cfg_currency_symbol"));
}

void Page::set_title(const QString& title)
{
    m_window->setWindowTitle(title);
}

void Page::set_window_size(int width, int height, int min_width, int min_height)
{
    m_window->setMinimumSize(min_width, min_height);
    m_window->resize(width, height);
}

QRect fitted_window_geometry(const QSize& wanted, const QRect& available)
{
    if (!available.isValid()) {
        return { QPoint(0, 0), wanted };
    }
    const QSize size = wanted.boundedTo(available.size());
    return { available.topLeft()
            + QPoint((available.width() - size.width()) / 2, (available.height() - size.height()) / 2),
        size };
}

void Page::fit_window_to(const QRect& available)
{
    if (!available.isValid()) {
        return;
    }
    m_window->setMinimumSize(m_window->minimumSize().boundedTo(available.size()));
    m_window->setGeometry(fitted_window_geometry(m_window->size(), available));
}

void Page::fit_window_to_screen()
{
    const QScreen* screen = m_window->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        fit_window_to(screen->availableGeometry());
    }
}

void Page::set_theme_mode(std::string_view mode)
{
    m_theme_mode = text::lower(mode) == "light" ? "light" : "dark";
}

void Page::set_bgcolor(std::string_view color)
{
    m_bgcolor = std::string(color);
    m_window->setStyleSheet(QStringLiteral("QWidget#page_window { background: %1; }").arg(qcolor_text(m_bgcolor)));
}

void Page::update()
{
    layout_overlay();
    m_window->update();
}

void Page::add(QWidget* control)
{
    m_content->addWidget(control, 1);
    control->show();
}

void Page::clear()
{
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

std::vector<QWidget*> Page::controls() const
{
    std::vector<QWidget*> out;
    for (int index = 0; index < m_content->count(); ++index) {
        if (QWidget* widget = m_content->itemAt(index)->widget()) {
            out.push_back(widget);
        }
    }
    return out;
}

void Page::append_overlay(QWidget* control)
{
    const auto known = std::find(m_overlay.begin(), m_overlay.end(), QPointer<QWidget>(control));
    if (known == m_overlay.end()) {
        control->setParent(m_window);
        m_overlay.emplace_back(control);
    }
    layout_overlay();
}

void Page::open_dialog(PageDialog* dialog)
{
    QPointer<Page> alive(this);
    dialog->set_error_reporter([alive](std::exception_ptr error) {
        if (!alive.isNull()) {
            alive->report_exception(error, "dialog action");
        }
    });
    append_overlay(dialog);
    dialog->set_open(true);
    dialog->show();
    layout_overlay();
}

void Page::close_dialog(PageDialog* dialog)
{
    if (dialog == nullptr) {
        return;
    }
    dialog->set_open(false);
    dialog->hide();
    // A closed dialog is done with: every opening builds its own, so keeping closed ones would hold each
    // opening's widgets for the rest of the session. Deferred, as the closing click may still be running.
    const auto known = std::find(m_overlay.begin(), m_overlay.end(), QPointer<QWidget>(dialog));
    if (known != m_overlay.end()) {
        m_overlay.erase(known);
    }
    dialog->deleteLater();
    layout_overlay();
}

void Page::clear_overlay()
{
    for (auto& control : m_overlay) {
        if (!control.isNull()) {
            if (auto* dialog = qobject_cast<PageDialog*>(control.data())) {
                dialog->set_open(false);
            }
            control->hide();
            control->deleteLater();
        }
    }
    m_overlay.clear();
    layout_overlay();
}

std::vector<QWidget*> Page::overlay() const
{
    std::vector<QWidget*> out;
    for (const auto& control : m_overlay) {
        if (!control.isNull()) {
            out.push_back(control.data());
        }
    }
    return out;
}

void Page::set_floating_action_button(QWidget* button)
{
    if (!m_fab.isNull() && m_fab.data() != button) {
        m_fab->hide();
        m_fab->deleteLater();
    }
    m_fab = button;
    if (button != nullptr) {
        button->setParent(m_window);
        button->show();
    }
    layout_overlay();
}

void Page::show_snack(const QString& message, std::string_view bgcolor)
{
    // A snack bar is a text control like any other: its Spanish message is translated as it is made.
    m_snack->show_text(source_text(message), bgcolor, palette());
    layout_overlay();
}

bool Page::snack_open() const noexcept
{
    return m_snack != nullptr && m_snack->is_open();
}

void Page::close_snack()
{
    m_snack->close_text();
}

QString Page::snack_text() const
{
    return m_snack->text();
}

void Page::set_clipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

QString Page::clipboard() const
{
    return QGuiApplication::clipboard()->text();
}

void Page::pick_files(const QString& title,
    const QStringList& extensions,
    bool allow_multiple,
    std::function<void(const QStringList&)> done)
{
    if (m_next_file_answer) {
        QStringList answer = std::move(*m_next_file_answer);
        m_next_file_answer.reset();
        run_task([done = std::move(done), answer = std::move(answer)] { done(answer); });
        return;
    }
    QStringList patterns;
    for (const QString& extension : extensions) {
        patterns << QStringLiteral("*.") + extension;
    }
    auto* dialog = new QFileDialog(m_window, source_text(title));
    dialog->setFileMode(allow_multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!patterns.isEmpty()) {
        dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::filesSelected, this, [this, done](const QStringList& files) {
        try {
            done(files);
        } catch (...) {
            report_current_exception("file picker");
        }
    });
    dialog->open();
}

void Page::set_next_file_answer(QStringList paths)
{
    m_next_file_answer = std::move(paths);
}

void Page::run_task(std::function<void()> task)
{
    QMetaObject::invokeMethod(
        this,
        [this, task = std::move(task)] {
            try {
                task();
            } catch (...) {
                report_current_exception("page task");
            }
        },
        Qt::QueuedConnection);
}

velto::VeltoPalette Page::palette() const
{
    return velto::palette_for(
        storage_text("velto_theme_mode", "dark"), storage_text("velto_accent_color", velto::DEFAULT_ACCENT));
}

velto::VeltoMotion Page::motion() const
{
    return velto::motion_tokens(text::lower(storage_text("velto_reduce_motion", "false")) == "true");
}

void Page::report_exception(std::exception_ptr error, std::string_view where)
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        report_current_exception(where);
    }
}

void Page::report_current_exception(std::string_view where)
{
    QString message;
    try {
        throw;
    } catch (const std::exception& failure) {
        logging::get_logger("ui.page").exception("Unhandled error in %s", std::string(where));
        // A library's own text (SQLite's, the system's) never reaches the owner: its cause's sentence does.
        message = QString::fromStdString(owner_message(failure));
    } catch (...) {
        logging::get_logger("ui.page").exception("Unhandled error in %s", std::string(where));
        message = QStringLiteral("Error inesperado");
    }
    show_snack(message, palette().danger);
}

preferences::PagePreferenceStore& page_preferences(Page& page)
{
    if (!page._qor_preference_store) {
        auto store = std::make_shared<preferences::PagePreferenceStore>(page.client_storage());
        QPointer<Page> alive(&page);
        store->set_page_callback([alive](const preferences::PreferenceValues& changed, const json::Object& snapshot) {
            // A change may come from any thread (the link applies phone settings); the screens react on
            // the UI thread only.
            auto deliver = [alive, changed, snapshot] {
                if (!alive.isNull() && alive->on_qor_preferences_changed) {
                    alive->on_qor_preferences_changed(changed, snapshot);
                }
            };
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                deliver();
            } else if (!alive.isNull()) {
                alive->run_task(std::move(deliver));
            }
        });
        page._qor_preference_store = std::move(store);
    }
    return *page._qor_preference_store;
}

void Page::run_active_view_cleanup()
{
    auto cleanup = std::move(_qor_active_view_cleanup);
    _qor_active_view_cleanup = nullptr;
    if (!cleanup) {
        return;
    }
    try {
        cleanup();
    } catch (const std::exception& failure) {
        // An ended screen may fail to unsubscribe; the route change goes on regardless.
        logging::get_logger("ui.page").warning("Screen cleanup failed: %s", failure.what());
    }
}

bool Page::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        layout_overlay();
    }
    return QObject::eventFilter(watched, event);
}

void Page::layout_overlay()
{
    const QRect area = m_window->rect();
    bool dialog_open = false;
    for (const auto& control : m_overlay) {
        if (control.isNull() || control->isHidden()) {
            continue;
        }
        if (auto* dialog = qobject_cast<PageDialog*>(control.data())) {
            dialog_open = dialog_open || dialog->is_open();
            const QSize hint = dialog->sizeHint().expandedTo(QSize(420, 0)).boundedTo(area.size() - QSize(48, 48));
            dialog->setGeometry(
                QRect(QPoint(0, 0), hint).translated(area.center() - QPoint(hint.width() / 2, hint.height() / 2)));
        } else if (control->property("qor_overlay_fill").toBool()) {
            // A floating panel with its own veil (the assistant) lies over the whole window.
            control->setGeometry(area);
        } else {
            // Side panels dock on the right edge at their preferred width.
            const int width = std::min(std::max(control->sizeHint().width(), 360), area.width());
            control->setGeometry(area.right() - width + 1, 0, width, area.height());
        }
    }
    m_scrim->setGeometry(area);
    m_scrim->setVisible(dialog_open);
    if (dialog_open) {
        m_scrim->raise();
    }
    for (const auto& control : m_overlay) {
        if (!control.isNull() && !control->isHidden()) {
            control->raise();
        }
    }
    if (!m_fab.isNull()) {
        const QSize hint = m_fab->sizeHint();
        m_fab->setGeometry(
            area.right() - hint.width() - 24, area.bottom() - hint.height() - 24, hint.width(), hint.height());
        m_fab->raise();
    }
    m_snack->place(area);
}

void install_localization(Page& page)
{
    // The language is the page store's as it is when each control is made; the store is shared so a
    // control built on a worker thread after the page is gone still reads a live object.
    page_preferences(page);
    std::shared_ptr<preferences::PagePreferenceStore> store = page._qor_preference_store;
    set_translation_source([store]() -> std::string { return preferences::normalize_language(store->get("language")); },
        [](std::string_view text, std::string_view language) { return preferences::tr_source(text, language); });
}

} // namespace qor::ui
