// The shop's stock: the products (written after the sales that lowered them) and the telephones, a tenth
// of them with a photo copied where the stock screen keeps its pictures.
#include <QColor>
#include <QImage>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/imaging/imaging.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "row_writer.hpp"
#include "shop_context.hpp"
#include "shop_words.hpp"

namespace qor::big_shop::detail {

namespace {

constexpr std::int64_t LOCAL_USER = 1;

/// A small picture of a telephone: a rounded body on a coloured ground, the colour set by `index`, so each
/// photo is a file of its own.
std::string phone_photo(std::int64_t index)
{
    QImage image(48, 64, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(static_cast<int>(index * 37 % 360), 60, 235));
    const QRgb body = QColor::fromHsv(static_cast<int>(index * 91 % 360), 180, 70).rgb();
    const QRgb screen = qRgb(30, 36, 48);
    for (int y = 6; y < 58; ++y) {
        for (int x = 10; x < 38; ++x) {
            const bool corner = (y < 9 || y > 54) && (x < 13 || x > 34);
            if (!corner) {
                image.setPixel(x, y, (y > 10 && y < 52 && x > 12 && x < 35) ? screen : body);
            }
        }
    }
    return imaging::encode_png(image);
}

/// Writes a file the run owns; not synced one by one (hundreds of syncs would outlast the database), since a
/// run that fails removes them and the shop is only handed over whole.
void write_new_file(const std::filesystem::path& target, const std::string& bytes)
{
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw OSError("No se pudo escribir " + target.string());
    }
}

} // namespace

void plan_products(ShopContext& shop)
{
    const int count = shop.size.products;
    shop.products.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Product, i);
        const Article article = detail::article(random);
        ProductFacts product;
        persistence::ProductoDB& record = product.record;
        record.id = product_id(i);
        record.nombre = article.name;
        record.category = article.category;
        record.precioCompra = article.cost;
        const double retail = in_steps(article.cost * (1.35 + 0.9 * random.unit()), 0.5);
        record.precioVenta = std::max(retail, in_steps(article.cost, 0.5) + 0.5);
        // The wholesale price sits between cost and retail; a third of the articles have none.
        record.descuento =
            random.chance(0.67) ? in_steps(article.cost + (*record.precioVenta - article.cost) * 0.5, 0.25) : 0.0;
        // Most of the range was on the shelves early; new articles keep coming.
        const double share = (static_cast<double>(i) + random.unit()) / static_cast<double>(count);
        product.arrival = i == 0 ? shop.day_start(0) + std::chrono::hours(9) : shop.moment_at(share * share * 0.95);
        shop.products.push_back(std::move(product));
    }
}

void write_products(ShopContext& shop)
{
    RowWriter<persistence::ProductoDB> rows(shop);
    for (std::size_t i = 0; i < shop.products.size(); ++i) {
        const ProductFacts& product = shop.products[i];
        Random random = shop.random(Stream::Product, static_cast<std::int64_t>(i) + 1'000'000'000);
        persistence::ProductoDB record = product.record;
        record.user_id = LOCAL_USER;
        record.codigoBarras =
            random.chance(0.9) ? std::optional<std::string>(barcode(static_cast<std::int64_t>(i))) : std::nullopt;
        record.min_stock = random.chance(0.8) ? 5 : random.pick(std::array<std::int64_t, 3> { 2, 3, 10 });
        record.cantidad = random.chance(0.08) ? random.between(0, *record.min_stock) : random.between(6, 80);
        record.localImagePath = std::string();
        record.createdAt = product.arrival;
        // Every sale lowered the stock: an update, a revision, a new change time.
        record.updatedAt = product.last_sold.value_or(product.arrival);
        record.revision = 1 + product.lines_sold;
        record.isDeleted = random.chance(0.01);
        if (*record.isDeleted) {
            record.deletedAt = shop.clamp_to_end(*record.updatedAt + std::chrono::hours(random.between(1, 240)));
            record.updatedAt = record.deletedAt;
            record.revision = *record.revision + 1;
        }
        record.originDeviceId = shop.desktop_origin();
        rows.write(record);
        if (!*record.isDeleted) {
            ++shop.facts.live_products;
            shop.facts.product_units += *record.cantidad;
        }
    }
    shop.facts.products = static_cast<std::int64_t>(shop.products.size());
}

void write_phones(ShopContext& shop)
{
    RowWriter<persistence::TelefonoDB> rows(shop);
    const int count = shop.size.phones;
    const std::filesystem::path photos = shop.data_dir / "media" / "products";
    if (count > 0) {
        std::filesystem::create_directories(photos);
    }
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Phone, i);
        const Device device = detail::device(random);
        persistence::TelefonoDB phone;
        phone.id = phone_id(i);
        phone.user_id = LOCAL_USER;
        phone.marca = device.marca;
        phone.modelo = device.modelo;
        phone.color = phone_colour(random);
        phone.capacidad = phone_capacity(random);
        phone.condicion = phone_condition(random);
        phone.imei1 = imei(random);
        phone.imei2 = random.chance(0.5) ? imei(random) : std::string();
        const double share = *phone.condicion == "Nuevo" ? 0.8 : 0.45 + 0.25 * random.unit();
        const double cost = std::max(20.0, in_steps(device.list_price * share, 5.0));
        phone.precioCompra = cost;
        phone.precioVenta = in_steps(cost * (1.22 + 0.2 * random.unit()), 5.0) + 5.0;
        phone.descuento = random.chance(0.6) ? in_steps(cost * 1.12, 5.0) : 0.0;
        phone.cantidad = *phone.condicion == "Nuevo" ? random.between(1, 3) : 1;
        std::string photo_path;
        if (i % 10 == 0) {
            // Where and how the stock screen copies a picked photo: an absolute path in the data folder.
            const std::filesystem::path target = photos / (record_id(Family::PhonePhoto, i) + ".png");
            write_new_file(target, phone_photo(i));
            shop.written_files.push_back(target);
            photo_path = target.string();
            ++shop.facts.phone_photos;
            ++shop.facts.image_files;
        }
        phone.localImagePath = photo_path;
        const DateTime created = shop.spread(i, count, Stream::Phone);
        phone.createdAt = created;
        phone.updatedAt = created;
        phone.revision = 1;
        phone.isDeleted = random.chance(0.03);
        if (*phone.isDeleted) {
            phone.deletedAt = shop.clamp_to_end(created + std::chrono::hours(random.between(24, 24 * 60)));
            phone.updatedAt = phone.deletedAt;
            phone.revision = 2;
        }
        phone.originDeviceId = shop.desktop_origin();
        rows.write(phone);
    }
    shop.facts.phones = count;
}

} // namespace qor::big_shop::detail
