/*
 * Builds the widgets of the intake form and places them in a header and two scrolling columns.
 * Fields, lock area, photo strip and save button are created first and their pointers kept in the
 * shared IntakeState; the column builders then put those widgets into cards. The fields reach
 * equipment_column through FormFields, the other widgets through the state, so
 * make_lock_and_photo_areas must run before either column and make_save_button before
 * security_column. The handlers for adding photos and saving hold the state by reference, so it
 * must outlive their buttons, and its page must be set before they are connected.
 */
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/views/recepcion/intake_state.hpp"

namespace qor::ui::intake_parts {

namespace {

// The icon is drawn 4 larger than the text, so a title of size 18 gets an icon of 22. The title
// takes the row's spare width, which keeps the icon at the left edge.
QWidget* titled_row(
    std::string_view icon, std::string_view color, const QString& title, int size, const velto::VeltoPalette& palette)
{
    auto* holder = new QWidget;
    auto* row = row_layout(8);
    holder->setLayout(row);
    row->addWidget(velto::make_icon_label(icon, velto::to_qcolor(color), size + 4, holder));
    row->addWidget(velto::styled_text(title, palette.text, size, true, holder), 1);
    return holder;
}

// The gap is a widget, so the layout's own spacing applies on both sides of it: in the left
// column, with a spacing of 6, spacer(10) parts its neighbours by 6 + 10 + 6 = 22 pixels.
QWidget* spacer(int height)
{
    auto* gap = new QWidget;
    gap->setFixedHeight(height);
    return gap;
}

velto::VeltoCard* form_card(const IntakeState& s, QWidget* content)
{
    velto::CardOptions options;
    options.bgcolor = s.palette.surface_high;
    options.motion = s.motion;
    return velto::velto_card(content, s.palette, options);
}

/// The equipment's data: the form's rows of fields, a fixed-width field keeping its width.
QWidget* data_card(const IntakeState& s, const FormFields& fields)
{
    auto* holder = new QWidget;
    auto* rows = new QVBoxLayout(holder);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    for (const std::vector<QWidget*>& widgets : fields.rows) {
        auto* row = row_layout(10);
        for (QWidget* widget : widgets) {
            // setFixedWidth makes both limits equal, which is how make_fields marks the date (110)
            // and the warranty (150). Such a field gets stretch 0; the others share the remaining
            // width equally.
            const bool fixed = widget->minimumWidth() == widget->maximumWidth();
            // Bottom alignment keeps the inputs of a row on one line even when the labels above
            // them differ in height.
            row->addWidget(widget, fixed ? 0 : 1, Qt::AlignBottom);
        }
        // Nesting the row in a layout that already has a widget also makes the fields children of
        // holder, so they are freed with the card.
        rows->addLayout(row);
    }
    return form_card(s, holder);
}

/// The photos' title line with the counter and the add button.
QWidget* photos_title(IntakeState& s)
{
    const velto::VeltoPalette& palette = s.palette;
    auto* holder = new QWidget;
    auto* row = row_layout(8);
    holder->setLayout(row);
    row->addWidget(velto::make_icon_label("PHOTO_LIBRARY_ROUNDED", velto::to_qcolor(palette.accent), 22, holder));
    row->addWidget(velto::styled_text(QStringLiteral("Evidencia fotográfica"), palette.text, 16, true, holder));
    row->addStretch(1);
    // The counter was made without a parent by make_lock_and_photo_areas; here it joins the title
    // line. The pointer in the state stays valid, so its text can still be changed through it.
    s.gallery_counter->setParent(holder);
    row->addWidget(s.gallery_counter);
    auto* add = velto::make_icon_button(
        "ADD_CIRCLE_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Agregar fotos"), holder, 32);
    add->setObjectName(QStringLiteral("gallery_add"));
    // The button is the connection's context, so the connection ends when the button is destroyed.
    QObject::connect(add, &QToolButton::clicked, add, guarded(*s.page, [&s] { s.pick_gallery(); }));
    row->addWidget(add);
    return holder;
}

/// The condition drop-down under its label; "Bueno" until chosen.
QWidget* condition_field(IntakeState& s)
{
    auto* condicion = new QWidget;
    auto* column = new QVBoxLayout(condicion);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(velto::make_text(QStringLiteral("Condición"), condicion));
    std::vector<velto::DropdownOption> options;
    for (const char* option : { "Excelente", "Bueno", "Rayado", "Pantalla Rota", "Mojado" }) {
        // The same Spanish text fills both members of the option. The literals hold UTF-8, hence
        // fromUtf8.
        options.push_back({ QString::fromUtf8(option), QString::fromUtf8(option) });
    }
    s.dd_condicion = velto::make_dropdown(options, condicion);
    s.dd_condicion->setObjectName(QStringLiteral("dd_condicion"));
    // The index counts from zero, so 1 is the second entry; it must be adapted if an option is
    // inserted before it or the list is reordered.
    s.dd_condicion->setCurrentIndex(1);
    column->addWidget(s.dd_condicion);
    return condicion;
}

} // namespace

LineField line_field(const char* name,
    const QString& label,
    std::string_view icon,
    const velto::VeltoPalette& palette,
    const QString& prefix,
    const QString& value)
{
    // A currency symbol is data: shown as it is, never looked up for translation.
    QWidget* container = velto::make_text_field({ label, {}, {}, prefix, {} }, velto::FieldAffixes::AsData);
    // Both widgets are returned because they serve different ends: the container goes into a
    // layout, while the inner edit is what the state keeps for reading and writing the text.
    QLineEdit* edit = velto::text_field_edit(container);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(FIELD_HEIGHT);
    edit->setText(value);
    // An empty icon name leaves the edit without a leading action, as for the date, brand and
    // model fields.
    if (!icon.empty()) {
        edit->addAction(velto::make_icon(icon, velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    }
    return { container, edit };
}

std::pair<QWidget*, QPlainTextEdit*> multi_line_field(const char* name,
    const QString& label,
    std::string_view icon,
    const QString& hint,
    const velto::VeltoPalette& palette)
{
    auto* container = new QWidget;
    auto* row = row_layout(10);
    container->setLayout(row);
    // Top alignment keeps the icon level with the label; otherwise it would be centred against the
    // 100-pixel edit.
    row->addWidget(velto::make_icon_label(icon, velto::to_qcolor(palette.text_muted), 22, container), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(velto::make_text(label, container));
    auto* edit = new QPlainTextEdit(container);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(source_text(hint));
    edit->setFixedHeight(100);
    column->addWidget(edit);
    row->addLayout(column, 1);
    return { container, edit };
}

// Creates each field, stores the inner edits in the state and returns the containers for layout.
// The palette, currency and clock must already be set in the state, as they are read here.
FormFields make_fields(IntakeState& s)
{
    const velto::VeltoPalette& palette = s.palette;
    const QString currency = qs(s.currency);
    auto cliente = line_field("txt_cliente", QStringLiteral("Cliente"), "PERSON", palette);
    auto telefono = line_field("txt_telefono", QStringLiteral("Teléfono"), "PHONE", palette);
    auto fecha = line_field(
        "txt_fecha", QStringLiteral("Fecha"), {}, palette, {}, qs(format_time(s.clock->local_now(), "%d/%m/%Y")));
    // The date comes from the state's clock and can't be typed over; the text can still be
    // selected and copied.
    fecha.edit->setReadOnly(true);
    fecha.container->setFixedWidth(110);
    auto marca = line_field("txt_marca", QStringLiteral("Marca"), {}, palette);
    auto modelo = line_field("txt_modelo", QStringLiteral("Modelo"), {}, palette);
    auto serial = line_field("txt_serial", QStringLiteral("Serial/IMEI"), {}, palette);
    QWidget* condicion = condition_field(s);
    auto garantia =
        line_field("txt_garantia", QStringLiteral("Garantía (Días)"), "TIMER", palette, {}, QStringLiteral("30"));
    garantia.container->setFixedWidth(150);
    // The hint only guides an input method such as an on-screen keyboard. It is no validator, so
    // code that reads the text must still cope with other characters.
    garantia.edit->setInputMethodHints(Qt::ImhDigitsOnly);
    // The label is left open on purpose: the loop below adds the symbol and the closing bracket.
    // With "$" as currency, "Presupuesto (" becomes "Presupuesto ($)". The symbol is also passed
    // as the field's prefix.
    auto precio = line_field("txt_precio", QStringLiteral("Presupuesto ("), {}, palette, currency, QStringLiteral("0"));
    auto abono = line_field("txt_abono", QStringLiteral("Abono ("), {}, palette, currency, QStringLiteral("0"));
    // The labels carry the symbol after their translated start.
    for (QWidget* field : { precio.container, abono.container }) {
        // The lookup relies on make_text_field giving its label this object name; the result is
        // used without a null check, so the two names must stay equal.
        auto* label = field->findChild<QLabel*>(QStringLiteral("field_label"));
        label->setText(label->text() + currency + QStringLiteral(")"));
    }
    precio.edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    abono.edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto falla = multi_line_field("txt_falla",
        QStringLiteral("Descripción del Problema / Falla"),
        "REPORT_PROBLEM",
        QStringLiteral("Describe detalladamente el problema reportado por el cliente..."),
        palette);
    auto notas = multi_line_field("txt_notas",
        QStringLiteral("Notas Internas / Accesorios"),
        "NOTE",
        QStringLiteral("Accesorios recibidos, contraseñas adicionales, observaciones..."),
        palette);
    // These are plain pointers that own nothing: the widgets belong to their Qt parents, and the
    // pointers may be used only while those widgets live.
    s.txt_cliente = cliente.edit;
    s.txt_telefono = telefono.edit;
    s.txt_fecha = fecha.edit;
    s.txt_marca = marca.edit;
    s.txt_modelo = modelo.edit;
    s.txt_serial = serial.edit;
    s.txt_garantia = garantia.edit;
    s.txt_precio = precio.edit;
    s.txt_abono = abono.edit;
    s.txt_falla = falla.second;
    s.txt_notas = notas.second;
    FormFields fields;
    fields.rows = { { cliente.container, telefono.container, fecha.container },
        { marca.container, modelo.container, serial.container },
        { condicion, garantia.container },
        { precio.container, abono.container } };
    // The two notes stay out of the rows because equipment_column puts them in a separate card,
    // below the photos.
    fields.falla = falla.first;
    fields.notas = notas.first;
    return fields;
}

// Makes the widgets that change while the form is in use. The lock area, the preview strip and the
// counter have no parent yet and get one when the columns are built; the password field belongs to
// root from the start.
void make_lock_and_photo_areas(IntakeState& s, QWidget* root)
{
    const velto::VeltoPalette& palette = s.palette;
    s.security_content = new QWidget;
    s.security_content->setObjectName(QStringLiteral("security_content"));
    {
        auto* layout = new QVBoxLayout(s.security_content);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setAlignment(Qt::AlignCenter);
    }
    s.password_field = new QWidget(root);
    // The field is in no layout yet. An explicit hide also keeps it hidden when root is shown, so
    // it needs its own show call to appear.
    s.password_field->hide();
    {
        auto* column = new QVBoxLayout(s.password_field);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        s.password_label = velto::make_text(QStringLiteral("Ingrese Código"), s.password_field);
        s.password_label->setObjectName(QStringLiteral("password_label"));
        s.password_label->setAlignment(Qt::AlignCenter);
        column->addWidget(s.password_label);
        s.txt_password_input = new QLineEdit(s.password_field);
        s.txt_password_input->setObjectName(QStringLiteral("txt_password_input"));
        s.txt_password_input->setAlignment(Qt::AlignCenter);
        s.txt_password_input->setFixedHeight(FIELD_HEIGHT);
        QAction* reveal = s.txt_password_input->addAction(
            velto::make_icon("VISIBILITY_OFF_ROUNDED", velto::to_qcolor(palette.text_muted), 18),
            QLineEdit::TrailingPosition);
        QLineEdit* input = s.txt_password_input;
        // A new line edit starts in Normal mode, so the first click masks the code and the second
        // shows it again. The lambda captures the edit itself, which is also the context, so it
        // doesn't depend on the state.
        QObject::connect(reveal, &QAction::triggered, input, [input] {
            input->setEchoMode(input->echoMode() == QLineEdit::Normal ? QLineEdit::Password : QLineEdit::Normal);
        });
        column->addWidget(s.txt_password_input);
    }
    s.gallery_preview = new QWidget;
    s.gallery_preview->setObjectName(QStringLiteral("gallery_preview"));
    // The fixed height keeps the photo card from resizing the column as previews come and go.
    s.gallery_preview->setFixedHeight(150);
    {
        auto* layout = new QVBoxLayout(s.gallery_preview);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setAlignment(Qt::AlignCenter);
    }
    // The 4 repeats MAX_PENDING_PHOTOS as text, so a change of that limit must be made here too.
    s.gallery_counter = velto::styled_text(QStringLiteral("0/4 fotos"), palette.text_muted, 11, false, nullptr);
    s.gallery_counter->setObjectName(QStringLiteral("gallery_counter"));
}

void make_save_button(IntakeState& s)
{
    s.btn_save = velto::make_button(QStringLiteral("REGISTRAR ENTRADA"), velto::ButtonKind::Elevated, "SAVE");
    s.btn_save->setObjectName(QStringLiteral("btn_save"));
    s.btn_save->setFixedSize(250, 50);
    // setIcon replaces any icon the button already has, so the white one is what shows.
    s.btn_save->setIcon(velto::make_icon("SAVE", Qt::white, 20));
    QObject::connect(s.btn_save, &QPushButton::clicked, s.btn_save, guarded(*s.page, [&s] { s.save_equipment(); }));
}

QHBoxLayout* intake_header(const IntakeState& s, QWidget* root)
{
    velto::ScreenHeader wanted;
    wanted.icon = "ADD_TO_QUEUE_ROUNDED";
    wanted.color = s.palette.accent;
    wanted.title = QStringLiteral("Recibir equipo");
    wanted.subtitle = QStringLiteral("Registro profesional; Vistrel se completa desde el móvil");
    wanted.wrap_subtitle = true;
    QHBoxLayout* header = velto::screen_header(wanted, s.palette, root);
    // The badge is added last, so it follows whatever screen_header has placed in the row.
    header->addWidget(
        velto::velto_badge(QStringLiteral("QOR VELTO PROFESSIONAL"), s.palette, {}, {}, root), 0, Qt::AlignVCenter);
    return header;
}

// Stacks the equipment card, the photos and the diagnosis from top to bottom. It moves the state's
// photo widgets and the containers in fields into its own cards, so it can be called only once per
// set of widgets.
QScrollArea* equipment_column(IntakeState& s, const FormFields& fields, QWidget* root)
{
    const velto::VeltoPalette& palette = s.palette;
    auto* scroll = new QScrollArea(root);
    scroll->setObjectName(QStringLiteral("left_column"));
    // Lets the content follow the width of the viewport; without it the cards would keep their own
    // size as the window changes.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* left = new QWidget;
    left->setObjectName(QStringLiteral("left_column_content"));
    auto* left_column = new QVBoxLayout(left);
    left_column->setContentsMargins(0, 0, 8, 0);
    left_column->setSpacing(6);
    left_column->addWidget(titled_row("ADD_TO_QUEUE", "cyan", QStringLiteral("Datos del Equipo"), 18, palette));
    left_column->addWidget(spacer(10));
    left_column->addWidget(data_card(s, fields));
    left_column->addWidget(spacer(10));
    left_column->addWidget(photos_title(s));
    left_column->addWidget(form_card(s, s.gallery_preview));
    left_column->addWidget(spacer(10));
    left_column->addWidget(titled_row("REPORT_PROBLEM", "orange", QStringLiteral("Diagnóstico y Notas"), 16, palette));
    {
        auto* holder = new QWidget;
        auto* rows = new QVBoxLayout(holder);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        rows->addWidget(fields.falla);
        rows->addWidget(fields.notas);
        left_column->addWidget(form_card(s, holder));
    }
    // Takes up spare height at the bottom, so the cards stay together at the top of a tall window.
    left_column->addStretch(1);
    // Called once the content has its layout, as QScrollArea expects; from here on the scroll area
    // owns the content.
    scroll->setWidget(left);
    return scroll;
}

QScrollArea* security_column(IntakeState& s, QWidget* radios, QWidget* root)
{
    const velto::VeltoPalette& palette = s.palette;
    auto* holder = new QWidget;
    auto* right = new QVBoxLayout(holder);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(8);
    right->addWidget(velto::velto_icon("LOCK_ROUNDED", palette.accent, palette, 22, 50, holder), 0, Qt::AlignHCenter);
    right->addWidget(velto::styled_text(QStringLiteral("Seguridad del equipo"), palette.text, 16, true, holder),
        0,
        Qt::AlignHCenter);
    auto* hint = velto::styled_text(QStringLiteral("Registra el acceso exactamente como lo entrega el cliente"),
        palette.text_muted,
        10,
        false,
        holder);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    right->addWidget(hint);
    auto* divider = new QFrame(holder);
    divider->setObjectName(QStringLiteral("security_divider"));
    divider->setFixedHeight(1);
    // addSpacing adds to the layout's spacing of 8, so the divider has 8 + 5 = 13 pixels above it
    // and 8 + 4 = 12 below.
    right->addSpacing(5);
    right->addWidget(divider);
    right->addSpacing(4);
    radios->setParent(holder);
    right->addWidget(radios);
    right->addSpacing(10);
    s.security_content->setParent(holder);
    right->addWidget(s.security_content);
    // The stretch sits between the lock area and the save button: spare height goes there, and the
    // button stays at the bottom of the card.
    right->addStretch(1);
    s.btn_save->setParent(holder);
    right->addWidget(s.btn_save, 0, Qt::AlignHCenter);
    velto::CardOptions options;
    options.padding = 15;
    options.bgcolor = palette.surface;
    options.motion = s.motion;
    auto* card = velto::velto_card(holder, palette, options);
    card->setObjectName(QStringLiteral("right_column"));
    // In a short window the card scrolls instead of squeezing the pattern grid.
    auto* right_scroll = new QScrollArea(root);
    right_scroll->setWidgetResizable(true);
    right_scroll->setFrameShape(QFrame::NoFrame);
    // Without a horizontal bar, content wider than the viewport would be cut off with no way to
    // reach it; the minimum width set below prevents that.
    right_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    right_scroll->setWidget(card);
    // Never narrower than the card's own content (the save button, the four lock choices).
    right_scroll->setMinimumWidth(
        card->minimumSizeHint().width() + right_scroll->verticalScrollBar()->sizeHint().width());
    return right_scroll;
}

} // namespace qor::ui::intake_parts
