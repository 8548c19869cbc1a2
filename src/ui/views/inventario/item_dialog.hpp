#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/persistence/session.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

class QLabel;

/// The one dialog that adds a product or a telephone, drawn from a table of its fields. UI thread.
namespace qor::ui::inventario {

/// One control of the dialog by its object name: a text field, or with `choices` a drop-down.
struct ItemField
{
    const char* name = "";
    const char* label = "";
    const char* initial = "";
    /// 0: fills its row.
    int width = 0;
    /// Shows the currency before the value.
    bool money = false;
    const char* hint = nullptr;
    /// The field's border colour; empty: the kit's own.
    std::string tint {};
    /// A Material icon at the start of the field; none when null.
    const char* icon = nullptr;
    /// A drop-down of these values, each shown and stored as it is, the one at `chosen` picked.
    std::vector<const char*> choices {};
    int chosen = 0;
    QString tooltip {};
};

/// One line of the dialog's form, its fields by their place in `ItemDialogLayout::fields`.
struct ItemLine
{
    enum class Kind
    {
        /// One field; `left`: kept at its own width on the left.
        Field,
        /// Fields side by side from the left.
        Row,
        /// Fields spread over the row.
        Spread,
        Divider,
        /// A section title in `color`.
        Title,
        /// `space` pixels.
        Space,
    };
    Kind kind = Kind::Field;
    std::vector<std::size_t> fields {};
    bool left = false;
    const char* title = nullptr;
    std::string color {};
    int space = 0;
};

struct ItemDialogLayout
{
    QString title;
    QString object_name;
    int width = 500;
    const char* photo_icon = "";
    std::string photo_color;
    /// The fill of "Guardar".
    std::string save_color;
    std::vector<ItemField> fields;
    /// The form beside the photo tile and under it.
    std::vector<ItemLine> beside_photo;
    std::vector<ItemLine> below;
    /// The field that must hold text before anything is saved.
    std::size_t required = 0;
    bool phone = false;
    /// Stores the item from the values of `fields` (in their order) and the stored photo (empty: none);
    /// returns its id. Runs on a worker; throws the owner's error.
    std::function<std::string(
        persistence::SessionFactory& sessions, const std::vector<std::string>& values, const std::string& photo)>
        store;
};

/// The new-product dialog: code, name and category beside the photo, then the prices and the stock.
[[nodiscard]] ItemDialogLayout product_dialog(const velto::VeltoPalette& palette, std::int64_t user_id);
/// The new-telephone dialog: brand, model, capacity, colour and condition beside the photo, then the
/// IMEIs, the prices and the stock.
[[nodiscard]] ItemDialogLayout phone_dialog(const velto::VeltoPalette& palette, std::int64_t user_id);

/// The dialog drawn from one `ItemDialogLayout`: its fields, and a photo tile that picks a photo, checks it
/// and shows its preview on a worker (only the newest pick is applied). "Guardar" waits for the required
/// field, then stores the photo and the item on a worker; a refused save is said and the dialog keeps what
/// was typed. It lives as long as its dialog. UI thread.
class ItemDialog final : public QObject
{
public:
    /// `screen`: the root of the screen it opens over, which it goes with; `photos_dir`: where a picked
    /// photo is copied when saved; `saved` runs once the item is stored and the dialog closed.
    ItemDialog(Page& page,
        QWidget* screen,
        const velto::VeltoPalette& palette,
        const std::string& currency,
        std::shared_ptr<persistence::Database> database,
        std::filesystem::path photos_dir,
        const ItemDialogLayout& layout,
        std::function<void()> saved);

    [[nodiscard]] PageDialog* dialog() const noexcept
    {
        return m_dialog;
    }
    void open();

private:
    [[nodiscard]] QWidget* photo_tile();
    void pick_photo();
    void on_file_picked(const QStringList& files);
    void save(QWidget* trigger);

    Page& m_page;
    QPointer<QWidget> m_screen;
    velto::VeltoPalette m_palette;
    std::shared_ptr<persistence::Database> m_database;
    std::filesystem::path m_photos_dir;
    std::shared_ptr<const ItemDialogLayout> m_layout;
    std::function<void()> m_saved;

    std::optional<std::string> m_selected_image_path;
    LoadSequence m_photo_checks;
    PageDialog* m_dialog = nullptr;
    QLabel* m_preview = nullptr;
    QWidget* m_icon = nullptr;
    /// The widget holding each field's value, in the order of the layout's fields.
    std::vector<QWidget*> m_values;
};

} // namespace qor::ui::inventario
