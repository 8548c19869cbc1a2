#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "core/support/uuid.hpp"
#include "e2e/program_fixture.hpp"

namespace {

using namespace qor;

using AssistantEndToEndTest = HookedProgramTest;

/// True when the conversation holds `expected` as consecutive lines.
bool shows(const QString& conversation, const QStringList& expected)
{
    const QStringList lines = conversation.split(QLatin1Char('\n'));
    for (qsizetype start = 0; start + expected.size() <= lines.size(); ++start) {
        if (lines.mid(start, expected.size()) == expected) {
            return true;
        }
    }
    return false;
}

TEST_F(AssistantEndToEndTest, TheOwnerAsksAboutTheWorkshopAfterThePhoneBringsInARepair)
{
    QProcess& program = start_with_hook();
    pair_phone(program);
    if (HasFatalFailure()) {
        return;
    }

    json::Object repair;
    repair["marca"] = "Samsung";
    repair["modelo"] = "A15";
    repair["nombreCliente"] = "Ana Gómez";
    repair["telefonoCliente"] = "8095550123";
    repair["falla"] = "No carga";
    repair["estado"] = "Recibido";
    repair["precio"] = 2500.0;
    repair["abono"] = 500.0;
    push_operations({ operation("repair", uuid::uuid4(), phone_device_id(), std::move(repair), {}) });
    ASSERT_FALSE(HasFatalFailure());

    // Asked the way the owner types it, answered from the shop's own database on this computer.
    atomic_write(hook_dir() / "ask", "¿Cómo va el taller?");
    EXPECT_TRUE(wait_for_hook(program,
        "assistant.txt",
        [](const QString& text) {
            return shows(text, { QStringLiteral("bubble_text=¿Cómo va el taller?") })
                && shows(text,
                    { QStringLiteral("card_title=Taller"),
                        QStringLiteral("metric_label=En proceso"),
                        QStringLiteral("metric_value=1"),
                        QStringLiteral("metric_label=Listos para entregar"),
                        QStringLiteral("metric_value=0"),
                        QStringLiteral("metric_label=Pendiente por cobrar"),
                        QStringLiteral("metric_value=$2,000.00 DOP") })
                && text.startsWith(QStringLiteral("status=LOCAL · PRIVADO"));
        }))
        << hook_file("assistant.txt").toStdString() << "\n"
        << log_text().toStdString();

    // A second question goes to the same conversation, below the first answer.
    atomic_write(hook_dir() / "ask", "ventas de hoy");
    EXPECT_TRUE(wait_for_hook(program, "assistant.txt", [](const QString& text) {
        return shows(text, { QStringLiteral("bubble_text=ventas de hoy") })
            && text.indexOf(QStringLiteral("card_title=Taller"))
            < text.indexOf(QStringLiteral("card_title=Resumen de "))
            && shows(text, { QStringLiteral("metric_label=Ventas"), QStringLiteral("metric_value=$0.00 DOP") });
    })) << hook_file("assistant.txt").toStdString();

    program.terminate();
    EXPECT_TRUE(program.waitForFinished(15000));
}

} // namespace
