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
#include "ui/views/inventario/inventario_state.hpp"

namespace qor::ui::inventario {

namespace {

using Kind = ItemLine::Kind;

// The photo tile's preview, square, with rounded corners.
constexpr int PREVIEW_SIDE = 100;
constexpr int PREVIEW_RADIUS = 10;

// A control as laid out, and the widget that holds its value.
struct Control
{
    QWidget* box = nullptr;
    QWidget* value = nullptr;
};

Control make_field(const ItemField& shape, const velto::VeltoPalette& palette, const std::string& currency)
{
    if (!shape.choices.empty()) {
        std::vector<velto::DropdownOption> options;
        for (const char* value : shape.choices) {
            options.push_back({ QString::fromUtf8(value), {} }); // shown and stored as the key
        }
        QComboBox* combo = velto::make_dropdown(options);
        combo->setObjectName(QString::fromLatin1(shape.name));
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
    return ss(static_cast<QLineEdit*>(value)->text());
}

QHBoxLayout* row_of(const std::vector<QWidget*>& widgets, bool spread)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    bool fills = false;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (spread && i > 0) {
            row->addStretch(1);
        }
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

ItemDialogLayout product_dialog(const velto::VeltoPalette& palette, std::int64_t user_id)
{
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
    layout.required = NAME;
    layout.store = [user_id](auto& sessions, const std::vector<std::string>& v, const std::string& photo) {
        const business::ProductInput input {
            v[NAME], v[CODE], v[CATEGORY], v[COST], v[SALE], v[RESELLER], v[STOCK], v[MINIMUM]
        };
        return business::save_product(sessions, input, user_id, photo, local_now());
    };
    return layout;
}

ItemDialogLayout phone_dialog(const velto::VeltoPalette& palette, std::int64_t user_id)
{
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
    layout.phone = true;
    // Telephones keep no minimum: the field is shown, never stored.
    layout.store = [user_id](auto& sessions, const std::vector<std::string>& v, const std::string& photo) {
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
// The dialog on the screen

void InventarioState::open_add_router()
{
    switch (tabs->currentIndex()) {
    case TAB_PRODUCTS:
        open_item_dialog(product_dialog(palette, user.id.value_or(0)));
        break;
    case TAB_PHONES:
        open_item_dialog(phone_dialog(palette, user.id.value_or(0)));
        break;
    default:
        break;
    }
}

void InventarioState::open_item_dialog(const ItemDialogLayout& wanted)
{
    auto layout = std::make_shared<const ItemDialogLayout>(wanted);
    QWidget* tile = photo_tile(layout->photo_icon, layout->photo_color);
    std::vector<QWidget*> boxes;
    std::vector<QWidget*> values;
    for (const ItemField& field : layout->fields) {
        const Control control = make_field(field, palette, currency);
        boxes.push_back(control.box);
        values.push_back(control.value);
    }

    auto* content = new QWidget;
    content->setFixedWidth(layout->width);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(tile, 0, Qt::AlignTop);
    auto* fields = new QVBoxLayout;
    add_lines(fields, layout->beside_photo, boxes, palette);
    top->addLayout(fields, 1);
    column->addLayout(top);
    add_lines(column, layout->below, boxes, palette);

    auto* dialog = new velto::Dialog(layout->title, content, palette);
    dialog->setObjectName(layout->object_name);
    QPointer<velto::Dialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, layout, values](QWidget* button) {
            if (alive.isNull() || field_value(values[layout->required]).empty()) {
                return;
            }
            std::vector<std::string> typed;
            for (QWidget* value : values) {
                typed.push_back(field_value(value));
            }
            save_item(alive.data(), button, *layout, std::move(typed));
        },
        true);
    save->setObjectName(QStringLiteral("dialog_save"));
    velto::add_fill(save, layout->save_color, palette.hero_text);
    velto::open_screen_dialog(*page, root.data(), dialog);
}

QWidget* InventarioState::photo_tile(const std::string& icon_name, const std::string& color)
{
    selected_image_path.reset();
    photo_checks.invalidate(); // a pick still being checked belongs to the dialog before
    auto* tile = new QToolButton;
    tile->setObjectName(QStringLiteral("photo_tile"));
    tile->setFixedSize(120, 120);
    tile->setCursor(Qt::PointingHandCursor);
    velto::tile_button(tile, palette.surface_high, 14);
    auto* column = new QVBoxLayout(tile);
    column->setSpacing(5);
    // The 100-high preview, the spacing and the caption take the whole 120 of the tile: no margins.
    column->setContentsMargins(0, 0, 0, 0);
    auto* img = new QLabel(tile);
    img->setObjectName(QStringLiteral("photo_preview"));
    img->setFixedSize(PREVIEW_SIDE, PREVIEW_SIDE);
    img->setScaledContents(false);
    img->setAlignment(Qt::AlignCenter);
    img->hide();
    QFrame* icon = velto::velto_icon(icon_name, color, palette, 24, 54, tile);
    icon->setObjectName(QStringLiteral("photo_icon"));
    auto* caption = velto::weighted_text(QStringLiteral("Foto"), palette.text_muted, 10, 400, tile);
    column->addStretch(1);
    column->addWidget(img, 0, Qt::AlignHCenter);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(caption, 0, Qt::AlignHCenter);
    column->addStretch(1);
    current_img_control = img;
    current_icon_control = icon;
    QObject::connect(tile, &QToolButton::clicked, tile, guarded(*page, [this] { pick_photo(); }));
    return tile;
}

void InventarioState::pick_photo()
{
    page->pick_files(source_text(QStringLiteral("Foto")),
        { QStringLiteral("jpg"), QStringLiteral("png") },
        false,
        [this, alive = QPointer<QWidget>(root)](const QStringList& files) {
            if (!alive.isNull()) {
                on_file_picked(files);
            }
        });
}

void InventarioState::on_file_picked(const QStringList& files)
{
    if (files.isEmpty()) {
        return; // a cancelled picker keeps the previous pick
    }
    struct Checked
    {
        QImage preview;
        std::optional<std::string> refusal;
    };
    const std::string path = ss(files.front());
    QPointer<QLabel> img = current_img_control;
    QPointer<QWidget> icon = current_icon_control;
    // The dialog's own preview is the context: a result for a dialog already closed is dropped.
    QObject* context = img.isNull() ? root.data() : static_cast<QObject*>(img.data());
    run_worker(
        *page,
        context,
        photo_checks,
        photo_checks.begin(),
        [path] {
            Checked checked;
            try {
                business::check_stock_photo(path);
                // Decoded already shrunk to the tile: a camera photo never lands whole in memory.
                checked.preview = read_scaled_image(path, [](QSize size) {
                    return size.isValid() && !size.isEmpty()
                        ? size.scaled(PREVIEW_SIDE, PREVIEW_SIDE, Qt::KeepAspectRatioByExpanding)
                        : QSize();
                });
                if (checked.preview.isNull()) {
                    checked.refusal = "El archivo seleccionado no es una imagen válida.";
                }
            } catch (const std::exception& refused) {
                checked.refusal = refused.what();
            }
            return checked;
        },
        [this, path, img, icon](const Checked& checked) {
            if (checked.refusal) {
                // Refused before anything is saved, with its reason; the previous pick stays.
                message(qs(*checked.refusal), palette.danger);
                return;
            }
            selected_image_path = path;
            if (!img.isNull()) {
                img->setPixmap(cover_pixmap(checked.preview, PREVIEW_SIDE, PREVIEW_SIDE, PREVIEW_RADIUS));
                img->show();
            }
            if (!icon.isNull()) {
                icon->hide();
            }
        });
}

void InventarioState::save_item(
    velto::Dialog* dialog, QWidget* trigger, const ItemDialogLayout& layout, std::vector<std::string> values)
{
    struct Outcome
    {
        std::optional<std::string> error;
    };
    QPointer<velto::Dialog> alive(dialog);
    const bool phone = layout.phone;
    run_action(
        *page,
        root.data(),
        trigger,
        [database = database,
            picked = selected_image_path,
            folder = assets_dir,
            store = layout.store,
            values = std::move(values),
            phone] {
            Outcome outcome;
            try {
                std::string photo;
                if (picked && !picked->empty()) {
                    photo = business::store_stock_photo(*picked, folder).value_or(std::string());
                }
                (void)store(database->SessionLocal, values, photo);
            } catch (const std::exception& error) {
                std::cout << (phone ? "Error save phone: " : "Error save prod: ") << error.what() << std::endl;
                outcome.error = owner_failure(phone ? "save phone" : "save product", error);
            }
            return outcome;
        },
        [this, alive, phone](const Outcome& outcome) {
            if (outcome.error) {
                // The dialog stays open with everything as typed.
                message(qs(*outcome.error), palette.danger);
                return;
            }
            velto::close_screen_dialog(*page, alive);
            run_load_data();
            message(phone ? QStringLiteral("Celular agregado") : QStringLiteral("Producto agregado"), "green");
        });
}

} // namespace qor::ui::inventario
