/*
 * Checks the rules that decide whether a linked phone has access, and the small shared objects
 * used around pairing and revocation. Access is evaluated over scripted registries, whose rows and
 * load failures each case sets, so no storage is involved. A separate table sorts exceptions into
 * permanent link errors and others. The last tests cover PairingConfirmation, which settles once
 * even when threads race, and RevocationSignal, whose listeners can leave at any time, even after
 * the signal is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/local_link/access.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/support/errors.hpp"

namespace {

using qor::local_link::CompanionAccess;
using qor::local_link::evaluate_companion_access;
using qor::local_link::is_permanent_link_error;
using qor::local_link::LinkedDeviceSummary;
using qor::local_link::PairingConfirmation;

/// The registry operations these tests do not reach.
class ListingRegistry : public qor::local_link::LinkedDeviceRegistry
{
public:
    [[nodiscard]] std::string get_or_create_windows_device_id() override
    {
        return "5b0c2a3e-8f41-4d3a-9a57-1c2d3e4f5a6b";
    }
    [[nodiscard]] qor::local_link::StoredLink save_link(
        const qor::local_link::LinkHello&, const std::string&, const qor::Bytes&) override
    {
        // Throwing makes an unexpected save fail the test loudly, where a default link would let
        // it pass unnoticed.
        throw qor::RuntimeError("not used here");
    }
    void mark_seen(const std::string&) override
    {
    }
    void revoke(const std::string&) override
    {
    }
    [[nodiscard]] qor::local_link::Unsubscribe subscribe_revocations(qor::local_link::RevocationListener) override
    {
        // Returns a callable that does nothing. An empty std::function would throw if a caller
        // invoked it to unsubscribe.
        return [] {};
    }
};

/// A registry whose rows load or fail as each test says.
class ScriptedRegistry final : public ListingRegistry
{
public:
    std::vector<LinkedDeviceSummary> rows;
    // Maps a device id to an action run when its link is loaded. The action normally throws; an id
    // without an entry loads a default link.
    std::map<std::string, std::function<void()>> failures;

    [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return rows;
    }
    [[nodiscard]] qor::local_link::StoredLink get_active_link(const std::string& id) const override
    {
        if (auto failure = failures.find(id); failure != failures.end()) {
            failure->second();
        }
        return {};
    }
};

// A row counts as active while revoked_at is unset, so the flag sets that date and leaves it out
// otherwise.
LinkedDeviceSummary row(std::string id, std::string name, bool revoked)
{
    LinkedDeviceSummary summary;
    summary.mobile_device_id = std::move(id);
    summary.device_name = std::move(name);
    summary.platform = "android";
    summary.linked_at = qor::make_datetime(2026, 1, 1);
    if (revoked) {
        summary.revoked_at = qor::make_datetime(2026, 2, 1);
    }
    return summary;
}

// The ids in broken refer to mobile_device_id in rows; their links throw when loaded.
struct AccessCase
{
    const char* name;
    std::vector<LinkedDeviceSummary> rows;
    std::vector<std::string> broken;
    CompanionAccess expected;
};

class CompanionAccessEvaluation : public ::testing::TestWithParam<AccessCase>
{
};

// A link that fails to load must not end the search: the evaluation goes on to the next row in
// list order. The reason is compared as well, because it tells a user without a phone from one
// whose links are damaged.
TEST_P(CompanionAccessEvaluation, PicksTheFirstUnrevokedLinkThatLoads)
{
    ScriptedRegistry registry;
    registry.rows = GetParam().rows;
    for (const std::string& id : GetParam().broken) {
        registry.failures[id] = [] { throw qor::FileNotFoundError("secreto ausente"); };
    }
    const CompanionAccess access = evaluate_companion_access(registry);
    EXPECT_EQ(access.authorized, GetParam().expected.authorized);
    EXPECT_EQ(access.reason, GetParam().expected.reason);
    EXPECT_EQ(access.device_name, GetParam().expected.device_name);
}

// In NewerBrokenOlderLoads the first row throws, so the second authorizes and its name "Viejo" is
// reported. No rows, or revoked rows alone, give "not_linked"; active rows that all fail give
// "invalid_link". Neither refusal carries a device name.
INSTANTIATE_TEST_SUITE_P(Registries,
    CompanionAccessEvaluation,
    ::testing::Values(AccessCase { "NoPhone", {}, {}, { false, "not_linked", std::nullopt } },
        AccessCase { "OnlyRevoked", { row("a", "Viejo", true) }, {}, { false, "not_linked", std::nullopt } },
        AccessCase { "NewerBrokenOlderLoads",
            { row("new", "Nuevo", false), row("old", "Viejo", false) },
            { "new" },
            { true, "authorized", "Viejo" } },
        AccessCase { "RevokedRowIsNotTried",
            { row("gone", "Revocado", true), row("ok", "Activo", false) },
            { "gone" },
            { true, "authorized", "Activo" } },
        AccessCase { "EveryLinkBroken",
            { row("a", "A", false), row("b", "B", false) },
            { "a", "b" },
            { false, "invalid_link", std::nullopt } }),
    [](const ::testing::TestParamInfo<AccessCase>& row) { return std::string(row.param.name); });

// A failure to list the devices says nothing about any link, so it has to reach the caller and not
// be reported as "not_linked". This plain test can share the suite name because the parameterized
// one runs under the "Registries/" prefix.
TEST(CompanionAccessEvaluation, RegistryFailurePropagates)
{
    class FailingRegistry final : public ListingRegistry
    {
    public:
        [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const override
        {
            throw qor::DatabaseError("database is locked");
        }
        [[nodiscard]] qor::local_link::StoredLink get_active_link(const std::string&) const override
        {
            return {};
        }
    };
    FailingRegistry registry;
    EXPECT_THROW((void)evaluate_companion_access(registry), qor::DatabaseError);
}

// An exception_ptr lets one table hold exceptions of unrelated types without throwing them while
// the table is built.
struct ErrorCase
{
    const char* name;
    std::exception_ptr error;
    bool permanent;
};

class PermanentLinkError : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(PermanentLinkError, ClassifiesByKind)
{
    EXPECT_EQ(is_permanent_link_error(GetParam().error), GetParam().permanent);
}

// Permanent means the link itself is gone or damaged: not found, a bad secret or its missing file.
// Failures that may pass, such as a locked or failing database or a denied permission, must not be
// classed with them. KeyError follows LookupError, and a null pointer gives false, so it has to be
// tested before any rethrow, which is undefined for null.
INSTANTIATE_TEST_SUITE_P(Kinds,
    PermanentLinkError,
    ::testing::Values(
        ErrorCase { "NotLinked", std::make_exception_ptr(qor::LookupError("El dispositivo no está vinculado")), true },
        ErrorCase { "KeyErrorIsALookup", std::make_exception_ptr(qor::KeyError("k")), true },
        ErrorCase { "DamagedSecret", std::make_exception_ptr(qor::ValueError("Secreto de vínculo dañado")), true },
        ErrorCase { "MissingSecretFile", std::make_exception_ptr(qor::FileNotFoundError("sin archivo", 2)), true },
        ErrorCase { "OtherOsFailure", std::make_exception_ptr(qor::PermissionError("sin permiso", 13)), false },
        ErrorCase { "SecretProtection",
            std::make_exception_ptr(qor::RuntimeError("Windows no pudo abrir el vínculo: OSError: x")),
            false },
        ErrorCase { "Database", std::make_exception_ptr(qor::DatabaseError("disk I/O error")), false },
        ErrorCase { "ForeignException", std::make_exception_ptr(std::runtime_error("x")), false },
        ErrorCase { "NoError", std::exception_ptr(), false }),
    [](const ::testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

// The returned bool tells a caller whether its own call settled the matter. Code that acts on an
// answer should look at it, because a late answer returns false and changes nothing.
TEST(PairingConfirmation, FirstSettlementWinsAndEveryListenerHearsItOnce)
{
    struct Step
    {
        const char* name;
        // std::function fixes the argument type, so the generic lambdas below all receive a
        // PairingConfirmation reference.
        std::function<bool(PairingConfirmation&)> first;
        std::function<bool(PairingConfirmation&)> second;
        PairingConfirmation::State expected;
    };
    const std::vector<Step> steps {
        { "YesThenNo",
            [](auto& c) { return c.answer(true); },
            [](auto& c) { return c.answer(false); },
            PairingConfirmation::State::Accepted },
        { "NoThenYes",
            [](auto& c) { return c.answer(false); },
            [](auto& c) { return c.answer(true); },
            PairingConfirmation::State::Refused },
        { "CancelThenYes",
            [](auto& c) { return c.cancel(); },
            [](auto& c) { return c.answer(true); },
            PairingConfirmation::State::Cancelled },
        { "YesThenCancel",
            [](auto& c) { return c.answer(true); },
            [](auto& c) { return c.cancel(); },
            PairingConfirmation::State::Accepted },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        PairingConfirmation confirmation("012345");
        std::vector<PairingConfirmation::State> heard;
        // Registered before anything settles, so it also proves that the losing second call sends
        // no further notice: the list must hold exactly one state.
        confirmation.on_settled([&heard](PairingConfirmation::State state) { heard.push_back(state); });
        EXPECT_TRUE(step.first(confirmation));
        EXPECT_FALSE(step.second(confirmation));
        EXPECT_EQ(confirmation.state(), step.expected);
        EXPECT_EQ(heard, std::vector<PairingConfirmation::State> { step.expected });
        // A listener that arrives late hears the settled state at once.
        std::vector<PairingConfirmation::State> late;
        confirmation.on_settled([&late](PairingConfirmation::State state) { late.push_back(state); });
        EXPECT_EQ(late, std::vector<PairingConfirmation::State> { step.expected });
    }
}

// Eight threads try to settle one confirmation. Indexes 0, 3 and 6 cancel, 2 and 4 accept, and 1,
// 5 and 7 refuse. Any of them may win, so the final state is not checked, just that there was one
// winner and one notice.
TEST(PairingConfirmation, RacingAnswersSettleExactlyOnce)
{
    PairingConfirmation confirmation("000042");
    // Atomic because the worker threads update both counters, the second one from inside the
    // listener.
    std::atomic<int> settled { 0 };
    std::atomic<int> heard { 0 };
    confirmation.on_settled([&heard](PairingConfirmation::State) { heard.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        // The index is captured by value, since the loop changes it while earlier threads may
        // still be reading it.
        threads.emplace_back([&confirmation, &settled, index] {
            const bool won = index % 3 == 0 ? confirmation.cancel() : confirmation.answer(index % 2 == 0);
            if (won) {
                settled.fetch_add(1);
            }
        });
    }
    // Joining comes before the checks so that the counts are final; destroying a thread that is
    // still joinable would also end the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(settled.load(), 1);
    EXPECT_EQ(heard.load(), 1);
    // The code is text, so its leading zeros survive; a number would turn it into 42.
    EXPECT_EQ(confirmation.code(), "000042");
}

// Listeners are called in the order they subscribed. "x" reaches both, "y" reaches b alone after a
// has left, and "z" reaches nobody.
TEST(RevocationSignal, ListenersHearUntilTheyUnsubscribe)
{
    qor::local_link::RevocationSignal signal;
    std::vector<std::string> heard;
    const auto stop_a = signal.subscribe([&heard](const std::string& id) { heard.push_back("a:" + id); });
    const auto stop_b = signal.subscribe([&heard](const std::string& id) { heard.push_back("b:" + id); });
    signal.emit("x");
    stop_a();
    stop_a(); // a second call is harmless
    signal.emit("y");
    stop_b();
    signal.emit("z");
    EXPECT_EQ(heard, (std::vector<std::string> { "a:x", "b:x", "b:y" }));
}

TEST(RevocationSignal, FailingListenerDoesNotSilenceTheOthersAndUnsubscribeOutlivesTheSignal)
{
    // Declared outside the block so that both outlive the signal: the listener writes to heard,
    // and late_stop is called after the signal is destroyed.
    std::vector<std::string> heard;
    qor::local_link::Unsubscribe late_stop;
    {
        qor::local_link::RevocationSignal signal;
        // Subscribed first on purpose: its exception comes before the second listener's turn, so
        // emit has to catch it for "phone-1" to be heard, and must not pass it on to the caller.
        const auto stop_failing = signal.subscribe([](const std::string&) { throw qor::RuntimeError("falla"); });
        late_stop = signal.subscribe([&heard](const std::string& id) { heard.push_back(id); });
        signal.emit("phone-1");
        // Removing the failing listener leaves the other subscription in place, so "phone-2" is
        // still heard.
        stop_failing();
        signal.emit("phone-2");
    }
    EXPECT_EQ(heard, (std::vector<std::string> { "phone-1", "phone-2" }));
    late_stop(); // the signal is gone: nothing to remove, no crash
}

} // namespace
