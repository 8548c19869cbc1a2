#include "ui/views/recepcion_view.hpp"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>

#include "core/business/gallery.hpp"
#include "core/business/intake.hpp"
#include "core/business/ledger.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/imaging/imaging.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using velto::VeltoPalette;

constexpr int FIELD_HEIGHT = 45;
constexpr int TEXT_SIZE = 13;
constexpr int MAX_PENDING_PHOTOS = 4;
const char* const MODE_PATTERN = "Patrón";
const char* const MODE_PIN = "PIN";
const char* const MODE_PASS = "Pass";
const char* const MODE_NONE = "Ninguno";

QHBoxLayout* row_layout(int spacing = 10)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

/// The image scaled to cover a box (aspect kept, overflow cropped) with rounded corners.
QPixmap cover_pixmap(const QImage& image, int width, int height, int radius)
{
    QPixmap out(width, height);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width, height), radius, radius);
    painter.setClipPath(clip);
    if (image.isNull()) {
        painter.fillRect(out.rect(), QColor(128, 128, 128, 60));
        return out;
    }
    const QSize covered = image.size().scaled(width, height, Qt::KeepAspectRatioByExpanding);
    const QRect target(
        (width - covered.width()) / 2, (height - covered.height()) / 2, covered.width(), covered.height());
    painter.drawImage(target, image);
    return out;
}

/// A preview small enough to draw at once: decoded through the shared imaging code and scaled down
/// (never up) so that it still covers `width` x `height`. A null image when the file is no picture.
QImage load_preview(const std::string& path, int width, int height)
{
    try {
        const QImage image = imaging::decode(imaging::read_image_file(path));
        const double factor =
            std::max(static_cast<double>(width) / image.width(), static_cast<double>(height) / image.height());
        if (factor >= 1.0) {
            return image;
        }
        return imaging::lanczos_resize(image,
            std::max(1, static_cast<int>(std::ceil(image.width() * factor))),
            std::max(1, static_cast<int>(std::ceil(image.height() * factor))));
    } catch (const std::exception&) {
        return {};
    }
}

/// What the form holds when the save starts: everything the worker needs, read on the UI thread.
struct IntakeDraft
{
    business::IntakeForm form;
    std::vector<std::string> photos;
};

/// What the worker reports back; `error` set means nothing was stored.
struct SaveOutcome
{
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    std::string lock_text;
};

struct IntakeState
{
    Page* page = nullptr;
    UserData user;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::string language;
    std::string currency;
    std::shared_ptr<persistence::Database> database;
    std::shared_ptr<business::EquipmentGalleryService> gallery_service;
    std::shared_ptr<business::ClientLedgerService> ledger_service;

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

    void render_pending_gallery();
    void load_missing_previews();
    void remove_pending_photo();
    void pick_gallery();
    void gallery_picked(const QStringList& files);
    void add_pattern_point(QPushButton* point, int number);
    void clear_pattern();
    QWidget* render_pattern_grid();
    void change_security_mode(const std::string& mode);
    void clear_fields();
    void save_equipment();
    void perform_save();
    void apply_save(const SaveOutcome& outcome);
    void show_result_dialog(const std::string& lock_text, const std::vector<std::string>& warnings);
};

std::shared_ptr<business::EquipmentGalleryService> make_gallery(const persistence::Database& database)
{
    return std::make_shared<business::EquipmentGalleryService>(database.SessionLocal);
}

// ---------------------------------------------------------------------------------------------------------
// Messages

// ---------------------------------------------------------------------------------------------------------
// Pending photos

void IntakeState::render_pending_gallery()
{
    QLayout* layout = gallery_preview->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    auto* content = new QWidget(gallery_preview);
    if (!pending_photo_paths.empty()) {
        content->setObjectName(QStringLiteral("gallery_pending"));
        auto* row = row_layout(10);
        content->setLayout(row);
        const auto preview_of = [this](const std::string& path) {
            const auto found = previews.find(path);
            return found == previews.end() ? QImage() : found->second;
        };
        auto* main_picture = new QLabel(content);
        main_picture->setObjectName(QStringLiteral("gallery_main"));
        main_picture->setFixedSize(150, 135);
        main_picture->setPixmap(cover_pixmap(preview_of(pending_photo_paths.front()), 150, 135, 14));
        main_picture->setProperty("photo_path", qs(pending_photo_paths.front()));
        row->addWidget(main_picture, 0, Qt::AlignTop);

        auto* side = new QWidget(content);
        auto* column = new QVBoxLayout(side);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto* thumbs = row_layout(6);
        for (std::size_t i = 1; i < pending_photo_paths.size(); ++i) {
            auto* thumb = new QLabel(side);
            thumb->setObjectName(QStringLiteral("gallery_thumb"));
            thumb->setFixedSize(58, 54);
            thumb->setPixmap(cover_pixmap(preview_of(pending_photo_paths[i]), 58, 54, 9));
            thumb->setProperty("photo_path", qs(pending_photo_paths[i]));
            thumbs->addWidget(thumb);
        }
        thumbs->addStretch(1);
        column->addLayout(thumbs);
        auto* remove =
            make_button(QStringLiteral("Quitar última"), ButtonKind::Text, "DELETE_OUTLINE_ROUNDED", {}, side);
        remove->setObjectName(QStringLiteral("gallery_remove_last"));
        remove->setIcon(velto::make_icon("DELETE_OUTLINE_ROUNDED", velto::to_qcolor(palette.accent), 18));
        QObject::connect(remove, &QPushButton::clicked, remove, guarded(*page, [this] { remove_pending_photo(); }));
        column->addWidget(remove, 0, Qt::AlignLeft);
        column->addStretch(1);
        row->addWidget(side, 1);
        load_missing_previews();
    } else {
        content->setObjectName(QStringLiteral("gallery_placeholder"));
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addStretch(1);
        column->addWidget(
            velto::velto_icon("ADD_A_PHOTO_ROUNDED", palette.accent, palette, 22, 54, content), 0, Qt::AlignHCenter);
        column->addWidget(
            styled_text(QStringLiteral("Agrega hasta 4 fotos"), palette.text, 13, true, content), 0, Qt::AlignHCenter);
        column->addWidget(
            styled_text(QStringLiteral("Una vista principal + mini galería"), palette.text_muted, 10, false, content),
            0,
            Qt::AlignHCenter);
        column->addStretch(1);
    }
    layout->addWidget(content);
    gallery_counter->setText(source_text(QStringLiteral("%1/4 fotos")).arg(pending_photo_paths.size()));
}

void IntakeState::load_missing_previews()
{
    std::vector<std::string> missing;
    for (const auto& path : pending_photo_paths) {
        if (previews.find(path) == previews.end() && std::find(missing.begin(), missing.end(), path) == missing.end()) {
            missing.push_back(path);
        }
    }
    if (missing.empty() || root.isNull()) {
        return;
    }
    run_worker(
        *page,
        root.data(),
        preview_loads,
        preview_loads.begin(),
        [missing] {
            std::map<std::string, QImage> loaded;
            for (const auto& path : missing) {
                loaded[path] = load_preview(path, 300, 270);
            }
            return loaded;
        },
        [this](std::map<std::string, QImage> loaded) {
            previews.merge(loaded);
            render_pending_gallery();
        });
}

void IntakeState::remove_pending_photo()
{
    if (pending_photo_paths.empty()) {
        return;
    }
    pending_photo_paths.pop_back();
    render_pending_gallery();
}

void IntakeState::pick_gallery()
{
    if (MAX_PENDING_PHOTOS - static_cast<int>(pending_photo_paths.size()) <= 0) {
        velto::show_message(*page, QStringLiteral("Ya agregaste el máximo de 4 fotos."), palette.warning);
        return;
    }
    QPointer<QWidget> alive = root;
    page->pick_files({},
        { QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp") },
        true,
        [this, alive](const QStringList& files) {
            if (!alive.isNull()) {
                gallery_picked(files);
            }
        });
}

void IntakeState::gallery_picked(const QStringList& files)
{
    if (files.isEmpty()) {
        return;
    }
    const int remaining = MAX_PENDING_PHOTOS - static_cast<int>(pending_photo_paths.size());
    std::vector<std::string> selected;
    for (const QString& file : files) {
        if (!file.isEmpty() && QFileInfo(file).isFile()) {
            selected.push_back(ss(file));
        }
    }
    const int taken = std::clamp(remaining, 0, static_cast<int>(selected.size()));
    pending_photo_paths.insert(pending_photo_paths.end(), selected.begin(), selected.begin() + taken);
    render_pending_gallery();
    if (static_cast<int>(selected.size()) > remaining) {
        velto::show_message(*page, QStringLiteral("Solo se usan las primeras 4 fotos por equipo."), palette.warning);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Device lock

/// A point of the pattern grid; its number takes the palette's text colour while unmarked so that it
/// reads on the light theme too.
QString point_style(bool marked, const VeltoPalette& palette)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid %3; border-radius: 22px; "
                          "font-size: 12px; font-weight: 700; }"
                          "QPushButton:pressed { border-color: %2; }")
        .arg(marked ? css("cyan") : QStringLiteral("rgba(255, 255, 255, 26)"),
            marked ? css("black") : css(palette.text),
            css("cyan"));
}

void IntakeState::add_pattern_point(QPushButton* point, int number)
{
    if (std::find(selected_pattern.begin(), selected_pattern.end(), number) != selected_pattern.end()) {
        return;
    }
    selected_pattern.push_back(number);
    point->setStyleSheet(point_style(true, palette));
    point->setProperty("marked", true);
    point->update();
}

void IntakeState::clear_pattern()
{
    selected_pattern.clear();
    change_security_mode(MODE_PATTERN);
}

QWidget* IntakeState::render_pattern_grid()
{
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("pattern_grid"));
    auto* column = new QVBoxLayout(grid);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* points = new QVBoxLayout;
    points->setSpacing(10);
    for (int r = 0; r < 3; ++r) {
        auto* row = row_layout(10);
        row->addStretch(1);
        for (int c = 0; c < 3; ++c) {
            const int number = r * 3 + c + 1;
            auto* point = new QPushButton(QString::number(number), grid);
            point->setObjectName(QStringLiteral("pattern_point_%1").arg(number));
            point->setFixedSize(45, 45);
            point->setCursor(Qt::PointingHandCursor);
            // A redrawn grid shows the points already captured, so what is saved is what is seen.
            const bool marked =
                std::find(selected_pattern.begin(), selected_pattern.end(), number) != selected_pattern.end();
            point->setStyleSheet(point_style(marked, palette));
            point->setProperty("marked", marked);
            QObject::connect(point, &QPushButton::clicked, point, guarded(*page, [this, point, number] {
                add_pattern_point(point, number);
            }));
            row->addWidget(point);
        }
        row->addStretch(1);
        points->addLayout(row);
    }
    column->addLayout(points);
    auto* clear = make_button(QStringLiteral("Limpiar"), ButtonKind::Text, "CLEAR", {}, grid);
    clear->setObjectName(QStringLiteral("pattern_clear"));
    clear->setIcon(velto::make_icon("CLEAR", velto::to_qcolor(palette.accent), 18));
    clear->setMinimumHeight(30);
    QObject::connect(clear, &QPushButton::clicked, clear, guarded(*page, [this] { clear_pattern(); }));
    column->addWidget(clear, 0, Qt::AlignHCenter);
    return grid;
}

void IntakeState::change_security_mode(const std::string& mode)
{
    current_security_mode = mode;
    QLayout* layout = security_content->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            if (widget != password_field) {
                // Out of the tree at once (a search finds only the new entry); deleted once its events end.
                widget->setParent(nullptr);
                widget->deleteLater();
            }
        }
        delete item;
    }
    if (mode == MODE_PATTERN) {
        layout->addWidget(render_pattern_grid());
    } else if (mode == MODE_PIN || mode == MODE_PASS) {
        const bool pin = mode == MODE_PIN;
        password_label->setText(source_text(pin ? QStringLiteral("PIN Numérico") : QStringLiteral("Contraseña")));
        txt_password_input->setInputMethodHints(pin ? Qt::ImhDigitsOnly : Qt::ImhNone);
        txt_password_input->clear();
        layout->addWidget(password_field);
        password_field->show();
    } else if (mode == MODE_NONE) {
        auto* notice = new QWidget;
        notice->setObjectName(QStringLiteral("no_lock_notice"));
        auto* column = new QVBoxLayout(notice);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(
            velto::make_icon_label("LOCK_OPEN", velto::to_qcolor("grey"), 40, notice), 0, Qt::AlignHCenter);
        column->addWidget(styled_text(QStringLiteral("Sin Bloqueo"), "grey", 13, false, notice), 0, Qt::AlignHCenter);
        layout->addWidget(notice);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Save

void IntakeState::clear_fields()
{
    for (QLineEdit* field : { txt_cliente, txt_telefono, txt_marca, txt_modelo, txt_serial }) {
        field->clear();
    }
    txt_falla->clear();
    txt_notas->clear();
    txt_precio->setText(QStringLiteral("0"));
    txt_abono->setText(QStringLiteral("0"));
    txt_garantia->setText(QStringLiteral("30"));
    pending_photo_paths.clear();
    render_pending_gallery();
    selected_pattern.clear();
    txt_password_input->clear();
    if (QAbstractButton* pattern = radio_security->button(0)) {
        pattern->setChecked(true);
    }
    change_security_mode(MODE_PATTERN);
}

void IntakeState::save_equipment()
{
    if (txt_cliente->text().isEmpty() || txt_marca->text().isEmpty() || txt_falla->toPlainText().isEmpty()) {
        velto::show_message(*page, QStringLiteral("⚠️ Faltan datos obligatorios"), "red");
        return;
    }
    perform_save();
}

/// Stores the intake. Runs on a worker and never throws: what failed is in the outcome.
SaveOutcome run_save(const IntakeDraft& draft,
    const std::shared_ptr<persistence::Database>& database,
    const std::shared_ptr<business::EquipmentGalleryService>& gallery,
    const std::shared_ptr<business::ClientLedgerService>& ledger,
    const std::shared_ptr<preferences::ClientStorage>& storage)
{
    SaveOutcome outcome;
    outcome.lock_text = draft.form.lock_text;
    business::IntakeReceipt receipt;
    try {
        receipt = business::receive_repair(database->SessionLocal, draft.form, SystemClock::instance());
    } catch (const std::exception& failure) {
        outcome.error = ss(source_text(QStringLiteral("No se pudo guardar el equipo: ")))
            + ss(source_text(owner_failure("save repair", failure)));
        return outcome;
    }

    // From here the repair is stored: a later failure is reported as what it is and the rest goes on.
    for (const auto& path : draft.photos) {
        try {
            (void)gallery->add(receipt.repair.id, path);
        } catch (const std::exception& failure) {
            outcome.warnings.push_back(ss(source_text(QStringLiteral("Equipo guardado; una foto no se agregó: ")))
                + owner_failure("add photo", failure));
        }
    }
    try {
        ledger->record_repair(receipt.repair.id);
    } catch (const std::exception& failure) {
        outcome.warnings.push_back(
            ss(source_text(QStringLiteral("Equipo guardado; el saldo del cliente no se actualizó: ")))
            + owner_failure("record repair in ledger", failure));
    }
    const std::string printer = storage ? text_form(storage->get("selected_printer").value_or(nullptr)) : std::string();
    if (!printer.empty()) {
        try {
            (void)hardware::PrinterManager().print_reception_ticket(receipt.repair, receipt.store_info, printer);
        } catch (const std::exception& failure) {
            outcome.warnings.push_back(ss(source_text(QStringLiteral("Equipo guardado; el ticket no se imprimió: ")))
                + owner_failure("print ticket", failure));
        }
    }
    return outcome;
}

void IntakeState::perform_save()
{
    IntakeDraft draft;
    business::IntakeForm& form = draft.form;
    form.cliente = ss(txt_cliente->text());
    form.telefono = ss(txt_telefono->text());
    form.marca = ss(txt_marca->text());
    form.modelo = ss(txt_modelo->text());
    form.serial = ss(txt_serial->text());
    form.condicion = ss(dd_condicion->currentData().toString());
    form.falla = ss(txt_falla->toPlainText());
    form.notas = ss(txt_notas->toPlainText());
    form.precio = ss(txt_precio->text());
    form.abono = ss(txt_abono->text());
    form.garantia = ss(txt_garantia->text());
    form.lock_text = compose_lock_text(current_security_mode, selected_pattern, ss(txt_password_input->text()));
    form.user_id = user.id.value_or(1);
    draft.photos = pending_photo_paths;

    run_action(
        *page,
        root.data(),
        btn_save,
        [draft,
            database = database,
            gallery = gallery_service,
            ledger = ledger_service,
            storage = page->shared_client_storage()] { return run_save(draft, database, gallery, ledger, storage); },
        [this](const SaveOutcome& outcome) { apply_save(outcome); });
}

void IntakeState::apply_save(const SaveOutcome& outcome)
{
    if (outcome.error) {
        velto::show_message(*page, qs(*outcome.error), palette.danger);
        return;
    }
    if (!outcome.warnings.empty()) {
        // One message for the whole save: a second snack bar would hide the first warning.
        QStringList lines;
        for (const auto& warning : outcome.warnings) {
            lines << qs(warning);
        }
        velto::show_message(*page, lines.join(QLatin1Char('\n')), palette.warning);
    }
    clear_fields();
    show_result_dialog(outcome.lock_text, outcome.warnings);
}

void IntakeState::show_result_dialog(const std::string& lock_text, const std::vector<std::string>& warnings)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* security = make_text(QStringLiteral("Seguridad: "), content);
    security->setText(security->text() + qs(lock_text));
    security->setObjectName(QStringLiteral("result_lock_text"));
    column->addWidget(security);
    column->addWidget(
        velto::velto_badge(QStringLiteral("PENDIENTE DE INSPECCIÓN"), palette, palette.warning), 0, Qt::AlignLeft);
    auto* note = styled_text(
        QStringLiteral(
            "Completa Vistrel desde el teléfono principal. La inspección aparecerá aquí cuando se sincronice."),
        palette.text_muted,
        12,
        false,
        content);
    note->setWordWrap(true);
    column->addWidget(note);
    // Every warning of this save stays in view together: one snack bar would keep only the last.
    for (const auto& warning : warnings) {
        auto* line = new QLabel(qs(warning), content); // already in the interface's language
        line->setObjectName(QStringLiteral("result_warning"));
        line->setWordWrap(true);
        line->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 700; background: transparent;")
                                .arg(css(palette.warning)));
        column->addWidget(line);
    }
    auto* dialog = new PageDialog(QStringLiteral("Equipo recibido"), content, palette);
    dialog->setObjectName(QStringLiteral("intake_result_dialog"));
    QPointer<PageDialog> alive(dialog);
    QWidget* ok = dialog->add_action(
        QStringLiteral("Entendido"), [this, alive] { velto::close_screen_dialog(*page, alive); }, true);
    if (auto* button = qobject_cast<QPushButton*>(ok)) {
        button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", Qt::white, 18));
        button->setObjectName(QStringLiteral("intake_result_ok"));
    }
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Building

struct LineField
{
    QWidget* container;
    QLineEdit* edit;
};

LineField line_field(const char* name,
    const QString& label,
    std::string_view icon,
    const VeltoPalette& palette,
    const QString& prefix = {},
    const QString& value = {})
{
    QWidget* container = make_text_field({ label, {}, {}, {}, {} });
    QLineEdit* edit = text_field_edit(container);
    if (!prefix.isEmpty()) {
        // A currency symbol is data: shown as it is, never looked up for translation.
        auto* row = qobject_cast<QHBoxLayout*>(container->layout()->itemAt(1)->layout());
        auto* shown = new QLabel(prefix, container);
        shown->setObjectName(QStringLiteral("field_prefix"));
        row->insertWidget(0, shown);
    }
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(FIELD_HEIGHT);
    edit->setStyleSheet(QStringLiteral("font-size: %1px;").arg(TEXT_SIZE));
    edit->setText(value);
    if (!icon.empty()) {
        edit->addAction(velto::make_icon(icon, velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    }
    return { container, edit };
}

std::pair<QWidget*, QPlainTextEdit*> multi_line_field(
    const char* name, const QString& label, std::string_view icon, const QString& hint, const VeltoPalette& palette)
{
    auto* container = new QWidget;
    auto* row = row_layout(10);
    container->setLayout(row);
    row->addWidget(velto::make_icon_label(icon, velto::to_qcolor(palette.text_muted), 22, container), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(make_text(label, container));
    auto* edit = new QPlainTextEdit(container);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(source_text(hint));
    edit->setFixedHeight(100);
    column->addWidget(edit);
    row->addLayout(column, 1);
    return { container, edit };
}

QWidget* titled_row(
    std::string_view icon, std::string_view color, const QString& title, int size, const VeltoPalette& palette)
{
    auto* holder = new QWidget;
    auto* row = row_layout(8);
    holder->setLayout(row);
    row->addWidget(velto::make_icon_label(icon, velto::to_qcolor(color), size + 4, holder));
    row->addWidget(styled_text(title, palette.text, size, true, holder), 1);
    return holder;
}

QWidget* spacer(int height)
{
    auto* gap = new QWidget;
    gap->setFixedHeight(height);
    return gap;
}

/// The lock mode choice: one radio button per mode, the pattern first.
QWidget* lock_choice(IntakeState& s)
{
    auto* radios = new QWidget;
    s.radio_security = new QButtonGroup(radios);
    {
        auto* row = row_layout(5);
        radios->setLayout(row);
        row->addStretch(1);
        struct Choice
        {
            const char* value;
            const char* label;
            const char* fill;
            const char* name;
        };
        int id = 0;
        for (const Choice& choice : { Choice { MODE_PATTERN, "Patrón", "cyan", "radio_patron" },
                 Choice { MODE_PIN, "PIN", "cyan", "radio_pin" },
                 Choice { MODE_PASS, "Pass", "cyan", "radio_pass" },
                 Choice { MODE_NONE, "No", "grey", "radio_ninguno" } }) {
            auto* radio = make_radio(QString::fromUtf8(choice.label), radios);
            radio->setObjectName(QString::fromLatin1(choice.name));
            radio->setProperty("mode", QString::fromUtf8(choice.value));
            radio->setStyleSheet(
                QStringLiteral("QRadioButton::indicator:checked { background: %1; border: 1px solid %1; }")
                    .arg(css(choice.fill)));
            s.radio_security->addButton(radio, id++);
            row->addWidget(radio);
        }
        row->addStretch(1);
        s.radio_security->button(0)->setChecked(true);
        QObject::connect(s.radio_security, &QButtonGroup::idClicked, radios, guarded(*s.page, [&s](int clicked) {
            s.change_security_mode(ss(s.radio_security->button(clicked)->property("mode").toString()));
        }));
    }
    return radios;
}

void make_save_button(IntakeState& s)
{
    const VeltoPalette& palette = s.palette;
    s.btn_save = make_button(QStringLiteral("REGISTRAR ENTRADA"), ButtonKind::Elevated, "SAVE");
    s.btn_save->setObjectName(QStringLiteral("btn_save"));
    s.btn_save->setFixedSize(250, 50);
    s.btn_save->setIcon(velto::make_icon("SAVE", Qt::white, 20));
    s.btn_save->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                       "font-weight: 700; }"
                       "QPushButton:disabled { background: %3; }")
            .arg(css("cyan"), css("white"), css(palette.divider)));
    QObject::connect(s.btn_save, &QPushButton::clicked, s.btn_save, guarded(*s.page, [&s] { s.save_equipment(); }));
}

QHBoxLayout* intake_header(const IntakeState& s, QWidget* root)
{
    const VeltoPalette& palette = s.palette;
    auto* header = row_layout(12);
    header->addWidget(velto::velto_icon("ADD_TO_QUEUE_ROUNDED", palette.accent, palette, 25, 50, root));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styled_text(QStringLiteral("Recibir equipo"), palette.text, 25, true, root));
    auto* subtitle = styled_text(QStringLiteral("Registro profesional; Vistrel se completa desde el móvil"),
        palette.text_muted,
        11,
        false,
        root);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(
        velto::velto_badge(QStringLiteral("QOR VELTO PROFESSIONAL"), palette, {}, {}, root), 0, Qt::AlignVCenter);
    return header;
}

/// The form's rows of fields, in its order, and the two notes.
struct FormFields
{
    std::vector<std::vector<QWidget*>> rows;
    QWidget* falla = nullptr;
    QWidget* notas = nullptr;
};

/// The left column: the equipment's data, its photos and the diagnosis, scrolling in a short window.
QScrollArea* equipment_column(IntakeState& s, const FormFields& fields, QWidget* root)
{
    const VeltoPalette& palette = s.palette;
    auto* scroll = new QScrollArea(root);
    scroll->setObjectName(QStringLiteral("left_column"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* left = new QWidget;
    left->setObjectName(QStringLiteral("left_column_content"));
    auto* left_column = new QVBoxLayout(left);
    left_column->setContentsMargins(0, 0, 8, 0);
    left_column->setSpacing(6);
    left_column->addWidget(titled_row("ADD_TO_QUEUE", "cyan", QStringLiteral("Datos del Equipo"), 18, palette));
    left_column->addWidget(spacer(10));
    {
        auto* holder = new QWidget;
        auto* rows = new QVBoxLayout(holder);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        const auto add_row = [rows](const std::vector<QWidget*>& widgets) {
            auto* row = row_layout(10);
            for (QWidget* widget : widgets) {
                const bool fixed = widget->minimumWidth() == widget->maximumWidth();
                row->addWidget(widget, fixed ? 0 : 1, Qt::AlignBottom);
            }
            rows->addLayout(row);
        };
        for (const std::vector<QWidget*>& widgets : fields.rows) {
            add_row(widgets);
        }
        velto::CardOptions options;
        options.bgcolor = palette.surface_high;
        options.motion = s.motion;
        left_column->addWidget(velto::velto_card(holder, palette, options));
    }
    left_column->addWidget(spacer(10));
    {
        auto* holder = new QWidget;
        auto* row = row_layout(8);
        holder->setLayout(row);
        row->addWidget(velto::make_icon_label("PHOTO_LIBRARY_ROUNDED", velto::to_qcolor(palette.accent), 22, holder));
        row->addWidget(styled_text(QStringLiteral("Evidencia fotográfica"), palette.text, 16, true, holder));
        row->addStretch(1);
        s.gallery_counter->setParent(holder);
        row->addWidget(s.gallery_counter);
        auto* add = make_icon_button(
            "ADD_CIRCLE_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Agregar fotos"), holder, 32);
        add->setObjectName(QStringLiteral("gallery_add"));
        QObject::connect(add, &QToolButton::clicked, add, guarded(*s.page, [&s] { s.pick_gallery(); }));
        row->addWidget(add);
        left_column->addWidget(holder);
        velto::CardOptions options;
        options.bgcolor = palette.surface_high;
        options.motion = s.motion;
        left_column->addWidget(velto::velto_card(s.gallery_preview, palette, options));
    }
    left_column->addWidget(spacer(10));
    left_column->addWidget(titled_row("REPORT_PROBLEM", "orange", QStringLiteral("Diagnóstico y Notas"), 16, palette));
    {
        auto* holder = new QWidget;
        auto* rows = new QVBoxLayout(holder);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        rows->addWidget(fields.falla);
        rows->addWidget(fields.notas);
        velto::CardOptions options;
        options.bgcolor = palette.surface_high;
        options.motion = s.motion;
        left_column->addWidget(velto::velto_card(holder, palette, options));
    }
    left_column->addStretch(1);
    scroll->setWidget(left);
    return scroll;
}

/// The right column: the device's lock and the save button, scrolling instead of squeezing the pattern.
QScrollArea* security_column(IntakeState& s, QWidget* radios, QWidget* root)
{
    const VeltoPalette& palette = s.palette;
    auto* holder = new QWidget;
    auto* right = new QVBoxLayout(holder);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(8);
    right->addWidget(velto::velto_icon("LOCK_ROUNDED", palette.accent, palette, 22, 50, holder), 0, Qt::AlignHCenter);
    right->addWidget(
        styled_text(QStringLiteral("Seguridad del equipo"), palette.text, 16, true, holder), 0, Qt::AlignHCenter);
    auto* hint = styled_text(QStringLiteral("Registra el acceso exactamente como lo entrega el cliente"),
        palette.text_muted,
        10,
        false,
        holder);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    right->addWidget(hint);
    auto* divider = new QFrame(holder);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(palette.divider)));
    right->addSpacing(5);
    right->addWidget(divider);
    right->addSpacing(4);
    radios->setParent(holder);
    right->addWidget(radios);
    right->addSpacing(10);
    s.security_content->setParent(holder);
    right->addWidget(s.security_content);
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
    right_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    right_scroll->setWidget(card);
    // Never narrower than the card's own content (the save button, the four lock choices).
    right_scroll->setMinimumWidth(
        card->minimumSizeHint().width() + right_scroll->verticalScrollBar()->sizeHint().width());
    return right_scroll;
}

QWidget* build(const std::shared_ptr<IntakeState>& state)
{
    IntakeState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("recepcion_view"), palette);
    s.root = root;
    // The connection keeps the state as long as the screen lives; late worker results are dropped.
    QObject::connect(root, &QObject::destroyed, [state] { state->preview_loads.invalidate(); });

    // Fields, in the form's order.
    const QString currency = qs(s.currency);
    auto cliente = line_field("txt_cliente", QStringLiteral("Cliente"), "PERSON", palette);
    auto telefono = line_field("txt_telefono", QStringLiteral("Teléfono"), "PHONE", palette);
    auto fecha = line_field("txt_fecha",
        QStringLiteral("Fecha"),
        {},
        palette,
        {},
        QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")));
    fecha.edit->setReadOnly(true);
    fecha.container->setFixedWidth(110);
    auto marca = line_field("txt_marca", QStringLiteral("Marca"), {}, palette);
    auto modelo = line_field("txt_modelo", QStringLiteral("Modelo"), {}, palette);
    auto serial = line_field("txt_serial", QStringLiteral("Serial/IMEI"), {}, palette);
    auto* condicion = new QWidget;
    {
        auto* column = new QVBoxLayout(condicion);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(make_text(QStringLiteral("Condición"), condicion));
        std::vector<DropdownOption> options;
        for (const char* option : { "Excelente", "Bueno", "Rayado", "Pantalla Rota", "Mojado" }) {
            options.push_back({ QString::fromUtf8(option), QString::fromUtf8(option) });
        }
        s.dd_condicion = make_dropdown(options, condicion);
        s.dd_condicion->setObjectName(QStringLiteral("dd_condicion"));
        s.dd_condicion->setCurrentIndex(1);
        column->addWidget(s.dd_condicion);
    }
    auto garantia =
        line_field("txt_garantia", QStringLiteral("Garantía (Días)"), "TIMER", palette, {}, QStringLiteral("30"));
    garantia.container->setFixedWidth(150);
    garantia.edit->setInputMethodHints(Qt::ImhDigitsOnly);
    auto precio = line_field("txt_precio", QStringLiteral("Presupuesto ("), {}, palette, currency, QStringLiteral("0"));
    auto abono = line_field("txt_abono", QStringLiteral("Abono ("), {}, palette, currency, QStringLiteral("0"));
    // The labels carry the symbol after their translated start.
    for (QWidget* field : { precio.container, abono.container }) {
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

    // Lock and photo areas.
    s.security_content = new QWidget;
    s.security_content->setObjectName(QStringLiteral("security_content"));
    {
        auto* layout = new QVBoxLayout(s.security_content);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setAlignment(Qt::AlignCenter);
    }
    s.password_field = new QWidget(root);
    s.password_field->hide();
    {
        auto* column = new QVBoxLayout(s.password_field);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        s.password_label = make_text(QStringLiteral("Ingrese Código"), s.password_field);
        s.password_label->setObjectName(QStringLiteral("password_label"));
        s.password_label->setAlignment(Qt::AlignCenter);
        column->addWidget(s.password_label);
        s.txt_password_input = new QLineEdit(s.password_field);
        s.txt_password_input->setObjectName(QStringLiteral("txt_password_input"));
        s.txt_password_input->setAlignment(Qt::AlignCenter);
        s.txt_password_input->setFixedHeight(FIELD_HEIGHT);
        s.txt_password_input->setStyleSheet(
            QStringLiteral("QLineEdit { border: 1px solid %1; font-size: 14px; }").arg(css("cyan")));
        QAction* reveal = s.txt_password_input->addAction(
            velto::make_icon("VISIBILITY_OFF_ROUNDED", velto::to_qcolor(palette.text_muted), 18),
            QLineEdit::TrailingPosition);
        QLineEdit* input = s.txt_password_input;
        QObject::connect(reveal, &QAction::triggered, input, [input] {
            input->setEchoMode(input->echoMode() == QLineEdit::Normal ? QLineEdit::Password : QLineEdit::Normal);
        });
        column->addWidget(s.txt_password_input);
    }
    s.gallery_preview = new QWidget;
    s.gallery_preview->setObjectName(QStringLiteral("gallery_preview"));
    s.gallery_preview->setFixedHeight(150);
    {
        auto* layout = new QVBoxLayout(s.gallery_preview);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setAlignment(Qt::AlignCenter);
    }
    s.gallery_counter = styled_text(QStringLiteral("0/4 fotos"), palette.text_muted, 11, false, nullptr);
    s.gallery_counter->setObjectName(QStringLiteral("gallery_counter"));
    s.render_pending_gallery();

    QWidget* radios = lock_choice(s);
    make_save_button(s);
    s.change_security_mode(MODE_PATTERN);

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addLayout(intake_header(s, root));
    auto* body = row_layout(0);
    body->setAlignment(Qt::AlignTop);
    column->addLayout(body, 1);
    FormFields fields;
    fields.rows = { { cliente.container, telefono.container, fecha.container },
        { marca.container, modelo.container, serial.container },
        { condicion, garantia.container },
        { precio.container, abono.container } };
    fields.falla = falla.first;
    fields.notas = notas.first;
    body->addWidget(equipment_column(s, fields, root), 2);
    body->addSpacing(20);
    body->addWidget(security_column(s, radios, root), 1);
    return root;
}

} // namespace

std::string compose_lock_text(const std::string& mode, const std::vector<int>& pattern, const std::string& code)
{
    if (mode == MODE_PATTERN) {
        if (pattern.empty()) {
            return "Sin Patrón";
        }
        std::string text = "Patrón: ";
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            text += (i == 0 ? "" : "-") + std::to_string(pattern[i]);
        }
        return text;
    }
    if (mode == MODE_PIN || mode == MODE_PASS) {
        return mode + ": " + code;
    }
    return "Sin Bloqueo";
}

QWidget* RecepcionView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<IntakeState>();
    state->page = &page;
    state->user = user_data;
    state->database = page.database();
    state->language = page.storage_text("cfg_language", "es");
    if (state->language.empty()) {
        state->language = "es";
    }
    state->palette = page.palette();
    state->motion = page.motion();
    state->currency = page.currency_symbol();
    state->gallery_service = make_gallery(*state->database);
    state->ledger_service = std::make_shared<business::ClientLedgerService>(state->database->SessionLocal);
    return build(state);
}

} // namespace qor::ui
