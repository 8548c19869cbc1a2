// Writes the seed corpora of the fuzz targets that play a paired phone: valid messages of every kind the
// phone sends after the handshake, taken from a real exchange with a sync engine, a valid store-settings
// push and a small backup archive of a shop; and the archive reader's seed at its value budget. Built
// with the fuzz targets; run from the source tree:
//     build-fuzz/fuzz/qor_fuzz_seeds fuzz/corpus
// It writes fuzz/corpus/{sync_message,store_settings,backup_restore}/ and
// fuzz/corpus/portable_archive/value_budget.zip (existing files of those names are replaced) and stops
// with a message when any step is refused.

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "archive_limits.hpp"
#include "core/imaging/imaging.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/interop/zip.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/support/errors.hpp"
#include "fuzz_shop.hpp"

namespace {

using qor::json::Array;
using qor::json::Object;
using qor::json::Value;
namespace fs = std::filesystem;

constexpr const char* OTHER_PHONE = "11111111-2222-4333-8444-555555555555";

fs::path g_out;

void write_seed(const std::string& corpus, const std::string& name, const std::string& bytes)
{
    fs::create_directories(g_out / corpus);
    std::ofstream(g_out / corpus / name, std::ios::binary) << bytes;
}

void write_message(const std::string& corpus, const std::string& name, const Value& message)
{
    write_seed(corpus, name, qor::local_link::canonical_json_bytes(message));
}

[[noreturn]] void fail(const std::string& what)
{
    std::cerr << "make_seeds: " << what << '\n';
    std::exit(1);
}

Value operation(const std::string& type, const std::string& id, std::int64_t revision, Value payload, int serial)
{
    Object o;
    o["operationId"] =
        "00000000-0000-4000-8000-" + std::string(12 - std::to_string(serial).size(), '0') + std::to_string(serial);
    o["recordType"] = type;
    o["recordId"] = id;
    o["kind"] = "UPSERT";
    o["revision"] = revision;
    o["originDeviceId"] = qor::fuzzing::PHONE;
    o["occurredAt"] = "2024-05-01T10:00:00Z";
    o["payload"] = std::move(payload);
    return Value(std::move(o));
}

Value message(const std::string& type)
{
    Object o;
    o["type"] = type;
    return Value(std::move(o));
}

std::string png_of(int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(qRgb(200, 30, 40));
    return qor::imaging::encode_png(image);
}

/// Every data entry at five values under its own limit of the archive target: each entry is readable,
/// together they are twice the archive's budget, refused before any tree is built.
std::string value_budget_archive()
{
    const qor::interop::backup_detail::Limits limits = qor::fuzzing::archive_limits();
    std::string numbers = "0";
    for (std::size_t values = 4; values < limits.max_json_nodes - 5; ++values) {
        numbers += ",0";
    }
    std::string archive;
    qor::interop::zip::Writer writer(archive);
    for (const std::string_view name : qor::interop::DATA_FILE_NAMES) {
        writer.add(name, "[{\"v\":[" + numbers + "]}]");
    }
    writer.finish();
    return archive;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: qor_fuzz_seeds <corpus folder>\n";
        return 2;
    }
    g_out = argv[1];
    write_seed("portable_archive", "value_budget.zip", value_budget_archive());
    qor::fuzzing::FuzzShop shop;
    qor::local_link::SyncEngine engine(shop.database->SessionLocal, shop.attachments, qor::fuzzing::DESKTOP);
    qor::local_link::StoredLink phone;
    phone.mobile_device_id = qor::fuzzing::PHONE;
    qor::local_link::StoredLink other;
    other.mobile_device_id = OTHER_PHONE;
    const auto handle = [&engine](const qor::local_link::StoredLink& peer, const Value& request) {
        try {
            const std::optional<Value> reply = engine.handle_message(peer, request);
            if (!reply) {
                fail("no reply to " + qor::local_link::canonical_json_bytes(request));
            }
            return *reply;
        } catch (const qor::Error& error) {
            fail(std::string(error.what()) + " for " + qor::local_link::canonical_json_bytes(request));
        }
    };

    // An attachment the repair's photo and the inspection's capture point at.
    const std::string picture = png_of(4);
    const qor::Bytes picture_bytes(picture.begin(), picture.end());
    const std::string digest = qor::local_link::AttachmentStore::digest_bytes(picture_bytes);
    Value status = message("attachmentStatus");
    status["sha256"] = digest;
    status["totalSize"] = static_cast<std::int64_t>(picture.size());
    write_message("sync_message", "attachment_status.json", status);
    (void)handle(phone, status);
    Value chunk = message("attachmentChunk");
    chunk["sha256"] = digest;
    chunk["totalSize"] = static_cast<std::int64_t>(picture.size());
    chunk["offset"] = 0;
    chunk["data"] = qor::local_link::base64url_encode(picture_bytes);
    chunk["chunkSha256"] = digest;
    write_message("sync_message", "attachment_chunk.json", chunk);
    if (handle(phone, chunk).find("accepted") == nullptr) {
        fail("the attachment was not accepted");
    }
    Value get = message("attachmentGet");
    get["sha256"] = digest;
    get["offset"] = 0;
    get["maxBytes"] = 65536;
    write_message("sync_message", "attachment_get.json", get);
    (void)handle(phone, get);

    // One record of every kind, in one push, as a phone sends a first sync.
    const std::vector<std::pair<std::string, std::string>> minimal = {
        { "client", R"({"id":"c1","nombre":"Ana Pérez","telefono":"809-555-0101"})" },
        { "product", R"({"id":"p1","nombre":"Cargador","precio":12.5,"stock":3})" },
        { "phone", R"({"id":"t1","marca":"Samsung","modelo":"A15","imei1":"356938035643809"})" },
        { "repair",
            R"({"id":"e1","clientId":"c1","nombreCliente":"Ana Pérez","marca":"Samsung","modelo":"A15","photos":[{"id":"f1","attachmentSha256":")"
                + digest + R"(","position":1}]})" },
        { "reseller", R"({"id":"r1","nombre":"Luis","ultimoPagoFecha":"2024-05-01T12:20:30Z"})" },
        { "invoice", R"({"id":"f1","fecha":"2024-05-01T10:00:00Z","total":250.5,"clienteNombre":"Ana"})" },
        { "sale", R"({"id":"v1","items":[{"id":"b","precioUnitario":12.5,"tipo_producto":"phone"}]})" },
        { "clientAccountMovement", R"({"id":"m1","clientId":"c1","monto":20,"tipo":"ABONO"})" },
        { "cashClosure",
            R"({"id":"q1","periodType":"DAY","periodStart":"2024-05-01","periodEndExclusive":"2024-05-02","movements":[{"id":7,"profit":3,"income":1}]})" },
        { "visualInspection",
            R"({"id":"i1","equipmentId":"e1","score":80,"captures":[{"id":"k1","angle":"FRONT","attachmentSha256":")"
                + digest + R"("}],"markers":[{"id":"m1","x":1,"y":0,"severity":"LOW"}]})" },
    };
    Array first;
    int serial = 1;
    for (const auto& [type, payload] : minimal) {
        const Value parsed = qor::json::parse(payload);
        first.push_back(operation(type, parsed.at("id").as_string(), 1, parsed, serial++));
    }
    Value push = message("syncPush");
    push["operations"] = Value(first);
    write_message("sync_message", "push_every_type.json", push);
    const Value pushed = handle(phone, push);
    for (const Value& result : pushed.at("results").as_array()) {
        if (qor::json::get_string(result, "status") != "APPLIED") {
            fail("refused first push: " + qor::local_link::canonical_json_bytes(result));
        }
    }

    // The whole records as the desktop serialises them, pushed back one kind at a time as later edits.
    Value pull = message("syncPull");
    pull["cursor"] = nullptr;
    pull["limit"] = 100;
    write_message("sync_message", "pull.json", pull);
    const Value pulled = handle(other, pull);
    Array ids;
    for (const Value& entry : pulled.at("operations").as_array()) {
        Value edit = entry;
        edit["operationId"] = operation("", "", 0, nullptr, serial++).at("operationId");
        edit["originDeviceId"] = qor::fuzzing::PHONE;
        edit["revision"] = entry.at("revision").as_int() + 1;
        edit["occurredAt"] = "2024-05-02T09:30:00Z";
        Value single = message("syncPush");
        single["operations"] = Value(Array { edit });
        write_message("sync_message", "push_" + entry.at("recordType").as_string() + ".json", single);
        ids.push_back(entry.at("operationId"));
    }
    Value typed = pull;
    typed["cursor"] = pulled.at("nextCursor");
    typed["recordTypes"] = Value(Array { Value("client"), Value("repair") });
    write_message("sync_message", "pull_from_cursor.json", typed);

    Value remove = message("syncPush");
    Value deletion = operation("client", "c1", 5, nullptr, serial++);
    deletion["kind"] = "DELETE";
    deletion.as_object().erase("payload");
    remove["operations"] = Value(Array { deletion });
    write_message("sync_message", "push_delete.json", remove);

    Value ack = message("syncAck");
    ack["operationIds"] = Value(ids);
    ack["cursor"] = pulled.at("nextCursor");
    write_message("sync_message", "ack.json", ack);
    (void)handle(other, ack);
    write_message("sync_message", "status.json", message("syncStatus"));
    const Value bootstrap_request = message("syncBootstrapRequest");
    write_message("sync_message", "bootstrap_request.json", bootstrap_request);
    const Value ready = handle(phone, bootstrap_request);
    Value confirm = message("syncBootstrapAck");
    confirm["sha256"] = ready.at("sha256");
    confirm["cursor"] = ready.at("cursor");
    write_message("sync_message", "bootstrap_ack.json", confirm);

    // A small shop's backup, pictures included.
    const qor::interop::SnapshotExport exported = qor::interop::create_snapshot(shop.database->SessionLocal);
    write_seed("backup_restore", "shop.zip", qor::interop::write_portable_archive(exported.snapshot));

    // Store settings: a first push with a logo, a later one keeping it, one removing it.
    Value settings = message("mobileSettingsPush");
    settings["schemaVersion"] = 1;
    settings["revision"] = 3;
    settings["sourceDeviceId"] = qor::fuzzing::PHONE;
    settings["storeName"] = "Taller Central";
    settings["storePhone"] = "809-555-0101";
    settings["storeAddress"] = "Calle 8, Santiago";
    settings["terms"] = "Garantía de 30 días";
    settings["countryIso"] = "do";
    settings["callingCode"] = "1";
    settings["currencyCode"] = "dop";
    settings["currencySymbol"] = "RD$";
    settings["fractionDigits"] = 2;
    settings["accentColor"] = static_cast<std::int64_t>(0xFF112233);
    settings["businessType"] = "general_commerce";
    settings["disabledModules"] = Value(Array { Value("repairs") });
    const std::string logo = png_of(8);
    const qor::Bytes logo_bytes(logo.begin(), logo.end());
    Value with_logo = settings;
    with_logo["logoState"] = "replace";
    with_logo["logoPng"] = qor::local_link::base64url_encode(logo_bytes);
    with_logo["logoSha256"] = qor::local_link::AttachmentStore::digest_bytes(logo_bytes);
    write_message("store_settings", "push_logo.json", with_logo);
    Value keep = settings;
    keep["revision"] = 4;
    keep["logoState"] = "keep";
    write_message("store_settings", "push_keep.json", keep);
    Value removed = settings;
    removed["revision"] = 5;
    removed["logoState"] = "remove";
    removed["storeName"] = "Tienda v5";
    write_message("store_settings", "push_remove.json", removed);
    return 0;
}
