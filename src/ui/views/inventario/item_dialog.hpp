#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/persistence/session.hpp"
#include "ui/velto/tokens.hpp"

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

} // namespace qor::ui::inventario
