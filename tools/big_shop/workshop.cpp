// The workshop: the repairs with their history of statuses, the customer ledger the repairs and their
// payments make, the device-condition inspections the phone took, and the invoices it issued.
#include <QColor>
#include <QImage>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/ledger.hpp"
#include "core/business/vistrel.hpp"
#include "core/business/workshop.hpp"
#include "core/imaging/imaging.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/bytes.hpp"
#include "core/support/text.hpp"
#include "row_writer.hpp"
#include "shop_context.hpp"
#include "shop_words.hpp"

namespace qor::big_shop::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t LOCAL_USER = 1;
/// What a repair given up keeps of its quote: the review.
constexpr double REVIEW_FEE = 10.0;

/// A moment of business hours `days_later` days after `previous`'s day, and after `previous` itself.
DateTime later(const ShopContext& shop, DateTime previous, std::int64_t days_later, Random& random)
{
    const DateTime moment = shop.business_moment(shop.day_of(previous) + static_cast<int>(days_later), random);
    return moment > previous ? moment : previous + std::chrono::minutes(random.between(10, 90));
}

std::string device_text(const RepairFacts& repair)
{
    return text::strip(repair.marca + " " + repair.modelo);
}

} // namespace

void write_repairs(ShopContext& shop)
{
    RowWriter<persistence::EquipoDB> rows(shop);
    const int count = shop.size.repairs;
    const DateTime end = shop.end;
    shop.repairs.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Repair, i);
        const DateTime received = shop.spread(i, count, Stream::Repair);
        RepairFacts facts;
        facts.customer = customer_at(shop, received, random);
        const Person person = customer_person(shop, facts.customer);
        const Device device = detail::device(random);
        const Fault fault = detail::fault(random);
        facts.nombreCliente = person.nombre;
        facts.marca = device.marca;
        facts.modelo = device.modelo;
        facts.falla = fault.text;
        facts.recibimiento = received;
        const double quote = std::max(
            10.0, in_steps(fault.price * (0.8 + 0.6 * random.unit()) * (device.list_price > 600 ? 1.6 : 1.0), 5.0));
        facts.precio = quote;
        // A third leave a deposit at intake, half of those the whole price.
        if (random.chance(0.35)) {
            facts.abono = random.chance(0.5) ? quote : in_steps(quote * (0.3 + 0.2 * random.unit()), 5.0);
        }
        // Where the job goes: repaired and collected, given up after the review, or repaired and never collected.
        const double fate = random.unit();
        const bool given_up = fate >= 0.86 && fate < 0.94;
        const bool never_collected = fate >= 0.94;
        if (given_up) {
            facts.abono = 0.0;
        }
        // The counter has just taken the newest devices in: the last one waits for its review, the one
        // before it is being reviewed.
        const bool newest = i == count - 1;
        const bool reviewing = i == count - 2;
        const std::int64_t review_days = random.between(0, 1);
        const DateTime review = later(shop, received, newest ? 1 : reviewing ? 0 : review_days, random);
        const std::int64_t decision_days = random.between(1, 5);
        const DateTime decided =
            later(shop, review, reviewing ? shop.days - shop.day_of(review) + 1 : decision_days, random);
        const DateTime collected =
            later(shop, decided, random.chance(0.85) ? random.between(0, 9) : random.between(10, 60), random);

        // Each change of status was an edit of the repair: a revision and a change time.
        std::string estado = "Recibido";
        std::int64_t revision = 1;
        DateTime updated = received;
        const auto step = [&](DateTime moment, std::string_view status) {
            if (moment < end) {
                estado = std::string(status);
                ++revision;
                updated = moment;
            }
        };
        step(review, "En Revisión");
        step(decided, given_up ? "Sin Reparación" : "Reparado");
        if (!given_up && !never_collected) {
            step(collected, business::STATUS_DELIVERED);
        }
        if (given_up && decided < end) {
            facts.precio = REVIEW_FEE;
            facts.price_changed_at = decided;
        }
        if (!given_up && decided < end) {
            facts.ready = decided;
        }
        if (estado == business::STATUS_DELIVERED) {
            facts.fechaEntrega = collected;
        }
        facts.estado = estado;

        persistence::EquipoDB repair;
        repair.id = repair_id(i);
        repair.user_id = LOCAL_USER;
        repair.clientId = customer_id(facts.customer);
        repair.nombreCliente = person.nombre;
        repair.telefonoCliente = person.telefono;
        repair.marca = device.marca;
        repair.modelo = device.modelo;
        repair.serial = random.chance(0.6) ? imei(random) : std::string();
        repair.password = device_lock(random);
        repair.condicion = intake_condition(random);
        repair.falla = fault.text;
        repair.notasTecnicas = technician_note(random);
        repair.estado = estado;
        repair.precio = facts.precio;
        repair.abono = facts.abono;
        repair.recibimiento = received;
        repair.fechaEntrega = facts.fechaEntrega;
        repair.diasGarantia = random.chance(0.8) ? 30 : random.pick(std::array<std::int64_t, 3> { 0, 60, 90 });
        repair.createdAt = received;
        facts.deleted = random.chance(0.005);
        if (facts.deleted) {
            repair.deletedAt = shop.clamp_to_end(updated + std::chrono::hours(random.between(1, 72)));
            updated = *repair.deletedAt;
            ++revision;
        }
        repair.updatedAt = updated;
        repair.isDeleted = facts.deleted;
        repair.revision = revision;
        repair.originDeviceId = shop.desktop_origin();
        rows.write(repair);
        if (!facts.deleted) {
            ++shop.facts.live_repairs;
            ++shop.facts.repairs_by_status[estado];
        }
        shop.repairs.push_back(std::move(facts));
    }
    shop.facts.repairs = count;
}

void write_ledger(ShopContext& shop)
{
    RowWriter<persistence::ClientAccountMovementDB> rows(shop);
    const std::int64_t budget = shop.size.ledger_movements;
    std::int64_t written = 0;
    const auto book = [&](int customer,
                          std::string_view type,
                          std::int64_t amount_minor,
                          DateTime occurred,
                          std::string description,
                          std::optional<std::string> source_type,
                          std::optional<std::string> source_id) -> persistence::ClientAccountMovementDB {
        persistence::ClientAccountMovementDB movement;
        movement.id = record_id(Family::LedgerMovement, written);
        movement.clientId = customer_id(customer);
        movement.type = std::string(type);
        movement.amountMinor = amount_minor;
        movement.occurredAt = occurred;
        movement.description = std::move(description);
        movement.sourceType = std::move(source_type);
        movement.sourceId = std::move(source_id);
        movement.createdAt = occurred;
        movement.updatedAt = occurred;
        movement.isDeleted = false;
        movement.revision = 1;
        movement.originDeviceId = shop.desktop_origin();
        return movement;
    };
    const auto write = [&](const persistence::ClientAccountMovementDB& movement) {
        rows.write(movement);
        ++written;
        const std::int64_t amount = *movement.amountMinor;
        shop.facts.ledger_balance_minor += business::is_charge_type(*movement.type) ? amount : -amount;
    };

    // What `ClientLedgerService::record_repair` books for each repair: its price and its deposit.
    for (std::size_t i = 0; i < shop.repairs.size() && written < budget; ++i) {
        const RepairFacts& repair = shop.repairs[i];
        const std::string id = repair_id(static_cast<int>(i));
        if (repair.precio > 0) {
            auto charge = book(repair.customer,
                "CHARGE",
                business::to_minor_units(repair.precio),
                repair.recibimiento,
                text::rstrip("Reparación " + device_text(repair)),
                std::string(business::SOURCE_REPAIR),
                id);
            if (repair.price_changed_at) {
                charge.updatedAt = repair.price_changed_at;
                charge.revision = 2;
            }
            write(charge);
        }
        if (repair.abono > 0 && written < budget) {
            write(book(repair.customer,
                "PAYMENT",
                business::to_minor_units(repair.abono),
                repair.recibimiento,
                "Abono de recepción",
                std::string(business::SOURCE_REPAIR_DEPOSIT),
                id));
        }
    }
    // Most customers pay the rest when they collect the device; some leave it owing.
    for (std::size_t i = 0; i < shop.repairs.size() && written < budget; ++i) {
        const RepairFacts& repair = shop.repairs[i];
        Random random = shop.random(Stream::Ledger, static_cast<std::int64_t>(i));
        const double rest = repair.precio - repair.abono;
        if (repair.fechaEntrega && rest > 0 && random.chance(0.9)) {
            write(book(repair.customer,
                "PAYMENT",
                business::to_minor_units(rest),
                *repair.fechaEntrega,
                "Pago al retirar el equipo",
                std::nullopt,
                std::nullopt));
        }
    }
    // The rest of the budget: purchases on credit and the payments on account that followed them.
    for (std::int64_t k = 0; written < budget; ++k) {
        Random random = shop.random(Stream::Ledger, 1'000'000'000 + k);
        const DateTime moment = shop.moment_at(random.unit());
        const int customer = customer_at(shop, moment, random);
        const std::int64_t amount = random.between(5, 120) * 100;
        write(book(customer, "CHARGE", amount, moment, "Venta a crédito", std::nullopt, std::nullopt));
        if (written < budget) {
            const DateTime paid = shop.clamp_to_end(later(shop, moment, random.between(1, 30), random));
            const std::int64_t part = random.chance(0.7) ? amount : amount / 200 * 100;
            write(book(customer, "PAYMENT", part, paid, "Abono a cuenta", std::nullopt, std::nullopt));
        }
    }
    shop.facts.ledger_movements = written;
}

namespace {

/// The picture of one angle as the phone's capture leaves it: one file per distinct content.
std::string capture_picture(std::size_t angle)
{
    QImage image(96, 72, QImage::Format_RGB32);
    const int hue = static_cast<int>(angle * 45 % 360);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, QColor::fromHsv(hue, 40 + x / 3, 200 - y).rgb());
        }
    }
    return imaging::encode_png(image);
}

} // namespace

void write_inspections(ShopContext& shop)
{
    using business::CAPTURE_ANGLES;
    const std::int64_t budget =
        std::min<std::int64_t>(shop.size.inspections, 2 * static_cast<std::int64_t>(shop.repairs.size()));
    if (budget <= 0) {
        return;
    }
    RowWriter<persistence::VisualInspectionDB> inspections(shop);
    RowWriter<persistence::VisualCaptureDB> captures(shop);
    RowWriter<persistence::VisualDamageMarkerDB> markers(shop);

    // The phone sends each picture once; the link keeps it by its digest, which every capture of that
    // content names.
    local_link::AttachmentStore store(shop.data_dir / "LocalLink" / "attachments");
    std::array<std::string, CAPTURE_ANGLES.size()> paths;
    std::array<std::string, CAPTURE_ANGLES.size()> digests;
    for (std::size_t a = 0; a < CAPTURE_ANGLES.size(); ++a) {
        const std::string picture = capture_picture(a);
        const std::string digest = local_link::AttachmentStore::digest_bytes(to_bytes(picture));
        const bool present = store.contains(digest);
        (void)store.put_bytes(to_bytes(picture));
        paths[a] = store.path_for(digest).string();
        digests[a] = digest;
        if (!present) {
            shop.written_files.emplace_back(paths[a]);
            ++shop.facts.image_files;
        }
    }

    const DateTime end = shop.end;
    std::int64_t written = 0;
    std::int64_t capture_count = 0;
    std::int64_t marker_count = 0;
    const auto inspect = [&](std::size_t repair_index, std::string_view type, DateTime created, bool complete) {
        Random random = shop.random(Stream::Inspection, written);
        persistence::VisualInspectionDB inspection;
        inspection.id = record_id(Family::Inspection, written);
        inspection.equipmentId = repair_id(static_cast<int>(repair_index));
        inspection.type = std::string(type);
        inspection.status = std::string(complete ? business::INSPECTION_COMPLETE : business::INSPECTION_DRAFT);
        inspection.createdAt = shop.clamp_to_end(created);
        const std::size_t angles = complete ? CAPTURE_ANGLES.size() : static_cast<std::size_t>(random.between(1, 7));
        const auto captured_at = [&shop, &created](std::size_t a) {
            return shop.clamp_to_end(created + std::chrono::seconds(20 * (static_cast<std::int64_t>(a) + 1)));
        };
        const DateTime last = captured_at(angles - 1);
        if (complete) {
            inspection.completedAt = shop.clamp_to_end(last + std::chrono::minutes(random.between(1, 6)));
            inspection.score = random.between(55, 100);
            inspection.updatedAt = inspection.completedAt;
        } else {
            inspection.updatedAt = last;
        }
        inspection.notes = random.chance(0.15) ? std::string("Cliente presente durante la inspección") : std::string();
        inspection.isDeleted = false;
        inspection.revision = 1;
        inspection.originDeviceId = shop.phone_origin();
        inspections.write(inspection);

        for (std::size_t a = 0; a < angles; ++a) {
            persistence::VisualCaptureDB capture;
            capture.id = record_id(Family::Capture, capture_count++);
            capture.inspectionId = inspection.id;
            capture.angle = std::string(CAPTURE_ANGLES[a]);
            capture.localPath = paths[a];
            capture.width = 96;
            capture.height = 72;
            capture.capturedAt = captured_at(a);
            capture.brightness = 0.55 + 0.4 * random.unit();
            capture.sharpness = 0.6 + 0.4 * random.unit();
            capture.stability = 0.7 + 0.3 * random.unit();
            capture.framing = 0.65 + 0.35 * random.unit();
            capture.qualityScore =
                (*capture.brightness + *capture.sharpness + *capture.stability + *capture.framing) / 4.0;
            capture.sha256 = digests[a];
            capture.createdAt = capture.capturedAt;
            capture.updatedAt = capture.capturedAt;
            capture.isDeleted = false;
            capture.revision = 1;
            capture.originDeviceId = shop.phone_origin();
            captures.write(capture);
        }
        const auto damages = random.between(0, type == "ENTRY" ? 4 : 2);
        for (std::int64_t m = 0; m < damages; ++m) {
            persistence::VisualDamageMarkerDB marker;
            marker.id = record_id(Family::DamageMarker, marker_count++);
            marker.inspectionId = inspection.id;
            marker.angle = std::string(
                CAPTURE_ANGLES[static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(angles) - 1))]);
            marker.type = std::string(random.pick(business::DAMAGE_TYPES));
            marker.severity = std::string(random.pick(business::SEVERITIES));
            marker.x = random.unit();
            marker.y = random.unit();
            marker.note = random.chance(0.2) ? std::string("Visible con la pantalla apagada") : std::string();
            marker.createdAt = last + std::chrono::seconds(15 * (m + 1));
            marker.updatedAt = marker.createdAt;
            marker.resolved = type != "ENTRY" && random.chance(0.5);
            marker.isDeleted = false;
            marker.revision = 1;
            marker.originDeviceId = shop.phone_origin();
            markers.write(marker);
        }
        ++written;
    };

    // The inspections came with the phone's viewer: the newest repairs have them.
    for (std::size_t j = shop.repairs.size(); j-- > 0 && written < budget;) {
        const RepairFacts& repair = shop.repairs[j];
        Random random = shop.random(Stream::Inspection, 1'000'000'000 + static_cast<std::int64_t>(j));
        const bool waiting = repair.estado == "Recibido";
        inspect(j,
            "ENTRY",
            repair.recibimiento + std::chrono::minutes(random.between(2, 20)),
            !(waiting && random.chance(0.5)));
        if (repair.fechaEntrega && written < budget && random.chance(0.5)) {
            inspect(j, "DELIVERY", *repair.fechaEntrega - std::chrono::minutes(random.between(5, 30)), true);
            const DateTime claim = *repair.fechaEntrega + std::chrono::hours(24 * random.between(3, 25));
            if (written < budget && claim < end && random.chance(0.02)) {
                inspect(j, "CLAIM", claim, true);
            }
        }
    }
    shop.facts.inspections = written;
    shop.facts.inspection_captures = capture_count;
    shop.facts.damage_markers = marker_count;
}

void write_invoices(ShopContext& shop)
{
    std::vector<std::size_t> delivered;
    for (std::size_t i = 0; i < shop.repairs.size(); ++i) {
        if (shop.repairs[i].fechaEntrega) {
            delivered.push_back(i);
        }
    }
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(shop.size.invoices), delivered.size());
    if (count == 0) {
        return;
    }
    RowWriter<persistence::FacturaDB> rows(shop);
    for (std::size_t k = 0; k < count; ++k) {
        // Spread over the delivered repairs, numbered in the order they were issued.
        const std::size_t index = delivered[k * delivered.size() / count];
        const RepairFacts& repair = shop.repairs[index];
        persistence::FacturaDB invoice;
        invoice.id = record_id(Family::Invoice, static_cast<std::int64_t>(k));
        invoice.user_id = LOCAL_USER;
        invoice.equipoID = repair_id(static_cast<int>(index));
        std::string number = std::to_string(k + 1);
        invoice.numeroFactura = "F-" + std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number;
        invoice.fechaEmision = repair.fechaEntrega;
        invoice.detalles = "Reparación: " + repair.falla;
        invoice.precioTotal = text::format_fixed(repair.precio, 2);
        invoice.nombreCliente = repair.nombreCliente;
        invoice.marcaModelo = device_text(repair);
        invoice.clientId = customer_id(repair.customer);
        invoice.createdAt = repair.fechaEntrega;
        invoice.updatedAt = repair.fechaEntrega;
        invoice.isDeleted = false;
        invoice.revision = 1;
        invoice.originDeviceId = shop.phone_origin();
        rows.write(invoice);
    }
    shop.facts.invoices = static_cast<std::int64_t>(count);
}

} // namespace qor::big_shop::detail
