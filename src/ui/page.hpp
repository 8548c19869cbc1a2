#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_link/access_contracts.hpp"
#include "core/preferences/client_storage.hpp"
#include "core/preferences/store.hpp"
#include "core/support/json.hpp"
#include "ui/velto/dialog.hpp"
#include "ui/velto/tokens.hpp"

class QVBoxLayout;

namespace qor::persistence {
class Database;
struct User;
}

namespace qor::ui::velto {
class SnackBar;
}

namespace qor::ui {

/// A stored value's text form as the screens read it: text as is, booleans "true" or "false", numbers in
/// JSON form; `fallback` for null.
[[nodiscard]] std::string text_form(const json::Value& value, std::string_view fallback = {});

class Page;
/// `velto::storage_bool` of the page's client-storage value under `key` (absent: no).
[[nodiscard]] bool storage_bool(const Page& page, std::string_view key);

/// What the screens need of the local link controller. The link module adapts its controller to it.
class LinkControl
{
public:
    virtual ~LinkControl() = default;
    /// True when a linked phone that is not revoked is stored. May throw.
    [[nodiscard]] virtual bool has_unrevoked_device() = 0;
    /// Starts the link server if it is not running; harmless when it is. Throws what the start raised.
    virtual void ensure_started() = 0;
    /// The linked phone's name when the companion access is authorized, nullopt otherwise. May throw
    /// (callers count an error as no access).
    [[nodiscard]] virtual std::optional<std::string> linked_device_name() = 0;

    /// Ends a subscription; harmless to call twice.
    using Unsubscribe = std::function<void()>;
    using StatusListener = std::function<void(const std::string& status, const std::optional<std::string>& error)>;
    using DataChangeListener = std::function<void(const std::set<std::string>& record_types)>;
    /// Hears every later status of the link ("stopped", "starting", "running", "error" with its text),
    /// on the UI thread; not called with the current one.
    [[nodiscard]] virtual Unsubscribe subscribe_status(StatusListener listener) = 0;
    /// Hears the record kinds each phone push changed, on the UI thread.
    [[nodiscard]] virtual Unsubscribe subscribe_data_changes(DataChangeListener listener) = 0;
    /// The link's status: "stopped", "starting", "running" or "error".
    [[nodiscard]] virtual std::string link_status() const = 0;
    [[nodiscard]] virtual std::optional<std::string> link_error() const = 0;
    /// Every linked phone, revoked ones included, newest link first. May throw.
    [[nodiscard]] virtual std::vector<local_link::LinkedDeviceSummary> list_devices() = 0;
    /// The sync engine's status of an active phone ("pendingConflicts", "states"); none when unreadable.
    [[nodiscard]] virtual std::optional<json::Value> sync_status(const std::string& mobile_device_id) = 0;
    /// Revokes the phone: its live connections close, and the session locks when it unlocked it. May throw.
    virtual void revoke(const std::string& mobile_device_id) = 0;
};

/// A dialog shown in the page's overlay: title, content and a row of actions over a dimmed window.
using PageDialog = velto::Dialog;

/// Where a window of `wanted` size goes in `available`: bounded by it and centred in it.
[[nodiscard]] QRect fitted_window_geometry(const QSize& wanted, const QRect& available);

/// The application window and what every screen shares through it: content, overlay, snack bar,
/// client storage, clipboard, file picker, UI-thread tasks and the page attributes. UI thread only,
/// except `run_task` and `client_storage()`, which any thread may call.
class Page final : public QObject, public velto::Overlay
{
    Q_OBJECT

public:
    /// Makes the window (not shown) with the client storage kept in `storage_file` (the data
    /// directory's "client_storage.json" in the application). Without a file the storage starts empty
    /// and refuses to keep values until `open_client_storage` names one; making the window never touches
    /// the data directory.
    explicit Page(std::filesystem::path storage_file = {}, QObject* parent = nullptr);
    ~Page() override;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    [[nodiscard]] QWidget* window() const noexcept
    {
        return m_window;
    }

    // Window set-up.
    void set_title(const QString& title);
    void set_window_size(int width, int height, int min_width, int min_height);
    /// Shrinks the window (and its minimum) to what fits in `available`, a screen's area without its
    /// panels, and centres it there, so that nothing of it is off the screen. An invalid area changes
    /// nothing.
    void fit_window_to(const QRect& available);
    /// `fit_window_to` the available area of the window's screen (the primary one before it is shown).
    void fit_window_to_screen();
    /// "light" or "dark"; decides nothing by itself, screens read it with the palette.
    void set_theme_mode(std::string_view mode);
    [[nodiscard]] const std::string& theme_mode() const noexcept
    {
        return m_theme_mode;
    }
    /// Window background colour ("#RRGGBB").
    void set_bgcolor(std::string_view color);
    [[nodiscard]] const std::string& bgcolor() const noexcept
    {
        return m_bgcolor;
    }
    /// Repaints the window.
    void update() override;

    // Content: the controls shown in the window, one under the other.
    void add(QWidget* control);
    /// Removes and deletes every content control (the overlay stays).
    void clear();
    [[nodiscard]] std::vector<QWidget*> controls() const;

    // Overlay: controls drawn above the content (dialogs, the assistant panel). A route change leaves it.
    /// Appends a control to the overlay list (reparented to the overlay layer, shown as it is).
    void append_overlay(QWidget* control);
    /// Appends (once) and opens a dialog centred over a dimmed window.
    void open_dialog(PageDialog* dialog) override;
    /// Closes a dialog and destroys it (deferred): it leaves the overlay list.
    void close_dialog(PageDialog* dialog) override;
    /// Closes, hides and deletes every overlay control and empties the list.
    void clear_overlay();
    [[nodiscard]] std::vector<QWidget*> overlay() const;

    /// The floating action button slot; setting another one deletes the old one.
    void set_floating_action_button(QWidget* button);
    [[nodiscard]] QWidget* floating_action_button() const
    {
        return m_fab.data();
    }

    // Snack bar: one message at a time, each new one replaces the last.
    /// Shows a message on a colour ("#RRGGBB"); empty colour: the palette's `surface_high`.
    void show_snack(const QString& message, std::string_view bgcolor = {}) override;
    void close_snack();
    /// True while a snack bar message is shown.
    [[nodiscard]] bool snack_open() const noexcept;
    /// The message shown, empty when closed.
    [[nodiscard]] QString snack_text() const;

    // Clipboard.
    void set_clipboard(const QString& text) override;
    [[nodiscard]] QString clipboard() const;

    /// Asks for files with an extension filter ("png", "jpg"); `done` receives the chosen paths, or
    /// nothing when cancelled. Never blocks the event loop.
    void pick_files(const QString& title,
        const QStringList& extensions,
        bool allow_multiple,
        std::function<void(const QStringList&)> done);
    /// Test seam: the next `pick_files` answers these paths at once instead of opening a dialog.
    void set_next_file_answer(QStringList paths);

    /// Runs `task` on the UI thread's event loop later, without waiting. Any thread. An exception from
    /// the task is logged and shown in the snack bar.
    void run_task(std::function<void()> task);

    /// The client storage: one JSON file in the data directory, rewritten atomically, values typed.
    [[nodiscard]] preferences::ClientStorage& client_storage() noexcept
    {
        return *m_storage;
    }
    /// Reads the client storage from `storage_file` from now on. Start-up calls it once, before the page's
    /// preference store exists (afterwards it throws RuntimeError: the store is bound to the storage).
    void open_client_storage(std::filesystem::path storage_file);
    /// The same storage, for work that may outlive the page (translation on worker threads).
    [[nodiscard]] std::shared_ptr<preferences::ClientStorage> shared_client_storage() const noexcept
    {
        return m_storage;
    }
    /// A client-storage value's text form as the screens read it: text as is, booleans "true" or
    /// "false", numbers in JSON form; `fallback` when absent or null.
    [[nodiscard]] std::string storage_text(std::string_view key, std::string_view fallback = {}) const;
    /// The currency symbol the screens show: the mirrored setting, "$" when it is empty or false.
    [[nodiscard]] std::string currency_symbol() const;

    /// The palette and motion record from the client-storage mirrors, as every screen reads them.
    [[nodiscard]] velto::VeltoPalette palette() const;
    [[nodiscard]] velto::VeltoMotion motion() const;

    /// Logs the exception being handled and shows its message in the snack bar (call inside a catch).
    void report_current_exception(std::string_view where);
    /// The same for an error caught elsewhere (a worker's).
    void report_exception(std::exception_ptr error, std::string_view where) override;

    // Page attributes shared by the screens.
    /// The local link controller, made once at start-up or by the dashboard.
    std::shared_ptr<LinkControl> qor_local_link_controller;
    /// Makes a controller when the page holds none (set at start-up; tests inject a fake).
    std::function<std::shared_ptr<LinkControl>()> make_local_link_controller;
    /// Locks the application back to the access screen.
    std::function<void()> qor_lock_dashboard;
    /// The signed-in user record that the access gate keeps current (store-settings pushes included);
    /// screens given this record share it instead of copying it. Empty without a gate.
    std::shared_ptr<const persistence::User> qor_local_user;
    /// Cleanup of the module screen on show (unsubscribes it from controller events), or empty.
    std::function<void()> _qor_active_view_cleanup;
    int _qor_dashboard_active_route = 0;
    bool _qor_dashboard_refresh_pending = false;
    /// Called after preferences changed: the changed keys with their new values, and all values.
    std::function<void(const preferences::PreferenceValues& changed, const json::Object& snapshot)>
        on_qor_preferences_changed;
    /// The assistant panel, kept across dashboard rebuilds.
    QPointer<QWidget> qor_assistant_view;
    /// The open database: set by the local start-up services, injected by tests; screens open their
    /// sessions from its `SessionLocal` (on workers). Empty while no database is open.
    std::shared_ptr<persistence::Database> qor_database;
    /// `qor_database`; RuntimeError "La base de datos no está disponible." when there is none (a screen
    /// that needs it cannot be built).
    [[nodiscard]] std::shared_ptr<persistence::Database> database() const;
    /// The page's preference store, made by `page_preferences`.
    std::shared_ptr<preferences::PagePreferenceStore> _qor_preference_store;

    /// Calls and clears `_qor_active_view_cleanup`; an exception from it is logged and ignored.
    void run_active_view_cleanup();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layout_overlay();

    std::shared_ptr<preferences::ClientStorage> m_storage;
    QWidget* m_window = nullptr;
    QVBoxLayout* m_content = nullptr;
    QWidget* m_scrim = nullptr;
    std::vector<QPointer<QWidget>> m_overlay;
    QPointer<QWidget> m_fab;
    velto::SnackBar* m_snack = nullptr;
    std::string m_theme_mode = "dark";
    std::string m_bgcolor;
    std::optional<QStringList> m_next_file_answer;
};

/// The page's preference store: made on the first call (bound to the page's client storage, which takes
/// over legacy values and writes every mirror) and kept in `_qor_preference_store`; later calls return
/// the same store. Changes made with `notify_page` reach `page.on_qor_preferences_changed` on the UI
/// thread. UI thread. Throws OSError when the data directory cannot be used.
preferences::PagePreferenceStore& page_preferences(Page& page);

/// Points the text factories at `page`: from now on they translate with the language of the page's
/// preference store at the moment each control is made. Later calls re-point to the given page.
void install_localization(Page& page);

} // namespace qor::ui
