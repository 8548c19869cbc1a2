#include <QByteArray>
#include <QColor>
#include <QCryptographicHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "core/support/uuid.hpp"
#include "e2e/program_fixture.hpp"
#include "testing/images.hpp"

namespace {

using namespace qor;

/// The program's inspection viewer open while the paired phone synchronises an inspection of a repair.
class InspectionViewerEndToEndTest : public HookedProgramTest
{
protected:
    /// One line "name=value" of the viewer's description.
    [[nodiscard]] static QString viewer_line(const QString& description, const char* name)
    {
        const QString prefix = QString::fromLatin1(name) + QLatin1Char('=');
        for (const QString& line : description.split(QLatin1Char('\n'))) {
            if (line.startsWith(prefix)) {
                return line.mid(static_cast<int>(prefix.size()));
            }
        }
        return QStringLiteral("<missing>");
    }
};

TEST_F(InspectionViewerEndToEndTest, TheOpenViewerShowsAnInspectionThePhonePushesWithItsPhotoAndDamage)
{
    QProcess& program = start_with_hook();
    pair_phone(program);
    if (HasFatalFailure()) {
        return;
    }

    // The viewer opens on an empty shop and finishes its first load before the phone sends anything.
    atomic_write(hook_dir() / "route", "13");
    ASSERT_TRUE(wait_for_hook(program,
        "viewer.txt",
        [](const QString& text) {
            return viewer_line(text, "repairs").isEmpty()
                && viewer_line(text, "figures") == QLatin1String("0 0 0 0 0%");
        }))
        << hook_file("viewer.txt").toStdString() << "\n"
        << log_text().toStdString();

    // The photo goes first, as the phone sends it: the inspection names it by its digest.
    const std::string photo = qor::testing::encode_image(qor::testing::solid(64, 48, QColor(200, 40, 40)), "PNG");
    ASSERT_FALSE(photo.empty());
    const std::filesystem::path photo_path = temp_path() / "front.png";
    atomic_write(photo_path, photo);
    const QString digest = run_phone({ QStringLiteral("upload"), QString::fromStdString(photo_path.string()) })
                               .trimmed()
                               .remove(QLatin1Char('"'));
    ASSERT_EQ(digest.toStdString(),
        QCryptographicHash::hash(QByteArray::fromStdString(photo), QCryptographicHash::Sha256).toHex().toStdString());

    const QString device = phone_device_id();
    ASSERT_FALSE(device.isEmpty());
    const std::string repair_id = uuid::uuid4();
    const std::string inspection_id = uuid::uuid4();
    json::Object repair;
    repair["marca"] = "Motorola";
    repair["modelo"] = "G54";
    repair["nombreCliente"] = "Lucía Pérez";
    repair["telefonoCliente"] = "8095550101";
    repair["falla"] = "Pantalla rota";
    repair["estado"] = "Recibido";
    repair["precio"] = 2500.0;
    json::Object capture;
    capture["id"] = uuid::uuid4();
    capture["angle"] = "FRONT";
    capture["width"] = 64;
    capture["height"] = 48;
    capture["capturedAt"] = "2026-03-05T14:05:00Z";
    capture["qualityScore"] = 0.9;
    capture["attachmentSha256"] = digest.toStdString();
    json::Object marker;
    marker["id"] = uuid::uuid4();
    marker["angle"] = "FRONT";
    marker["type"] = "CRACK";
    marker["severity"] = "HIGH";
    marker["x"] = 0.25;
    marker["y"] = 0.5;
    marker["note"] = "Esquina superior";
    marker["resolved"] = false;
    json::Object inspection;
    inspection["equipmentId"] = repair_id;
    inspection["type"] = "ENTRY";
    inspection["status"] = "COMPLETE";
    inspection["completedAt"] = "2026-03-05T14:06:00Z";
    inspection["score"] = 80;
    inspection["captures"] = json::Array { json::Value(std::move(capture)) };
    inspection["markers"] = json::Array { json::Value(std::move(marker)) };
    const json::Array operations { operation("repair", repair_id, device, std::move(repair), {}),
        operation("visualInspection",
            inspection_id,
            device,
            std::move(inspection),
            json::Array { json::Value(digest.toStdString()) }) };
    push_operations(operations);
    ASSERT_FALSE(HasFatalFailure());

    // The push reaches the open viewer on its own: it lists the repair, counts the inspection, its photo
    // and its damage, and shows the uploaded photo with the damage's dot on it and the damage's card.
    const QString expected_repairs = QString::fromStdString(repair_id);
    EXPECT_TRUE(wait_for_hook(program,
        "viewer.txt",
        [&](const QString& text) {
            return viewer_line(text, "repairs") == expected_repairs
                && viewer_line(text, "figures") == QLatin1String("1 1 1 1 80%")
                && viewer_line(text, "photos") == QLatin1String("1")
                && viewer_line(text, "markers") == QLatin1String("1")
                && viewer_line(text, "dots") == QLatin1String("1");
        }))
        << hook_file("viewer.txt").toStdString() << "\n"
        << log_text().toStdString();

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

} // namespace
