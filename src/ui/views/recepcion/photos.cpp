#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/views/recepcion/intake_state.hpp"

namespace qor::ui::intake_parts {

namespace {

/// A preview small enough to draw at once: decoded already shrunk (never enlarged) so that it still covers
/// `width` x `height`, so a camera photo above the whole-image decode limit shows as well. A null image when
/// the file is no picture.
QImage load_preview(const std::string& path, int width, int height)
{
    return read_scaled_image(path, [width, height](QSize size) {
        if (!size.isValid() || size.isEmpty() || (size.width() <= width && size.height() <= height)) {
            return QSize();
        }
        const QSize covering = size.scaled(width, height, Qt::KeepAspectRatioByExpanding);
        return covering.width() < size.width() ? covering : QSize();
    });
}

/// The main picture and its thumbnails, with the action that takes the last one away.
void fill_pending(IntakeState& s, QWidget* content)
{
    content->setObjectName(QStringLiteral("gallery_pending"));
    auto* row = row_layout(10);
    content->setLayout(row);
    const auto preview_of = [&s](const std::string& path) {
        const auto found = s.previews.find(path);
        return found == s.previews.end() ? QImage() : found->second;
    };
    const std::vector<std::string>& paths = s.pending_photo_paths;
    auto* main_picture = new QLabel(content);
    main_picture->setObjectName(QStringLiteral("gallery_main"));
    main_picture->setFixedSize(150, 135);
    main_picture->setPixmap(cover_pixmap(preview_of(paths.front()), 150, 135, 14));
    main_picture->setProperty("photo_path", qs(paths.front()));
    row->addWidget(main_picture, 0, Qt::AlignTop);

    auto* side = new QWidget(content);
    auto* column = new QVBoxLayout(side);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* thumbs = row_layout(6);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        auto* thumb = new QLabel(side);
        thumb->setObjectName(QStringLiteral("gallery_thumb"));
        thumb->setFixedSize(58, 54);
        thumb->setPixmap(cover_pixmap(preview_of(paths[i]), 58, 54, 9));
        thumb->setProperty("photo_path", qs(paths[i]));
        thumbs->addWidget(thumb);
    }
    thumbs->addStretch(1);
    column->addLayout(thumbs);
    auto* remove = velto::make_button(
        QStringLiteral("Quitar última"), velto::ButtonKind::Text, "DELETE_OUTLINE_ROUNDED", {}, side);
    remove->setObjectName(QStringLiteral("gallery_remove_last"));
    remove->setIcon(velto::make_icon("DELETE_OUTLINE_ROUNDED", velto::to_qcolor(s.palette.accent), 18));
    QObject::connect(remove, &QPushButton::clicked, remove, guarded(*s.page, [&s] { s.remove_pending_photo(); }));
    column->addWidget(remove, 0, Qt::AlignLeft);
    column->addStretch(1);
    row->addWidget(side, 1);
}

/// What the strip says while it holds no photo.
void fill_placeholder(const velto::VeltoPalette& palette, QWidget* content)
{
    content->setObjectName(QStringLiteral("gallery_placeholder"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addStretch(1);
    column->addWidget(
        velto::velto_icon("ADD_A_PHOTO_ROUNDED", palette.accent, palette, 22, 54, content), 0, Qt::AlignHCenter);
    column->addWidget(velto::styled_text(QStringLiteral("Agrega hasta 4 fotos"), palette.text, 13, true, content),
        0,
        Qt::AlignHCenter);
    column->addWidget(velto::styled_text(
                          QStringLiteral("Una vista principal + mini galería"), palette.text_muted, 10, false, content),
        0,
        Qt::AlignHCenter);
    column->addStretch(1);
}

} // namespace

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
        fill_pending(*this, content);
        load_missing_previews();
    } else {
        fill_placeholder(palette, content);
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

} // namespace qor::ui::intake_parts
