#pragma once

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <string>

#include "core/preferences/store.hpp"
#include "core/support/json.hpp"
#include "ui/page.hpp"
#include "ui/screen.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/facturas/facturas_support.hpp"

namespace qor::ui::facturas {

class DesignTab;
class HardwareTab;
class StoreTab;
class ThermalTab;

/// What the print settings are edited with. The dialog closes with `screen` and acts only while `look`
/// (owned by the screen) lives.
struct PrintSettingsContext
{
    Page& page;
    QWidget* screen = nullptr;
    UserData user_data;
    preferences::PagePreferenceStore& prefs;
    velto::VeltoPalette palette;
    std::string currency;
    /// Where a saved logo is kept.
    std::filesystem::path local_logo_path;
    std::shared_ptr<InvoiceLook> look;
};

/// The print settings ("Configuración"): the store, design, thermal and hardware tabs, the test prints,
/// the logo upload and "Guardar", which writes the preferences and the screen's invoice look. Lives as
/// long as its dialog. UI thread.
class PrintSettingsDialog final : public QObject
{
public:
    /// Builds and opens the dialog over `context.screen`; a logo left pending by an earlier one is
    /// thrown away first.
    static PageDialog* open(const PrintSettingsContext& context);

private:
    explicit PrintSettingsDialog(const PrintSettingsContext& context);
    [[nodiscard]] QWidget* build_tabs();
    void connect_buttons();
    void add_actions();
    void show_msg(const std::string& text, const std::string& color = {}) const;
    void upload_logo();
    void test_thermal();
    void preview_a4();
    void cancel();
    void save();

    Page& m_page;
    UserData m_user_data;
    preferences::PagePreferenceStore& m_prefs;
    velto::VeltoPalette m_palette;
    std::string m_currency;
    std::filesystem::path m_local_logo_path;
    std::weak_ptr<InvoiceLook> m_look;
    json::Object m_current_preferences;
    QPointer<QWidget> m_screen;
    QPointer<PageDialog> m_dialog;
    StoreTab* m_store = nullptr;
    DesignTab* m_design = nullptr;
    ThermalTab* m_thermal = nullptr;
    HardwareTab* m_hardware = nullptr;
};

} // namespace qor::ui::facturas
