#include "core/local_qr.hpp"

#include <QBuffer>
#include <QByteArray>

#include <memory>

#include <qrencode.h>

#include "core/support/errors.hpp"

namespace qor::local_qr {

namespace {

struct QrCodeDeleter
{
    void operator()(QRcode* code) const noexcept
    {
        QRcode_free(code);
    }
};

} // namespace

QImage make_access_qr_image(std::string_view payload)
{
    if (payload.empty()) {
        throw ValueError("El contenido del QR está vacío");
    }
    // Whole payload as 8-bit data: the symbol carries the text byte for byte, whatever its characters.
    std::unique_ptr<QRcode, QrCodeDeleter> code(QRcode_encodeData(
        static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        throw ValueError("El contenido no cabe en un código QR");
    }
    const int modules = code->width;
    const int side = (modules + 2 * QUIET_ZONE_MODULES) * MODULE_PIXELS;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // Bit 0 of each module byte is "dark"; the other bits describe the module's role.
            if ((code->data[row * modules + column] & 1U) == 0) {
                continue;
            }
            const int top = (row + QUIET_ZONE_MODULES) * MODULE_PIXELS;
            const int left = (column + QUIET_ZONE_MODULES) * MODULE_PIXELS;
            for (int y = top; y < top + MODULE_PIXELS; ++y) {
                uchar* line = image.scanLine(y);
                for (int x = left; x < left + MODULE_PIXELS; ++x) {
                    line[x] = 0;
                }
            }
        }
    }
    return image;
}

std::string make_access_qr_png(std::string_view payload)
{
    const QImage image = make_access_qr_image(payload);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        throw RuntimeError("No se pudo crear la imagen del QR");
    }
    return bytes.toStdString();
}

std::string make_access_qr_base64(std::string_view payload)
{
    const std::string png = make_access_qr_png(payload);
    return QByteArray::fromRawData(png.data(), static_cast<qsizetype>(png.size())).toBase64().toStdString();
}

} // namespace qor::local_qr
