#pragma once

#include <QImage>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/business/gallery.hpp"
#include "core/business/intake.hpp"
#include "core/business/ledger.hpp"
#include "core/persistence/database.hpp"
#include "core/support/time.hpp"
#include "ui/screen.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QWidget;

namespace qor::ui {
class Page;
}

/// The intake screen's parts: its state, the photo strip, the device lock, the save and the form's
/// builders. UI thread, except what the save and the previews hand to their workers.
namespace qor::ui::intake_parts {

inline constexpr int FIELD_HEIGHT = 45;
inline constexpr int MAX_PENDING_PHOTOS = 4;
inline constexpr const char* MODE_PATTERN = "Patrón";
inline constexpr const char* MODE_PIN = "PIN";
inline constexpr const char* MODE_PASS = "Pass";
inline constexpr const char* MODE_NONE = "Ninguno";

using velto::row_layout;

/// What a stored intake reports back: what of its follow-ups failed, and its lock text.
struct SavedIntake
{
    std::vector<std::string> warnings;
    std::string lock_text;
};

struct IntakeState
{
    Page* page = nullptr;
    UserData user;
    velto::VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string language;
    std::string currency;
    std::shared_ptr<persistence::Database> database;
    std::shared_ptr<business::EquipmentGalleryService> gallery_service;
    std::shared_ptr<business::ClientLedgerService> ledger_service;
    /// The one clock of the form's date and of the stored intake, so that both show the same day.
    const Clock* clock = &SystemClock::instance();

    // The screen's state.
    std::vector<int> selected_pattern;
    std::string current_security_mode = MODE_PATTERN;
    std::vector<std::string> pending_photo_paths;

    QPointer<QWidget> root;
    QLineEdit* txt_cliente = nullptr;
    QLineEdit* txt_telefono = nullptr;
    QLineEdit* txt_fecha = nullptr;
    QLineEdit* txt_marca = nullptr;
    QLineEdit* txt_modelo = nullptr;
    QLineEdit* txt_serial = nullptr;
    QComboBox* dd_condicion = nullptr;
    QLineEdit* txt_garantia = nullptr;
    QLineEdit* txt_precio = nullptr;
    QLineEdit* txt_abono = nullptr;
    QPlainTextEdit* txt_falla = nullptr;
    QPlainTextEdit* txt_notas = nullptr;
    QWidget* security_content = nullptr;
    QWidget* password_field = nullptr;
    QLabel* password_label = nullptr;
    QLineEdit* txt_password_input = nullptr;
    QWidget* gallery_preview = nullptr;
    QLabel* gallery_counter = nullptr;
    QButtonGroup* radio_security = nullptr;
    QPushButton* btn_save = nullptr;

    // Previews decoded away from the UI thread, by path; a null image marks a file that is no picture.
    std::map<std::string, QImage> previews;
    LoadSequence preview_loads;

    // Photos (photos.cpp).
    void render_pending_gallery();
    void load_missing_previews();
    void remove_pending_photo();
    void pick_gallery();
    void gallery_picked(const QStringList& files);
    // Device lock (lock.cpp).
    void add_pattern_point(QPushButton* point, int number);
    void clear_pattern();
    QWidget* render_pattern_grid();
    void change_security_mode(const std::string& mode);
    // Save (save.cpp).
    void clear_fields();
    void save_equipment();
    void perform_save();
    void apply_save(const SavedIntake& saved);
    void show_result_dialog(const std::string& lock_text, const std::vector<std::string>& warnings);
};

// ---------------------------------------------------------------------------------------------------------
// The form's builders (form.cpp, columns.cpp)

struct LineField
{
    QWidget* container;
    QLineEdit* edit;
};

/// A labelled line field whose edit is named `name`, with a leading icon and a shown prefix when given.
[[nodiscard]] LineField line_field(const char* name,
    const QString& label,
    std::string_view icon,
    const velto::VeltoPalette& palette,
    const QString& prefix = {},
    const QString& value = {});

/// A labelled multi-line field beside its icon; returns the container and the edit.
[[nodiscard]] std::pair<QWidget*, QPlainTextEdit*> multi_line_field(const char* name,
    const QString& label,
    std::string_view icon,
    const QString& hint,
    const velto::VeltoPalette& palette);

/// The form's rows of fields, in its order, and the two notes.
struct FormFields
{
    std::vector<std::vector<QWidget*>> rows;
    QWidget* falla = nullptr;
    QWidget* notas = nullptr;
};

/// Makes the form's fields into `s` and returns them in the form's order.
[[nodiscard]] FormFields make_fields(IntakeState& s);
/// Makes the lock area, the password field and the photo strip into `s`.
void make_lock_and_photo_areas(IntakeState& s, QWidget* root);
/// The lock mode choice: one radio button per mode, the pattern first.
[[nodiscard]] QWidget* lock_choice(IntakeState& s);
void make_save_button(IntakeState& s);

[[nodiscard]] QHBoxLayout* intake_header(const IntakeState& s, QWidget* root);
/// The left column: the equipment's data, its photos and the diagnosis, scrolling in a short window.
[[nodiscard]] QScrollArea* equipment_column(IntakeState& s, const FormFields& fields, QWidget* root);
/// The right column: the device's lock and the save button, scrolling instead of squeezing the pattern.
[[nodiscard]] QScrollArea* security_column(IntakeState& s, QWidget* radios, QWidget* root);

/// The rules the screen adds to its style sheet: the pattern's points, the lock's choices, the code
/// field, the divider and the save button, by object name or by the properties set on them.
[[nodiscard]] QString intake_rules(const velto::VeltoPalette& palette);

} // namespace qor::ui::intake_parts
