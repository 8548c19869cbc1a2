#pragma once

#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

class QWidget;

namespace qor::ui::vistrel_parts {

/// The viewer's photos: a capture with its damage dots, the small ones of the comparison, and the zoom a
/// click on either opens once the file is decoded on a worker. UI thread.
class PhotoCards : public std::enable_shared_from_this<PhotoCards>
{
public:
    explicit PhotoCards(ViewerBasics basics);

    /// The capture of `angle` with a dot for each of its unresolved `markers` and its quality.
    [[nodiscard]] QWidget* photo_with_dots(
        const CaptureEntry& capture, const std::vector<MarkerEntry>& markers, const std::string& angle);
    /// A small capture of the comparison under its `phase` and quality; a placeholder when it has none.
    [[nodiscard]] QWidget* mini_capture(
        const std::optional<CaptureEntry>& capture, const std::string& phase, const std::string& angle);

private:
    void show_image(QWidget* trigger, const CaptureEntry& capture, const std::string& angle);
    void open_zoom(const QImage& image, const CaptureEntry& capture, const std::string& angle);

    ViewerBasics m_basics;
};

} // namespace qor::ui::vistrel_parts
