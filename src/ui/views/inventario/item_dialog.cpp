/*
 * Builds the dialog that adds a product or a telephone from a table, so both kinds share one set
 * of widgets, one photo tile and one way of saving. product_dialog and phone_dialog fill an
 * ItemDialogLayout; the ItemDialog constructor makes a control for each field and places it by its
 * position in the table. The same positions order m_values, which save turns into the strings the
 * store function indexes. A picked photo goes its own way: checked and previewed on a worker, kept
 * as a path, and stored only when the item is saved. The dialog appears once open is called.
 */
#include "ui/views/inventario/item_dialog.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/business/stock.hpp"
#include "core/business/stock_photo.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialog.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/surfaces.hpp"

namespace qor::ui::inventario {

namespace {

using Kind = ItemLine::Kind;

// The photo tile's preview, square, with rounded corners.
constexpr int PREVIEW_SIDE = 100;
constexpr int PREVIEW_RADIUS = 10;

// A control as laid out, and the widget that holds its value.
struct Control
{
    // For a drop-down both pointers are the same widget. For a text field the box is the outer
    // field that goes into the form and the value is the line edit inside it.
    QWidget* box = nullptr;
    QWidget* value = nullptr;
};

// A field with choices becomes a drop-down, and its label, hint, initial text, currency, icon and
// tint are not looked at; the telephone's capacity and condition carry a tooltip instead of a
// label. A text field, in turn, does not use the tooltip.
Control make_field(const ItemField& shape, const velto::VeltoPalette& palette, const std::string& currency)
{
    if (!shape.choices.empty()) {
        std::vector<velto::DropdownOption> options;
        for (const char* value : shape.choices) {
            options.push_back({ QString::fromUtf8(value), {} }); // shown and stored as the key
        }
        QComboBox* combo = velto::make_dropdown(options);
        combo->setObjectName(QString::fromLatin1(shape.name));
        // The position counts from 0, so the 1 given for both telephone drop-downs starts them at
        // "128GB" and "Grado A".
        combo->setCurrentIndex(shape.chosen);
        if (shape.width > 0) {
            combo->setFixedWidth(shape.width);
        }
        combo->setToolTip(shape.tooltip);
        return { combo, combo };
    }
    QWidget* field = velto::make_text_field({ QString::fromUtf8(shape.label),
        shape.hint ? QString::fromUtf8(shape.hint) : QString(),
        {},
        shape.money ? qs(currency) : QString(),
        {} });
    // A fixed width also lowers the widget's maximum width, which is how row_of later tells a
    // field of its own width from one that fills its row.
    if (shape.width > 0) {
        field->setFixedWidth(shape.width);
    }
    QLineEdit* edit = velto::text_field_edit(field);
    edit->setObjectName(QString::fromLatin1(shape.name));
    edit->setText(QString::fromUtf8(shape.initial));
    if (shape.icon != nullptr) {
        edit->addAction(
            velto::make_icon(shape.icon, velto::to_qcolor(palette.text_muted), 16), QLineEdit::LeadingPosition);
    }
    if (!shape.tint.empty()) {
        velto::tint_field_border(edit, shape.tint);
    }
    return { field, edit };
}

// What the field holds as saved: a drop-down its value, a text field its text.
std::string field_value(QWidget* value)
{
    if (auto* combo = qobject_cast<QComboBox*>(value)) {
        return ss(combo->currentData().toString());
    }
    // The cast is unchecked: it relies on make_field handing out either a combo box or a line edit
    // as the value. A new sort of control needs its own branch above this line.
    return ss(static_cast<QLineEdit*>(value)->text());
}

// Lays the widgets out side by side, in one of two ways. Spread puts a stretch between neighbours:
// the product's prices, 100, 100 and 140 wide in a form of 500, leave 160 that becomes two equal
// gaps. Otherwise the fields sit together from the left. The row has no parent until add_lines
// adds it to its column, which then owns it.
QHBoxLayout* row_of(const std::vector<QWidget*>& widgets, bool spread)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    bool fills = false;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (spread && i > 0) {
            row->addStretch(1);
        }
        // A widget whose maximum width was never lowered reports QWIDGETSIZE_MAX. Such fields get
        // stretch 1 and share the spare room equally, as brand and model do; fixed ones get 0 and
        // keep their width, as capacity and colour do.
        const bool grows = widgets[i]->maximumWidth() >= QWIDGETSIZE_MAX;
        fills = fills || grows;
        row->addWidget(widgets[i], grows ? 1 : 0);
    }
    // Fields of their own width start at the left; a field that fills the row takes all the room left.
    if (!spread && !fills) {
        row->addStretch(1);
    }
    return row;
}

// Turns each form line into widgets, spacing or a nested row at the end of the column. The boxes
// must be in the order of the layout's fields, because a line names its fields by position. A
// field that no line names is still read by save but appears nowhere in the form.
void add_lines(QVBoxLayout* column,
    const std::vector<ItemLine>& lines,
    const std::vector<QWidget*>& boxes,
    const velto::VeltoPalette& palette)
{
    for (const ItemLine& line : lines) {
        std::vector<QWidget*> picked;
        for (const std::size_t index : line.fields) {
            picked.push_back(boxes[index]);
        }
        switch (line.kind) {
        // Uses the first position alone, so a line of this kind must name a field; an empty list
        // would make front() undefined. A field of fixed width needs `left`, since Qt centres a
        // widget narrower than its cell when no alignment is given.
        case Kind::Field:
            line.left ? column->addWidget(picked.front(), 0, Qt::AlignLeft) : column->addWidget(picked.front());
            break;
        case Kind::Row:
        case Kind::Spread:
            column->addLayout(row_of(picked, line.kind == Kind::Spread));
            break;
        case Kind::Divider:
            column->addWidget(velto::divider_line(palette));
            break;
        case Kind::Title:
            column->addWidget(velto::weighted_text(
                QString::fromUtf8(line.title), velto::readable_text(line.color, palette), 12, 700));
            break;
        case Kind::Space:
            column->addSpacing(line.space);
            break;
        }
    }
}

} // namespace

// Produces plain data and makes no widget. The user id is copied into the store function, which
// runs on a worker long after this call has returned.
ItemDialogLayout product_dialog(const velto::VeltoPalette& palette, std::int64_t user_id)
{
    // These positions must follow the order of layout.fields below, because they index the form's
    // boxes and the saved strings alike. SALE is 4, the fifth entry, "t_sell". A field added in
    // the middle has to be added at the same place in both lists.
    enum
    {
        CODE,
        NAME,
        CATEGORY,
        COST,
        SALE,
        RESELLER,
        STOCK,
        MINIMUM
    };
    ItemDialogLayout layout;
    layout.title = QStringLiteral("Nuevo Producto");
    layout.object_name = QStringLiteral("product_dialog");
    layout.width = 500;
    layout.photo_icon = "ADD_PHOTO_ALTERNATE_ROUNDED";
    layout.photo_color = palette.accent;
    layout.save_color = palette.accent;
    // The initial texts are ordinary content: if the owner leaves them alone, "1" and "5" are what
    // the store function receives for the stock and the minimum.
    layout.fields = {
        { .name = "t_code", .label = "Código", .width = 150, .icon = "QR_CODE" },
        { .name = "t_name", .label = "Nombre del Producto" },
        { .name = "t_cat", .label = "Categoría", .width = 150, .hint = "Ej: Audio" },
        { .name = "t_buy", .label = "Costo", .width = 100, .money = true },
        { .name = "t_sell", .label = "P. Venta", .width = 100, .money = true, .tint = palette.success },
        { .name = "t_rev", .label = "P. Revendedor", .width = 140, .money = true, .tint = palette.info },
        { .name = "t_stk", .label = "Stock", .initial = "1", .width = 80 },
        { .name = "t_min", .label = "Min", .initial = "5", .width = 60 },
    };
    layout.beside_photo = {
        { .kind = Kind::Field, .fields = { CODE }, .left = true },
        { .kind = Kind::Field, .fields = { NAME } },
        { .kind = Kind::Field, .fields = { CATEGORY }, .left = true },
    };
    layout.below = {
        { .kind = Kind::Divider },
        { .kind = Kind::Title, .title = "Precios y finanzas", .color = palette.accent },
        { .kind = Kind::Spread, .fields = { COST, SALE, RESELLER } },
        { .kind = Kind::Space, .space = 5 },
        { .kind = Kind::Title, .title = "Inventario", .color = palette.warning },
        { .kind = Kind::Row, .fields = { STOCK, MINIMUM } },
    };
    // The name alone is enough to press on with the save; the other fields may reach save_product
    // as empty strings.
    layout.required = NAME;
    layout.store = [user_id](auto& sessions, const std::vector<std::string>& v, const std::string& photo) {
        // Filled by position in the order ProductInput declares, which is not the order of the
        // form: the name comes before the code. Every value is a string, so two swapped entries
        // would still compile.
        const business::ProductInput input {
            v[NAME], v[CODE], v[CATEGORY], v[COST], v[SALE], v[RESELLER], v[STOCK], v[MINIMUM]
        };
        // The time is taken when the worker stores the item, not when the dialog was opened.
        return business::save_product(sessions, input, user_id, photo, local_now());
    };
    return layout;
}

ItemDialogLayout phone_dialog(const velto::VeltoPalette& palette, std::int64_t user_id)
{
    // The same pairing with layout.fields as in product_dialog. Capacity and condition are last
    // here, at 10 and 11, yet appear near the top of the form: the place on screen comes from the
    // lines, not from these numbers.
    enum
    {
        BRAND,
        MODEL,
        COLOUR,
        IMEI1,
        IMEI2,
        COST,
        SALE,
        RESELLER,
        STOCK,
        MINIMUM,
        CAPACITY,
        CONDITION
    };
    ItemDialogLayout layout;
    layout.title = QStringLiteral("Nuevo Celular");
    layout.object_name = QStringLiteral("phone_dialog");
    layout.width = 620;
    layout.photo_icon = "PHONE_IPHONE_ROUNDED";
    layout.photo_color = palette.info;
    layout.save_color = palette.info;
    layout.fields = {
        { .name = "t_mar", .label = "Marca" },
        { .name = "t_mod", .label = "Modelo" },
        { .name = "t_col", .label = "Color", .width = 120 },
        { .name = "t_i1", .label = "IMEI 1" },
        { .name = "t_i2", .label = "IMEI 2" },
        { .name = "t_c", .label = "Costo", .width = 100, .money = true },
        { .name = "t_v", .label = "Venta", .width = 100, .money = true, .tint = palette.success },
        { .name = "t_r", .label = "Revendedor", .width = 100, .money = true, .tint = palette.info },
        { .name = "t_s", .label = "Stock", .initial = "1", .width = 70 },
        { .name = "t_m", .label = "Min", .initial = "1", .width = 60 },
        { .name = "d_cap",
            .width = 120,
            .choices = { "64GB", "128GB", "256GB", "512GB", "1TB" },
            .chosen = 1,
            .tooltip = QStringLiteral("GB") },
        { .name = "d_con",
            .choices = { "Nuevo", "Grado A", "Grado B", "Refurbished" },
            .chosen = 1,
            .tooltip = source_text(QStringLiteral("Estado")) },
    };
    layout.beside_photo = {
        { .kind = Kind::Row, .fields = { BRAND, MODEL } },
        { .kind = Kind::Row, .fields = { CAPACITY, COLOUR } },
        { .kind = Kind::Field, .fields = { CONDITION } },
    };
    layout.below = {
        { .kind = Kind::Divider },
        { .kind = Kind::Row, .fields = { IMEI1, IMEI2 } },
        { .kind = Kind::Title, .title = "Precios", .color = palette.accent },
        { .kind = Kind::Row, .fields = { COST, SALE, RESELLER } },
        { .kind = Kind::Title, .title = "Inventario", .color = palette.warning },
        { .kind = Kind::Row, .fields = { STOCK, MINIMUM } },
    };
    layout.required = BRAND;
    // Within the dialog this picks the wording of the messages and the name of the action; the
    // form and the storing do not depend on it.
    layout.phone = true;
    // Telephones keep no minimum: the field is shown, never stored.
    layout.store = [user_id](auto& sessions, const std::vector<std::string>& v, const std::string& photo) {
        // Positional again: capacity and condition come right after the colour here, although they
        // close the field table.
        const business::PhoneInput input { v[BRAND],
            v[MODEL],
            v[COLOUR],
            v[CAPACITY],
            v[CONDITION],
            v[IMEI1],
            v[IMEI2],
            v[COST],
            v[SALE],
            v[RESELLER],
            v[STOCK] };
        return business::save_phone(sessions, input, user_id, photo, local_now());
    };
    return layout;
}

// ---------------------------------------------------------------------------------------------------------
// The dialog

ItemDialog::ItemDialog(Page& page,
    QWidget* screen,
    const velto::VeltoPalette& palette,
    const std::string& currency,
    std::shared_ptr<persistence::Database> database,
    std::filesystem::path photos_dir,
    const ItemDialogLayout& layout,
    std::function<void()> saved)
    : m_page(page)
    , m_screen(screen)
    , m_palette(palette)
    , m_database(std::move(database))
    , m_photos_dir(std::move(photos_dir))
    , m_layout(std::make_shared<const ItemDialogLayout>(layout))
    , m_saved(std::move(saved))
{
    // Reads m_layout and m_palette, which the initialiser list has already set, and leaves
    // m_preview and m_icon ready for on_file_picked.
    QWidget* tile = photo_tile();
    std::vector<QWidget*> boxes;
    // Fills boxes and m_values in step, one entry per field in table order. Skipping or reordering
    // a field here would shift the strings that the store function reads by position.
    for (const ItemField& field : m_layout->fields) {
        const Control control = make_field(field, palette, currency);
        boxes.push_back(control.box);
        m_values.push_back(control.value);
    }

    auto* content = new QWidget;
    content->setFixedWidth(m_layout->width);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(tile, 0, Qt::AlignTop);
    auto* fields = new QVBoxLayout;
    add_lines(fields, m_layout->beside_photo, boxes, palette);
    // The stretch gives the fields all the width the tile leaves beside it.
    top->addLayout(fields, 1);
    column->addLayout(top);
    add_lines(column, m_layout->below, boxes, palette);

    m_dialog = new PageDialog(m_layout->title, content, palette);
    m_dialog->setObjectName(m_layout->object_name);
    setParent(m_dialog); // goes with its dialog
    // Turns null when the dialog is destroyed, so the closing call is not handed a dangling
    // pointer.
    QPointer<PageDialog> alive(m_dialog);
    m_dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(m_page, alive); });
    QWidget* save_button = m_dialog->add_action(
        QStringLiteral("Guardar"),
        [this](QWidget* button) {
            // Checked at each click, so the button stays enabled and a click with the required
            // field empty does nothing. The field's position comes from the layout: the name for a
            // product, the brand for a telephone.
            if (!field_value(m_values[m_layout->required]).empty()) {
                save(button);
            }
        },
        true);
    save_button->setObjectName(QStringLiteral("dialog_save"));
    velto::add_fill(save_button, m_layout->save_color, palette.hero_text);
}

// m_screen is a QPointer, so its data() is null if the screen has been destroyed since the dialog
// was built.
void ItemDialog::open()
{
    velto::open_screen_dialog(m_page, m_screen.data(), m_dialog);
}

// Stacks a preview and an icon above the caption, of which one is visible at a time. The stretches
// at both ends keep the visible one and the caption centred in the tile.
QWidget* ItemDialog::photo_tile()
{
    auto* tile = new QToolButton;
    tile->setObjectName(QStringLiteral("photo_tile"));
    tile->setFixedSize(120, 120);
    tile->setCursor(Qt::PointingHandCursor);
    velto::tile_button(tile, m_palette.surface_high, 14);
    auto* column = new QVBoxLayout(tile);
    column->setSpacing(5);
    // The 100-high preview, the spacing and the caption take the whole 120 of the tile: no margins.
    column->setContentsMargins(0, 0, 0, 0);
    m_preview = new QLabel(tile);
    m_preview->setObjectName(QStringLiteral("photo_preview"));
    m_preview->setFixedSize(PREVIEW_SIDE, PREVIEW_SIDE);
    // The pixmap is made at exactly the label's size, so the label has nothing to scale.
    m_preview->setScaledContents(false);
    m_preview->setAlignment(Qt::AlignCenter);
    // A hidden widget takes no room in the layout, so the icon stands alone until a photo passes
    // its check and on_file_picked swaps the two.
    m_preview->hide();
    QFrame* icon = velto::velto_icon(m_layout->photo_icon, m_layout->photo_color, m_palette, 24, 54, tile);
    icon->setObjectName(QStringLiteral("photo_icon"));
    m_icon = icon;
    auto* caption = velto::weighted_text(QStringLiteral("Foto"), m_palette.text_muted, 10, 400, tile);
    column->addStretch(1);
    column->addWidget(m_preview, 0, Qt::AlignHCenter);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(caption, 0, Qt::AlignHCenter);
    column->addStretch(1);
    QObject::connect(tile, &QToolButton::clicked, tile, guarded(m_page, [this] { pick_photo(); }));
    return tile;
}

void ItemDialog::pick_photo()
{
    m_page.pick_files(source_text(QStringLiteral("Foto")),
        { QStringLiteral("jpg"), QStringLiteral("png") },
        false,
        [self = QPointer<ItemDialog>(this)](const QStringList& files) {
            // The picker answers later, when the dialog may be gone; the pointer is null by then
            // and the answer is dropped.
            if (!self.isNull()) {
                self->on_file_picked(files);
            }
        });
}

void ItemDialog::on_file_picked(const QStringList& files)
{
    if (files.isEmpty()) {
        return; // a cancelled picker keeps the previous pick
    }
    // Only the first file counts, and it is copied into the worker as plain text so that the
    // worker touches no widget.
    const std::string path = ss(files.front());
    // The dialog's own preview is the context: a result for a dialog already closed is dropped.
    run_worker(
        m_page,
        m_preview,
        m_photo_checks,
        m_photo_checks.begin(),
        [path] {
            // Runs before the decoding, so a file it rejects by throwing is not decoded at all.
            business::check_stock_photo(path);
            // Decoded already shrunk to the tile: a camera photo never lands whole in memory.
            QImage preview = read_scaled_image(path, [](QSize size) {
                // Scaled to cover the square, not to fit inside it: a photo of 4000 by 3000
                // becomes 133 by 100, so the shorter side still fills the preview and the excess
                // is on the longer one. A size that is unknown or empty gives back an invalid
                // QSize.
                return size.isValid() && !size.isEmpty()
                    ? size.scaled(PREVIEW_SIDE, PREVIEW_SIDE, Qt::KeepAspectRatioByExpanding)
                    : QSize();
            });
            // A null image means the decoding failed. Throwing sends it down the same road as a
            // failed check, so the path is not remembered.
            if (preview.isNull()) {
                throw ValueError("El archivo seleccionado no es una imagen válida.");
            }
            return preview;
        },
        [this, path](const QImage& preview) {
            // Set only after the check and the decoding have succeeded. It is the path of the file
            // itself, since save stores the full photo and not this small preview.
            m_selected_image_path = path;
            m_preview->setPixmap(cover_pixmap(preview, PREVIEW_SIDE, PREVIEW_SIDE, PREVIEW_RADIUS));
            m_preview->show();
            m_icon->hide();
        },
        // Refused before anything is saved, with its reason; the previous pick stays.
        { .color = m_palette.danger, .unlogged = every_failure });
}

// Copies all that the worker and its callbacks need, and none of them captures `this`. The action
// is tied to the screen and not to the dialog, so the ItemDialog may be gone when the result
// comes.
void ItemDialog::save(QWidget* trigger)
{
    // Read here because widgets may be used on the UI thread only; the worker gets the finished
    // strings.
    std::vector<std::string> values;
    for (QWidget* value : m_values) {
        values.push_back(field_value(value));
    }
    const bool phone = m_layout->phone;
    run_action(
        m_page,
        m_screen.data(),
        trigger,
        [database = m_database,
            picked = m_selected_image_path,
            folder = m_photos_dir,
            store = m_layout->store,
            values = std::move(values)] {
            std::string photo;
            // With no photo picked the string stays empty, which the store function takes as no
            // photo.
            if (picked && !picked->empty()) {
                // The photo is stored first because the item's record needs the resulting text.
                // When no value comes back the item is saved without a photo.
                photo = business::store_stock_photo(*picked, folder).value_or(std::string());
            }
            (void)store(database->SessionLocal, values, photo);
        },
        [page = &m_page, alive = QPointer<PageDialog>(m_dialog), saved = m_saved, phone] {
            // The dialog closes before the callback and the message, so both act on the screen
            // beneath it. The callback is tested first because calling an empty std::function
            // throws.
            velto::close_screen_dialog(*page, alive);
            if (saved) {
                saved();
            }
            velto::show_message(
                *page, phone ? QStringLiteral("Celular agregado") : QStringLiteral("Producto agregado"), "green");
        },
        // The dialog stays open with everything as typed.
        { .where = phone ? "save phone" : "save product",
            .color = m_palette.danger,
            // The console line keeps the error's own text; the owner reads its sentence.
            .handle = [phone](const ActionFailure& failure) {
                std::cout << (phone ? "Error save phone: " : "Error save prod: ") << failure.text() << std::endl;
                return false;
            } });
}

} // namespace qor::ui::inventario
