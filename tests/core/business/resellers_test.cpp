#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/business/resellers.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"

namespace qor::business {
namespace {

using persistence::RevendedorDB;

// ---------------------------------------------------------------------------------------------------
// Status rule

struct StatusCase
{
    const char* name;
    json::Value balance;
    json::Value cutoff;
    int day;
    ResellerStatusKey key;
};

class ResellerStatusRule : public ::testing::TestWithParam<StatusCase>
{
};

TEST_P(ResellerStatusRule, DerivesFromBalanceCutoffAndDay)
{
    const auto& c = GetParam();
    EXPECT_EQ(reseller_status(c.balance, c.cutoff, c.day).key, c.key);
}

using K = ResellerStatusKey;
INSTANTIATE_TEST_SUITE_P(Cases,
    ResellerStatusRule,
    ::testing::Values(StatusCase { "ZeroOwesNothing", 0.0, 15, 28, K::Current },
        StatusCase { "CreditOwesNothing", -50.0, 1, 31, K::Current },
        StatusCase { "NullBalanceIsZero", nullptr, 15, 31, K::Current },
        StatusCase { "UnreadableBalanceIsZero", "mucho", 15, 31, K::Current },
        StatusCase { "NanBalanceIsZero", std::numeric_limits<double>::quiet_NaN(), 15, 31, K::Current },
        StatusCase { "TextBalanceIsRead", " 12.5 ", 15, 16, K::Late },
        StatusCase { "OnCutoffPending", 100.0, 15, 15, K::Pending },
        StatusCase { "DayAfterLate", 100.0, 15, 16, K::Late },
        StatusCase { "LastGraceDayLate", 100.0, 15, 20, K::Late },
        StatusCase { "AfterGraceBlocked", 100.0, 15, 21, K::Blocked },
        StatusCase { "FirstOfMonthPending", 100.0, 1, 1, K::Pending },
        StatusCase { "NullCutoffIs15", 100.0, nullptr, 16, K::Late },
        StatusCase { "ZeroCutoffIs15NotOne", 100.0, 0, 15, K::Pending },
        StatusCase { "CutoffAboveMonthClampedTo31", 100.0, 40, 31, K::Pending },
        StatusCase { "NegativeCutoffIsOne", 100.0, -2, 1, K::Pending },
        StatusCase { "NegativeCutoffLateOnSecond", 100.0, -2, 2, K::Late },
        StatusCase { "NegativeCutoffLateOnSixth", 100.0, -2, 6, K::Late },
        StatusCase { "NegativeCutoffBlockedOnSeventh", 100.0, -2, 7, K::Blocked },
        StatusCase { "FractionalCutoffTruncated", 100.0, 15.9, 16, K::Late },
        StatusCase { "TextCutoffRead", 100.0, "15", 16, K::Late },
        StatusCase { "FractionalTextCutoffFallsBackTo15", 100.0, "7.5", 15, K::Pending },
        StatusCase { "Cutoff31In30DayMonthNeverPassed", 100.0, 31, 30, K::Pending },
        StatusCase { "Cutoff26NeverBlocked", 100.0, 26, 31, K::Late },
        StatusCase { "Cutoff25BlockedOnlyOn31", 100.0, 25, 31, K::Blocked },
        StatusCase { "Cutoff25LateOn30", 100.0, 25, 30, K::Late }),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ResellerStatusLabels, EachKeyHasItsText)
{
    EXPECT_EQ(reseller_status(0.0, 15, 1).label, "Al día");
    EXPECT_EQ(reseller_status(1.0, 15, 1).label, "Pendiente");
    EXPECT_EQ(reseller_status(1.0, 15, 16).label, "Atrasado");
    EXPECT_EQ(reseller_status(1.0, 15, 21).label, "BLOQUEADO");
    RevendedorDB record;
    record.saldo_actual = 10.0; // dia_corte empty: 15
    EXPECT_EQ(reseller_status(record, 21).key, K::Blocked);
}

TEST(ResellerBalance, ReadsTolerantly)
{
    EXPECT_EQ(reseller_balance(json::Value()), 0.0);
    EXPECT_EQ(reseller_balance(json::Value("12.5")), 12.5);
    EXPECT_EQ(reseller_balance(json::Value("1.200,50")), 0.0);
    EXPECT_EQ(reseller_balance(json::Value(-30)), -30.0);
    EXPECT_EQ(reseller_balance(json::Value("inf")), 0.0);
    EXPECT_EQ(reseller_balance(std::optional<double>()), 0.0);
}

// ---------------------------------------------------------------------------------------------------
// Figures, search and money texts

RevendedorDB reseller(std::string nombre, std::optional<double> saldo, bool vip = false)
{
    RevendedorDB r;
    r.id = uuid::uuid4();
    r.nombre = std::move(nombre);
    r.saldo_actual = saldo;
    r.es_vip = vip;
    return r;
}

TEST(ResellerList, FiguresSumBalancesCountingCredits)
{
    const std::vector<RevendedorDB> list {
        reseller("A", 1500.0, true), reseller("B", 250.75), reseller("C", -100.0, true), reseller("D", std::nullopt)
    };
    const auto figures = reseller_figures(list);
    EXPECT_EQ(figures, (ResellerFigures { 1650.75, 2, 4 }));
    EXPECT_EQ(reseller_money_whole(figures.receivable, "$"), "$1,651");
    EXPECT_EQ(reseller_money_whole(0.0, "RD$"), "RD$0");
    EXPECT_EQ(reseller_money_whole(2.5, "$"), "$2");
    EXPECT_EQ(reseller_money(1234.5, "$"), "$1,234.50");
    EXPECT_EQ(reseller_money(-50.0, "$"), "$-50.00");
    EXPECT_EQ(reseller_figures({}), ResellerFigures {});
}

TEST(ResellerList, SearchMatchesNameOnlyLowerCasedWithoutFolding)
{
    std::vector<RevendedorDB> list { reseller("Mariana", 0.0),
        reseller("Ana", 0.0),
        reseller("José", 0.0),
        reseller("Luis Gómez", 0.0),
        reseller("", 0.0) };
    list[2].telefono = "8095550000";
    using V = std::vector<std::size_t>;
    EXPECT_EQ(filter_resellers(list, "ANA"), (V { 0, 1 }));
    EXPECT_EQ(filter_resellers(list, "jose"), V {});
    EXPECT_EQ(filter_resellers(list, "josé"), V { 2 });
    EXPECT_EQ(filter_resellers(list, " "), V { 3 });
    EXPECT_EQ(filter_resellers(list, "809"), V {});
    EXPECT_EQ(filter_resellers(list, "sin nombre"), V {});
    EXPECT_EQ(filter_resellers(list, ""), (V { 0, 1, 2, 3, 4 }));
}

TEST(ResellerNumbers, TypedTextsAreStrict)
{
    EXPECT_EQ(parse_reseller_amount("", "Monto"), 0.0);
    EXPECT_EQ(parse_reseller_amount(" 150.5 ", "Monto"), 150.5);
    EXPECT_EQ(parse_reseller_amount("1e3", "Monto"), 1000.0);
    for (const char* bad : { "150,50", "1,500", "   ", "nan", "inf", "-Infinity", "abc" }) {
        EXPECT_THROW((void)parse_reseller_amount(bad, "Monto"), ValueError) << bad;
    }
    EXPECT_EQ(parse_cutoff_day(""), 15);
    EXPECT_EQ(parse_cutoff_day(" 45 "), 45);
    EXPECT_EQ(parse_cutoff_day("-3"), -3);
    EXPECT_THROW((void)parse_cutoff_day("20.5"), ValueError);
}

// ---------------------------------------------------------------------------------------------------
// Reminders

TEST(ResellerReminder, ThreeTonesWithEncodedLinks)
{
    struct Case
    {
        ReminderTone tone;
        double balance;
        const char* message;
    };
    const Case cases[] {
        { ReminderTone::Friendly,
            1234.5,
            "Hola Ana 👋, paso a recordarte tu pago pendiente de $1,234.50. ¡Gracias por tu apoyo!" },
        { ReminderTone::Serious,
            0.0,
            "Hola Ana. Tu fecha de corte ya pasó. Tienes un saldo vencido de $0.00. Por favor regulariza tu pago." },
        { ReminderTone::Last,
            -50.0,
            "URGENTE Ana: Tienes un atraso crítico de $-50.00. Si no recibimos el pago hoy, el sistema bloqueará tu "
            "cuenta automáticamente." },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reminder_message(c.tone, "Ana", c.balance, "$"), c.message);
    }
    const std::string link = chat_link::build_chat_link(
        reminder_phone("+1 809-555 0101"), reminder_message(ReminderTone::Friendly, "A/B", 1234.5, "$"));
    EXPECT_EQ(link.rfind("https://wa.me/18095550101?text=Hola%20A/B%20%F0%9F%91%8B%2C%20paso", 0), 0U) << link;
    EXPECT_NE(link.find("%C2%A1Gracias%20por%20tu%20apoyo%21"), std::string::npos) << link;
    EXPECT_EQ(link.find('+'), std::string::npos);
}

TEST(ResellerReminder, PhoneLosesOnlyBlanksHyphensAndPlus)
{
    EXPECT_EQ(reminder_phone("+1 (809) 555-0101"), "1(809)5550101");
    EXPECT_EQ(reminder_phone(" - + -"), "");
    EXPECT_EQ(reminder_phone("809.555.ext"), "809.555.ext");
}

// ---------------------------------------------------------------------------------------------------
// Payments and saves on a real file

class ResellerStore : public persistence::testing::DbTest
{
protected:
    std::string add(std::optional<double> saldo, bool deleted = false)
    {
        RevendedorDB r = reseller("Ana", saldo);
        r.isDeleted = deleted;
        const std::string id = r.id;
        auto s = session();
        s.add(std::move(r));
        s.commit();
        return id;
    }
    RevendedorDB stored(const std::string& id)
    {
        auto s = session();
        return *s.get<RevendedorDB>(id);
    }

    ManualClock clock { DateTime(std::chrono::seconds(1'700'000'000)), std::chrono::minutes(-240) };
};

TEST_F(ResellerStore, PaymentLowersStoredBalanceAndStampsLocalTime)
{
    const std::string id = add(500.0);
    {
        // A sync changed the balance after the list was read: the payment comes off the stored value.
        auto s = session();
        qor::testing::present(s.get<RevendedorDB>(id), "RevendedorDB")->saldo_actual = 800.0;
        s.commit();
    }
    EXPECT_EQ(book_reseller_payment(db->SessionLocal, id, "700", clock), 700.0);
    const auto after = stored(id);
    EXPECT_EQ(after.saldo_actual, 100.0);
    EXPECT_EQ(after.fecha_ultimo_pago, clock.local_now());
    EXPECT_EQ(book_reseller_payment(db->SessionLocal, id, "0.1", clock), 0.1);
    EXPECT_EQ(book_reseller_payment(db->SessionLocal, id, "0.2", clock), 0.2);
    EXPECT_EQ(stored(id).saldo_actual, 99.7); // kept to the cent, no binary drift
    EXPECT_EQ(book_reseller_payment(db->SessionLocal, id, "200", clock), 200.0);
    EXPECT_EQ(stored(id).saldo_actual, -100.3);
    EXPECT_EQ(reseller_status(stored(id), 28).key, K::Current);
}

TEST_F(ResellerStore, PaymentNullBalanceCountsAsZero)
{
    const std::string id = add(std::nullopt);
    (void)book_reseller_payment(db->SessionLocal, id, "25", clock);
    EXPECT_EQ(stored(id).saldo_actual, -25.0);
}

TEST_F(ResellerStore, PaymentRefusalsWriteNothing)
{
    const std::string id = add(500.0);
    const std::string deleted = add(300.0, true);
    for (const char* nothing : { "", "0", "-5" }) {
        EXPECT_EQ(book_reseller_payment(db->SessionLocal, id, nothing, clock), std::nullopt) << nothing;
    }
    for (const char* bad : { "150,50", "nan", "inf", "  " }) {
        EXPECT_THROW((void)book_reseller_payment(db->SessionLocal, id, bad, clock), ValueError) << bad;
    }
    for (const std::string& gone : { deleted, std::string("no-such-id") }) {
        try {
            (void)book_reseller_payment(db->SessionLocal, gone, "10", clock);
            ADD_FAILURE() << "payment booked on " << gone;
        } catch (const LookupError& e) {
            EXPECT_EQ(std::string(e.what()), MSG_RESELLER_UNAVAILABLE);
        }
    }
    EXPECT_EQ(stored(id).saldo_actual, 500.0);
    EXPECT_EQ(stored(id).fecha_ultimo_pago, std::nullopt);
    EXPECT_EQ(stored(deleted).saldo_actual, 300.0);
}

constexpr int CHILD_PAYMENTS = 150;

// One process's payments of 0.25 each, every one its own session.
int pay_in_child(const std::string& path, const std::string& id)
{
    try {
        persistence::Database db(path, std::make_shared<platform::MemorySecretProtector>());
        for (int i = 0; i < CHILD_PAYMENTS; ++i) {
            (void)book_reseller_payment(db.SessionLocal, id, "0.25");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "payer failed: %s\n", e.what());
        return 1;
    }
}

TEST(ResellerPayments, TwoProcessesPayingOneAccountLoseNothing)
{
    qor::testing::TempDir dir;
    const std::string path = (dir.path() / "qor_local.db").string();
    const RevendedorDB r = reseller("Ana", 1000.0);
    {
        persistence::Database db(path, std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db.init_db(out);
        auto s = db.SessionLocal();
        s.add(r);
        s.commit();
    }
    // No connection is open here while the children run: SQLite's locks are per process.
    std::vector<pid_t> payers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(pay_in_child(path, r.id));
        }
        payers.push_back(pid);
    }
    for (const pid_t pid : payers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    persistence::Database db(path, std::make_shared<platform::MemorySecretProtector>());
    auto s = db.SessionLocal();
    const auto after = qor::testing::present(s.get<RevendedorDB>(r.id), "RevendedorDB");
    EXPECT_EQ(after->saldo_actual, 1000.0 - 2 * CHILD_PAYMENTS * 0.25);
    EXPECT_EQ(after->revision, 1 + 2 * CHILD_PAYMENTS);
}

TEST_F(ResellerStore, AddStoresTypedValuesAndDefaults)
{
    ASSERT_TRUE(save_reseller(db->SessionLocal, { "   ", "809-555", "15", "5000", "0", false }, "", clock));
    ASSERT_TRUE(save_reseller(db->SessionLocal, { "Luis", "", "", "", "", true }, "", clock));
    ASSERT_TRUE(save_reseller(db->SessionLocal, { "Neg", "", "45", "-10", "-20", false }, "", clock));
    const auto rows = load_resellers(db->SessionLocal);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].nombre, "   ");
    EXPECT_EQ(rows[0].dia_corte, 15);
    EXPECT_EQ(rows[0].limite_credito, 5000.0);
    EXPECT_EQ(rows[0].saldo_actual, 0.0);
    EXPECT_EQ(rows[0].es_vip, false);
    EXPECT_EQ(rows[0].estado, "Al día");
    EXPECT_EQ(rows[0].revision, 1);
    EXPECT_EQ(rows[0].createdAt, clock.local_now());
    EXPECT_EQ(rows[1].dia_corte, 15);
    EXPECT_EQ(rows[1].limite_credito, 0.0);
    EXPECT_EQ(rows[1].saldo_actual, 0.0);
    EXPECT_EQ(rows[1].es_vip, true);
    EXPECT_EQ(rows[2].dia_corte, 45);
    EXPECT_EQ(rows[2].limite_credito, -10.0);
    EXPECT_EQ(rows[2].saldo_actual, -20.0);
}

TEST_F(ResellerStore, SaveRefusalsStoreNothing)
{
    EXPECT_FALSE(save_reseller(db->SessionLocal, { "", "1", "15", "0", "0", false }, "", clock));
    EXPECT_THROW(save_reseller(db->SessionLocal, { "A", "", "20.5", "0", "0", false }, "", clock), ValueError);
    EXPECT_THROW(save_reseller(db->SessionLocal, { "A", "", "15", "nan", "0", false }, "", clock), ValueError);
    EXPECT_THROW(save_reseller(db->SessionLocal, { "A", "", "15", "0", "inf", false }, "", clock), ValueError);
    EXPECT_THROW(save_reseller(db->SessionLocal, { "A", "", "15", "0", "0", false }, "no-such-id", clock), LookupError);
    auto s = session();
    EXPECT_TRUE(load_resellers(s).empty());
}

TEST_F(ResellerStore, EditNeverTouchesBalanceAndDeleteHides)
{
    const std::string id = add(500.0);
    ASSERT_TRUE(save_reseller(db->SessionLocal, { "Ana María", "809", "0", "5000.0", "999", true }, id, clock));
    auto edited = stored(id);
    EXPECT_EQ(edited.nombre, "Ana María");
    EXPECT_EQ(edited.dia_corte, 0);
    EXPECT_EQ(edited.es_vip, true);
    EXPECT_EQ(edited.saldo_actual, 500.0);
    EXPECT_EQ(edited.revision, 2);

    soft_delete_reseller(db->SessionLocal, id);
    soft_delete_reseller(db->SessionLocal, "no-such-id");
    const auto deleted = stored(id);
    EXPECT_EQ(deleted.isDeleted, true);
    EXPECT_TRUE(deleted.deletedAt.has_value());
    EXPECT_EQ(deleted.revision, 3);
    auto s = session();
    EXPECT_TRUE(load_resellers(s).empty());
    EXPECT_THROW(save_reseller(db->SessionLocal, { "X", "", "15", "0", "0", false }, id, clock), LookupError);
}

} // namespace
} // namespace qor::business
