#include "core/business/intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "big_shop.hpp"
#include "core/business/customers.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

using persistence::ClienteDB;
using persistence::EquipoDB;

/// Stamps as the database keeps them: local and UTC readings differ by the clock's offset.
std::string stored(const std::optional<DateTime>& value)
{
    return value ? format_stored(*value) : std::string("<none>");
}

class IntakeTest : public persistence::testing::DbTest
{
protected:
    IntakeTest()
    {
        auto s = session();
        auto user = qor::testing::present(s.get<persistence::User>(*db->get_or_create_local_user().id), "User");
        user_id = *user->id;
        user->store_name = "Rarorive Tech";
        user->store_address = "Calle 8";
        user->store_phone = "809-555-0000";
        s.commit();
    }

    IntakeForm form(const std::string& cliente, const std::string& telefono) const
    {
        IntakeForm typed;
        typed.cliente = cliente;
        typed.telefono = telefono;
        typed.marca = "Samsung";
        typed.falla = "No enciende";
        typed.user_id = user_id;
        return typed;
    }

    std::int64_t count(const std::string& table)
    {
        return std::get<std::int64_t>(raw("SELECT COUNT(*) FROM " + table));
    }

    // Four hours behind UTC, so that a local stamp can never pass for a UTC one.
    ManualClock clock { make_datetime(2025, 6, 10, 15, 30, 0, 250), std::chrono::minutes(-240) };
    std::int64_t user_id = 0;
};

TEST_F(IntakeTest, NewCustomerIsMadeExactlyAsTheDirectoryMakesOne)
{
    const IntakeReceipt receipt = receive_repair(db->SessionLocal, form(" Ana  Pérez ", "(809) 555-0101"), clock);
    EXPECT_TRUE(receipt.new_customer);
    EXPECT_EQ(save_customer(db->SessionLocal, { "", " Ana  Pérez ", "809.555.0102", "" }, clock), "Cliente agregado");

    persistence::Connection c(db->path());
    const auto rows = c.rows("SELECT nombre, normalizedName, direccion, nota, created_at, updated_at, deleted_at, "
                             "is_deleted, revision, originDeviceId, normalizedPhone, id FROM clientes ORDER BY "
                             "normalizedPhone");
    ASSERT_EQ(rows.size(), 2U);
    // Alike but for the change time, which only the intake takes from the shop's clock.
    auto without_change_time = [](const std::vector<persistence::Value>& row) {
        std::vector<persistence::Value> kept(row.begin(), row.end() - 2);
        kept.erase(kept.begin() + 5);
        return kept;
    };
    EXPECT_EQ(without_change_time(rows[0]), without_change_time(rows[1]));
    EXPECT_EQ(persistence::testing::text(rows[0][1]), "ana perez");
    EXPECT_EQ(persistence::testing::text(rows[0][4]), format_stored(clock.local_now()));
    EXPECT_EQ(persistence::testing::text(rows[0][5]), format_stored(clock.local_now()));
    EXPECT_NE(persistence::testing::text(rows[1][5]), format_stored(clock.local_now()));
    EXPECT_EQ(persistence::testing::text(rows[0][10]), "8095550101");
    EXPECT_EQ(persistence::testing::text(rows[1][10]), "8095550102");
    EXPECT_EQ(persistence::testing::text(rows[0][11]), receipt.repair.clientId.value_or(""));
}

TEST_F(IntakeTest, PhoneInAnyWrittenFormFindsTheLiveCustomerAndLeavesItAlone)
{
    // A deleted customer with the same number comes first in the table and must not be taken.
    (void)save_customer(db->SessionLocal, { "", "Borrado", "809-555-7777", "" }, clock);
    const std::string deleted = std::get<std::string>(raw("SELECT id FROM clientes"));
    delete_customer(db->SessionLocal, deleted);
    (void)save_customer(db->SessionLocal, { "", "Ana", "809-555-7777", "Calle 8" }, clock);
    const std::string ana = std::get<std::string>(raw("SELECT id FROM clientes WHERE id <> ?", { deleted }));

    for (const char* typed :
        { "809-555-7777", "(809) 555 7777", "8095557777", "809.555.7777", " 809 555 77 77 ", "Tel. 809/555-7777" }) {
        clock.advance(std::chrono::minutes(1));
        const IntakeReceipt receipt = receive_repair(db->SessionLocal, form("Otra persona", typed), clock);
        EXPECT_FALSE(receipt.new_customer) << typed;
        EXPECT_EQ(receipt.repair.clientId, ana) << typed;
        EXPECT_EQ(receipt.repair.nombreCliente, "Otra persona") << typed;
        EXPECT_EQ(receipt.repair.telefonoCliente, typed);
    }
    EXPECT_EQ(count("clientes"), 2);
    auto s = session();
    const auto kept = qor::testing::present(s.get<ClienteDB>(ana), "ClienteDB");
    EXPECT_EQ(kept->nombre, "Ana");
    EXPECT_EQ(kept->telefono, "809-555-7777");
    EXPECT_EQ(kept->revision, 1);

    // A phone without any digit matches nobody, not even another phone without digits.
    for (const char* typed : { "", "sin teléfono", "sin teléfono" }) {
        EXPECT_TRUE(receive_repair(db->SessionLocal, form("Sin número", typed), clock).new_customer) << typed;
    }
    EXPECT_EQ(count("clientes"), 5);
}

TEST_F(IntakeTest, RepairTakesTheFormItsDefaultsAndTheClocksTime)
{
    IntakeForm typed = form("María", "");
    typed.modelo = "A10";
    typed.serial = "IMEI-1";
    typed.condicion = "Rayado";
    typed.notas = "Con cargador";
    typed.lock_text = "Patrón: 1-5-9";
    const IntakeReceipt blank = receive_repair(db->SessionLocal, typed, clock);

    const EquipoDB& repair = blank.repair;
    EXPECT_EQ(repair.estado, "Recibido");
    EXPECT_EQ(repair.precio, 0.0);
    EXPECT_EQ(repair.abono, 0.0);
    EXPECT_EQ(repair.diasGarantia, 30);
    EXPECT_EQ(stored(repair.recibimiento), format_stored(clock.local_now()));
    EXPECT_EQ(stored(repair.createdAt), format_stored(clock.utc_now()));
    EXPECT_EQ(stored(repair.updatedAt), format_stored(clock.utc_now()));
    EXPECT_EQ(repair.user_id, user_id);
    EXPECT_EQ(repair.password, "Patrón: 1-5-9");
    EXPECT_EQ(repair.isDeleted, false);
    EXPECT_EQ(repair.revision, 1);
    EXPECT_EQ(blank.store_info,
        (json::Object { { "name", json::Value("Rarorive Tech") },
            { "address", json::Value("Calle 8") },
            { "phone", json::Value("809-555-0000") },
            { "terms", json::Value("Garantia limitada. No cubrimos humedad.") } }));

    // What the receipt holds is what a later reader finds.
    auto s = session();
    const auto read = qor::testing::present(s.get<EquipoDB>(repair.id), "EquipoDB");
    for (const auto& [name, mine, theirs] : std::vector<std::tuple<const char*, std::string, std::string>> {
             { "modelo", repair.modelo.value_or(""), read->modelo.value_or("") },
             { "serial", repair.serial.value_or(""), read->serial.value_or("") },
             { "condicion", repair.condicion.value_or(""), read->condicion.value_or("") },
             { "notasTecnicas", repair.notasTecnicas.value_or(""), read->notasTecnicas.value_or("") },
             { "password", repair.password.value_or(""), read->password.value_or("") },
             { "recibimiento", stored(repair.recibimiento), stored(read->recibimiento) },
             { "createdAt", stored(repair.createdAt), stored(read->createdAt) },
             { "clientId", repair.clientId.value_or(""), read->clientId.value_or("") } }) {
        EXPECT_EQ(mine, theirs) << name;
    }

    // Typed numbers are kept as converted: blanks around them, zero and below zero included.
    typed.precio = " 150.5 ";
    typed.abono = "-2";
    typed.garantia = " 0 ";
    const EquipoDB numbers = receive_repair(db->SessionLocal, typed, clock).repair;
    EXPECT_EQ(numbers.precio, 150.5);
    EXPECT_EQ(numbers.abono, -2.0);
    EXPECT_EQ(numbers.diasGarantia, 0);
}

TEST_F(IntakeTest, AnyFailureStoresNothing)
{
    struct Case
    {
        const char* name;
        std::string IntakeForm::*field;
        const char* text;
        std::string_view message;
    };
    for (const Case& c : { Case { "NotANumber", &IntakeForm::precio, "nan", MSG_INTAKE_BUDGET_INVALID },
             Case { "BeyondDouble", &IntakeForm::precio, "1e999", MSG_INTAKE_BUDGET_INVALID },
             Case { "ThousandsComma", &IntakeForm::precio, "1,500", MSG_INTAKE_BUDGET_INVALID },
             Case { "TooLarge", &IntakeForm::precio, "2e15", MSG_INTAKE_BUDGET_INVALID },
             Case { "Infinity", &IntakeForm::abono, "inf", MSG_INTAKE_DEPOSIT_INVALID },
             Case { "CurrencySymbol", &IntakeForm::abono, "$5", MSG_INTAKE_DEPOSIT_INVALID },
             Case { "FractionOfADay", &IntakeForm::garantia, "1.5", MSG_INTAKE_WARRANTY_INVALID },
             Case { "Blank", &IntakeForm::garantia, " ", MSG_INTAKE_WARRANTY_INVALID } }) {
        IntakeForm typed = form("Nuevo", "809-555-0199");
        typed.*c.field = c.text;
        try {
            (void)receive_repair(db->SessionLocal, typed, clock);
            ADD_FAILURE() << c.name << " was stored";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }

    // The repair's row refused after the new customer's was written: the customer goes with it.
    IntakeForm orphan = form("Nuevo", "809-555-0199");
    orphan.user_id = user_id + 1000;
    EXPECT_THROW((void)receive_repair(db->SessionLocal, orphan, clock), IntegrityError);

    EXPECT_EQ(count("clientes"), 0);
    EXPECT_EQ(count("equipos"), 0);
}

TEST(IntakeAtShopSize, PhoneFindsItsOwnerAmongTwentyThousandCustomers)
{
    qor::testing::TempDir dir;
    big_shop::ShopOptions generated;
    generated.size = big_shop::ShopSize { .customers = 20'000,
        .products = 0,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 0,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    generated.last_day = "2025-01-01";
    generated.protector = std::make_shared<platform::MemorySecretProtector>();
    const auto facts = big_shop::generate_shop(dir.path() / "shop", generated);
    persistence::Database database(facts.database.string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream out;
    database.init_db(out);
    const std::int64_t user_id = *database.get_or_create_local_user().id;
    ManualClock clock { make_datetime(2025, 1, 2, 10) };
    persistence::Connection c(database.path());
    const auto customers = [&c] { return std::get<std::int64_t>(c.rows("SELECT COUNT(*) FROM clientes")[0][0]); };

    const auto intake = [&](const std::string& telefono) {
        IntakeForm typed;
        typed.cliente = "Cliente de mostrador";
        typed.telefono = telefono;
        typed.marca = "Motorola";
        typed.falla = "Pantalla";
        typed.user_id = user_id;
        return receive_repair(database.SessionLocal, typed, clock);
    };
    // The digits grouped by three behind a word: a form no generated phone has.
    const auto rewritten = [](const std::string& digits) {
        std::string text = "Tel.";
        for (std::size_t i = 0; i < digits.size(); i += 3) {
            text += " " + digits.substr(i, 3);
        }
        return text;
    };

    for (const int index : { 0, 9'999, 19'999 }) {
        const std::string id = big_shop::customer_id(index);
        const std::string digits =
            std::get<std::string>(c.rows("SELECT normalizedPhone FROM clientes WHERE id = ?", { id })[0][0]);
        ASSERT_EQ(
            std::get<std::int64_t>(c.rows("SELECT COUNT(*) FROM clientes WHERE normalizedPhone = ?", { digits })[0][0]),
            1)
            << digits;
        const IntakeReceipt receipt = intake(rewritten(digits));
        EXPECT_EQ(receipt.repair.clientId, id) << index;
        EXPECT_FALSE(receipt.new_customer) << index;
    }
    EXPECT_EQ(customers(), 20'000);

    // A number nobody has makes one customer, found again by the next intake in another form.
    const IntakeReceipt first = intake("+1 (555) 010-9999");
    EXPECT_TRUE(first.new_customer);
    EXPECT_EQ(intake(rewritten("15550109999")).repair.clientId, first.repair.clientId);
    EXPECT_EQ(customers(), 20'001);
}

} // namespace
} // namespace qor::business
