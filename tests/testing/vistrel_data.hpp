#pragma once

#include <optional>
#include <string>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"

/// Repairs and synchronised inspections written straight into a test database, as the phone's sync
/// leaves them.
namespace qor::testing {

inline DateTime at(int day, int hour = 10, int minute = 0)
{
    return make_datetime(2026, 3, day, hour, minute, 0);
}

struct VistrelData
{
    persistence::Database& db;

    std::string equipo(const std::string& customer,
        const std::string& brand = "Samsung",
        const std::string& model = "A15",
        const std::string& phone = "",
        const std::string& serial = "",
        bool deleted = false)
    {
        persistence::EquipoDB row;
        row.id = uuid::uuid4();
        row.nombreCliente = customer;
        row.marca = brand;
        row.modelo = model;
        row.telefonoCliente = phone;
        row.serial = serial;
        row.isDeleted = deleted;
        return add(std::move(row));
    }

    std::string inspection(const std::string& equipment_id,
        const std::string& phase,
        std::int64_t score,
        DateTime created,
        const std::string& status = "COMPLETE",
        bool deleted = false,
        std::optional<DateTime> updated = std::nullopt)
    {
        persistence::VisualInspectionDB row;
        row.id = uuid::uuid4();
        row.equipmentId = equipment_id;
        row.type = phase;
        row.status = status;
        row.score = score;
        row.createdAt = created;
        row.updatedAt = updated.value_or(created);
        row.isDeleted = deleted;
        return add(std::move(row));
    }

    std::string capture(const std::string& inspection_id,
        const std::string& angle,
        const std::string& path = "/nowhere/photo.jpg",
        double quality = 0.9,
        bool deleted = false)
    {
        persistence::VisualCaptureDB row;
        row.id = uuid::uuid4();
        row.inspectionId = inspection_id;
        row.angle = angle;
        row.localPath = path;
        row.capturedAt = at(1);
        row.qualityScore = quality;
        row.isDeleted = deleted;
        return add(std::move(row));
    }

    std::string marker(const std::string& inspection_id,
        const std::string& angle,
        const std::string& type,
        double x,
        double y,
        bool resolved = false,
        bool deleted = false,
        const std::string& severity = "HIGH",
        const std::string& note = "")
    {
        persistence::VisualDamageMarkerDB row;
        row.id = uuid::uuid4();
        row.inspectionId = inspection_id;
        row.angle = angle;
        row.type = type;
        row.severity = severity;
        row.x = x;
        row.y = y;
        row.note = note;
        row.resolved = resolved;
        row.isDeleted = deleted;
        return add(std::move(row));
    }

    template <class T> std::string add(T row)
    {
        persistence::Session session = db.SessionLocal();
        const std::string id = row.id;
        session.add(std::move(row));
        session.commit();
        return id;
    }
};

} // namespace qor::testing
