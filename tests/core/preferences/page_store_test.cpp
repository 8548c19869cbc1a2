/*
 * Tests a preference store that copies chosen settings into a client storage and reports changes
 * to a page callback, and then the file-backed client storage by itself. The store tests combine a
 * settings file from the base fixture with an in-memory storage that records writes and can be
 * told to fail. Building a store is itself the step under test in many cases: it reads the file,
 * takes over older values from the storage and brings the mirrors up to date, so both sources have
 * to be prepared before it. The file-backed tests cover typed values, damaged content and writes
 * that fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/preferences/client_storage.hpp"
#include "core/preferences/store.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "settings_file_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace qor::preferences {
namespace {

namespace fs = std::filesystem;
using json::Value;

/// Client storage in memory that records every write and fails on the keys it is told to.
class RecordingStorage final : public ClientStorage
{
public:
    std::optional<Value> get(std::string_view key) const override
    {
        const std::lock_guard lock(mutex);
        // Checked before the lookup, so a key told to fail throws even when it holds a value.
        if (failing_reads.count(std::string(key)) != 0) {
            throw OSError("lectura fallida");
        }
        const auto found = values.find(std::string(key));
        return found == values.end() ? std::nullopt : std::optional<Value>(found->second);
    }
    void set(std::string_view key, const Value& value) override
    {
        if (slow_value && value == *slow_value) {
            // One value lands late, so another thread's newer write can overtake it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Taken after the sleep on purpose: sleeping with the lock held would make the other
        // thread wait, and no write could overtake the slow one.
        const std::lock_guard lock(mutex);
        // Recorded before the failure check, so the list holds attempts, including those that
        // throw.
        writes.emplace_back(key);
        if (failing_writes.count(std::string(key)) != 0) {
            throw OSError("escritura fallida");
        }
        values.insert_or_assign(std::string(key), value);
    }
    // Counts the batch and lets the base class carry it out. The lock is released first because
    // the base version goes through set, which locks the same mutex, and a std::mutex must not be
    // locked twice by one thread.
    void set_many(const std::vector<std::pair<std::string, Value>>& batch) override
    {
        {
            const std::lock_guard lock(mutex);
            ++batches;
        }
        ClientStorage::set_many(batch);
    }
    // Removing an absent key does nothing, and removals do not show up in the list of writes.
    void remove(std::string_view key) override
    {
        const std::lock_guard lock(mutex);
        values.erase(std::string(key));
    }

    // Tests fill and read this map directly, which bypasses both the lock and the record of
    // writes, so it must not be done while other threads use the storage.
    std::map<std::string, Value> values;
    std::vector<std::string> writes;
    int batches = 0;
    std::set<std::string> failing_reads;
    std::set<std::string> failing_writes;
    // Empty by default, in which case no write is delayed.
    std::optional<Value> slow_value;
    // Mutable so that the const get can lock it.
    mutable std::mutex mutex;
};

class PagePreferenceStoreTest : public SettingsFileTest
{
protected:
    // A fixture member, so it outlives the stores that tests create as locals and carries its
    // contents from one store to the next within a test.
    RecordingStorage m_storage;
};

TEST_F(PagePreferenceStoreTest, BindingWritesEveryMirrorFromTheStore)
{
    write_settings(R"({"theme_mode": "light", "reduce_motion": true, "invoice_header_font_pt": 14})");
    PagePreferenceStore store(m_storage);
    EXPECT_EQ(m_storage.writes.size(), MIRROR_KEYS.size()); // one write per key
    for (const auto& mirror : MIRROR_KEYS) {
        const auto key = std::string(mirror.storage_key);
        // An assertion that stops the test, because at() below would throw on an absent key.
        ASSERT_EQ(m_storage.values.count(key), 1U) << key;
        const auto& value = m_storage.values.at(key);
        EXPECT_EQ(value, store.get(mirror.preference_key)) << key;
        // The type is compared as well as the value, since a mirror has to keep booleans and
        // integers as such and not as texts.
        EXPECT_EQ(value.kind(), store.get(mirror.preference_key).kind()) << key;
    }
    EXPECT_EQ(m_storage.values.at("velto_theme_mode"), Value("light"));
    EXPECT_EQ(m_storage.values.at("velto_reduce_motion"), Value(true));
    EXPECT_EQ(m_storage.values.at("cfg_font_header"), Value(14));
    // The settings file does not name this key, so its default must be mirrored too.
    EXPECT_EQ(m_storage.values.at("cfg_currency_symbol"), Value("$"));
}

TEST_F(PagePreferenceStoreTest, BindingWritesOnlyStaleMirrorsInOneBatch)
{
    write_settings(R"({"theme_mode": "light"})");
    {
        // The inner block ends this store before the next one is built, which imitates a restart
        // over the same storage.
        PagePreferenceStore first(m_storage);
    }
    EXPECT_EQ(m_storage.batches, 1);

    // The next start finds every mirror equal to the store: nothing is written.
    m_storage.writes.clear();
    {
        PagePreferenceStore second(m_storage);
    }
    // The count is not reset between starts, so 1 shows that not even an empty batch was sent.
    EXPECT_EQ(m_storage.batches, 1);
    EXPECT_TRUE(m_storage.writes.empty());

    // A mirror changed behind the store's back, one of another type (1 is not true) and one unreadable
    // are written again, together.
    m_storage.values.insert_or_assign("velto_theme_mode", Value("dark"));
    m_storage.values.insert_or_assign("velto_reduce_motion", Value(0));
    m_storage.failing_reads.insert("cfg_terms");
    {
        PagePreferenceStore third(m_storage);
    }
    EXPECT_EQ(m_storage.batches, 2);
    // Comparing the whole list also fixes the order and shows that mirrors which already matched
    // were left alone.
    EXPECT_EQ(m_storage.writes, (std::vector<std::string> { "velto_theme_mode", "velto_reduce_motion", "cfg_terms" }));
    EXPECT_EQ(m_storage.values.at("velto_theme_mode"), Value("light"));
    // The 0 put there above had to give way to a real boolean.
    EXPECT_EQ(m_storage.values.at("velto_reduce_motion"), Value(false));
}

struct MirrorCase
{
    friend void PrintTo(const MirrorCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    const char* key;
    Value value;
    const char* mirror; // nullptr: the key has no mirror
    // The expected content after the store has cleaned the input, with its final type: the text
    // "15.7" ends as the integer 15, and a width of 999 as 240. It is not looked at when there is
    // no mirror.
    Value mirrored;
};

// WithParamInterface adds the rows to the existing fixture; TestWithParam would bring in a second
// ::testing::Test base.
class PageMirrors : public PagePreferenceStoreTest, public ::testing::WithParamInterface<MirrorCase>
{
};

TEST_P(PageMirrors, ChangedKeysAreMirroredWithTheirStoredType)
{
    const auto& row = GetParam();
    PagePreferenceStore store(m_storage);
    // Building the store has already written the mirrors, so the record is cleared to leave only
    // what set causes.
    m_storage.writes.clear();
    // The result of set lists the changed preferences. One entry proves that the row's value
    // differs from the default; without a change there would be no mirror write to check.
    ASSERT_EQ(store.set(row.key, row.value).size(), 1U);
    if (row.mirror == nullptr) {
        EXPECT_TRUE(m_storage.writes.empty());
        return;
    }
    // Only the mirror of the changed key is written, not the whole list again.
    EXPECT_EQ(m_storage.writes, std::vector<std::string> { row.mirror });
    const auto& stored = m_storage.values.at(row.mirror);
    EXPECT_EQ(stored.kind(), row.mirrored.kind());
    EXPECT_EQ(stored, row.mirrored);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Keys, PageMirrors, ::testing::Values(
    MirrorCase{"ReduceMotionStaysBoolean", "reduce_motion", Value("sí"), "velto_reduce_motion", Value(true)},
    MirrorCase{"PrinterChosen", "printer_name", Value("EPSON TM-T20"), "selected_printer", Value("EPSON TM-T20")},
    MirrorCase{"AccentUpperCased", "accent_color", Value("#abcdef"), "velto_accent_color", Value("#ABCDEF")},
    MirrorCase{"LanguageNormalised", "language", Value("pt_BR"), "cfg_language", Value("pt-BR")},
    MirrorCase{"FontStaysInteger", "invoice_body_font_pt", Value("15.7"), "cfg_font_body", Value(15)},
    MirrorCase{"LogoWidthClamped", "invoice_logo_width_px", Value(999), "cfg_logo_size", Value(240)},
    MirrorCase{"CurrencyCode", "currency_code", Value("USD"), "cfg_currency_code", Value("USD")},
    MirrorCase{"StoreNameHasNoMirror", "store_name", Value("X"), nullptr, Value()}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST_F(PagePreferenceStoreTest, PrinterClearedAfterChoiceMirrorsEmptyText)
{
    PagePreferenceStore store(m_storage);
    // A name is chosen first so that clearing it is a real change; the name is empty by default,
    // and null is stored as empty text.
    static_cast<void>(store.set("printer_name", Value("Caja")));
    static_cast<void>(store.set("printer_name", Value(nullptr)));
    EXPECT_EQ(m_storage.values.at("selected_printer"), Value(""));
}

TEST_F(PagePreferenceStoreTest, PageCallbackFollowsNotifyPageAndItsErrorsAreIgnored)
{
    PagePreferenceStore store(m_storage);
    std::vector<std::pair<PreferenceValues, json::Object>> calls;
    // The arguments arrive as references, so copies are kept for the checks after the call.
    store.set_page_callback([&calls](const PreferenceValues& changed, const json::Object& snapshot) {
        calls.emplace_back(changed, snapshot);
    });

    // A push applied quietly still mirrors, but does not tell the page.
    static_cast<void>(store.update({ { "currency_symbol", Value("RD$") } }, true, false));
    // The last argument of update silences the callback only; the mirror is written either way.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(m_storage.values.at("cfg_currency_symbol"), Value("RD$"));

    // Two keys changed in one update produce one call that carries both, along with the full
    // snapshot.
    static_cast<void>(store.update({ { "theme_mode", Value("light") }, { "store_name", Value("Y") } }));
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].first, (PreferenceValues { { "theme_mode", Value("light") }, { "store_name", Value("Y") } }));
    EXPECT_EQ(calls[0].second, store.snapshot());

    EXPECT_TRUE(store.set("theme_mode", Value("light")).empty()); // no change: no call
    EXPECT_EQ(calls.size(), 1U);

    static_cast<void>(store.set("language", Value("en"), false)); // not persisted, still announced
    EXPECT_EQ(calls.size(), 2U);
    // The unsaved "en" must not reach the file, although the page has been told about it.
    EXPECT_FALSE(json::parse(read_file(settings_path())).at("language") == Value("en"));

    // The exception must stay inside the store: set still returns the change and the mirror still
    // follows.
    store.set_page_callback([](const PreferenceValues&, const json::Object&) { throw std::runtime_error("page"); });
    EXPECT_EQ(store.set("language", Value("fr")).size(), 1U);
    EXPECT_EQ(m_storage.values.at("cfg_language"), Value("fr"));

    // An empty callback detaches the page, and later changes go through as usual.
    store.set_page_callback({});
    EXPECT_EQ(store.set("language", Value("es")).size(), 1U);
}

TEST_F(PagePreferenceStoreTest, FailedMirrorWriteReachesTheCallerAfterTheRestWentOn)
{
    PagePreferenceStore store(m_storage);
    int page_calls = 0;
    store.set_page_callback([&page_calls](const PreferenceValues&, const json::Object&) { ++page_calls; });
    // Added after the store is built, so that binding succeeds and only the update meets the
    // failure.
    m_storage.failing_writes.insert("velto_theme_mode");

    // A try block instead of EXPECT_THROW, because the text matters: the caller gets the store's
    // own message and not the "escritura fallida" of the storage.
    try {
        (void)store.update({ { "theme_mode", Value("light") }, { "accent_color", Value("#112233") } });
        ADD_FAILURE() << "the failed mirror was only logged";
    } catch (const OSError& error) {
        EXPECT_STREQ(error.what(), "No se pudieron guardar las preferencias de la ventana");
    }
    // Nothing is rolled back. When the error arrives, memory, the other mirror, the page and the
    // file all have the new values, so a caller must not read it as "the change was refused".
    EXPECT_EQ(store.get("theme_mode"), Value("light"));
    EXPECT_EQ(m_storage.values.at("velto_accent_color"), Value("#112233"));
    EXPECT_EQ(page_calls, 1);
    EXPECT_EQ(json::parse(read_file(settings_path())).at("theme_mode"), Value("light"));
}

TEST_F(PagePreferenceStoreTest, FailedFileWriteReachesTheCallerBeforeMirrorsAndPage)
{
    PagePreferenceStore store(m_storage);
    int page_calls = 0;
    store.set_page_callback([&page_calls](const PreferenceValues&, const json::Object&) { ++page_calls; });
    // A directory in the file's place makes the save fail without touching permissions.
    fs::create_directory(settings_path());
    m_storage.writes.clear();

    EXPECT_THROW(static_cast<void>(store.set("language", Value("en"))), OSError);
    // The new value stays in memory although it could not be saved, while the mirrors and the page
    // are not told. This order differs from a failed mirror, where the remaining steps still run.
    EXPECT_EQ(store.get("language"), Value("en"));
    EXPECT_TRUE(m_storage.writes.empty());
    EXPECT_EQ(page_calls, 0);
}

TEST_F(PagePreferenceStoreTest, MirrorsEndEqualToTheStoreWhenThreadsRace)
{
    PagePreferenceStore store(m_storage);
    // Only "light" is slow: a thread could set it first and have it land after the other thread's
    // "dark", leaving the mirror older than the store unless the store keeps the two steps in
    // order.
    m_storage.slow_value = Value("light");
    // A race does not show up on each run, so two threads with 20 writes each are started ten
    // times over.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 2; ++writer) {
            writers.emplace_back([&store] {
                for (int round = 0; round < 20; ++round) {
                    // Not persisted, which keeps file writes out of the loop.
                    static_cast<void>(store.set("theme_mode", Value(round % 2 == 0 ? "light" : "dark"), false));
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        // Which theme wins is left open; the mirror just has to agree with the store. An absent
        // mirror would fail too, because an empty optional never equals a value.
        EXPECT_EQ(m_storage.get("velto_theme_mode"), store.get("theme_mode"));
    }
}

// ---------------------------------------------------------------------------------------------------
// Taking over the values an older version kept only in the client storage.

TEST_F(PagePreferenceStoreTest, FirstBindingTakesOverLegacyValuesOnce)
{
    // Put in place before the store exists, since the take-over happens while it is being built.
    m_storage.values = {
        { "cfg_language", Value("en") },
        { "velto_reduce_motion", Value("true") }, // older versions kept texts
        { "cfg_font_header", Value("30") },
        { "velto_accent_color", Value("") }, // empty: not taken over
        { "selected_printer", Value(nullptr) }, // null: not taken over
        { "wa_template", Value("Hola") }, // not a mirror
    };
    int page_calls = 0;
    {
        PagePreferenceStore store(m_storage);
        // The callback can only be attached once the store is built, so the take-over itself
        // cannot reach it.
        store.set_page_callback([&page_calls](const PreferenceValues&, const json::Object&) { ++page_calls; });
        EXPECT_EQ(store.get("language"), Value("en"));
        EXPECT_EQ(store.get("reduce_motion"), Value(true));
        // Older texts pass through the same clean-up as new input: "30" becomes a number and is
        // then limited to 24.
        EXPECT_EQ(store.get("invoice_header_font_pt"), Value(24));
        // The empty and null entries count as absent, so these two keep their defaults.
        EXPECT_EQ(store.get("accent_color"), Value("#2863B8"));
        EXPECT_EQ(store.get("printer_name"), Value(""));
    }
    EXPECT_EQ(page_calls, 0);
    // The mirrors now hold the store's values, typed.
    EXPECT_EQ(m_storage.values.at("velto_reduce_motion"), Value(true));
    EXPECT_EQ(m_storage.values.at("cfg_font_header"), Value(24));
    EXPECT_EQ(m_storage.values.at("velto_accent_color"), Value("#2863B8"));
    EXPECT_EQ(m_storage.values.at("wa_template"), Value("Hola"));

    // The file now holds every key, so it wins over whatever the client storage says later.
    const auto file = json::parse(read_file(settings_path()));
    EXPECT_EQ(file.at("language"), Value("en"));
    // Taking over three values saves the complete set of preferences, defaults included, and that
    // is what stops a second take-over.
    EXPECT_EQ(file.size(), KNOWN_PREFERENCE_KEY_COUNT);
    m_storage.values.insert_or_assign("cfg_language", Value("fr"));
    PagePreferenceStore again(m_storage);
    EXPECT_EQ(again.get("language"), Value("en"));
    EXPECT_EQ(m_storage.values.at("cfg_language"), Value("en"));
}

TEST_F(PagePreferenceStoreTest, FileKeysWinOverLegacyValues)
{
    // The file names one key only, which shows that the choice between file and older value is
    // made key by key.
    write_settings(R"({"language": "fr"})");
    m_storage.values = { { "cfg_language", Value("en") }, { "cfg_currency_symbol", Value("€") } };
    PagePreferenceStore store(m_storage);
    EXPECT_EQ(store.get("language"), Value("fr"));
    EXPECT_EQ(store.get("currency_symbol"), Value("€")); // absent from the file: taken over
    // The older value that lost is overwritten, so file and mirror agree again.
    EXPECT_EQ(m_storage.values.at("cfg_language"), Value("fr"));
}

TEST_F(PagePreferenceStoreTest, UnreadableLegacyKeyIsSkipped)
{
    m_storage.values = { { "cfg_language", Value("en") }, { "cfg_terms", Value("Garantía 30 días") } };
    // The failing read costs this one key: it falls back to the default "es", while the other
    // older value is still taken over.
    m_storage.failing_reads.insert("cfg_language");
    PagePreferenceStore store(m_storage);
    EXPECT_EQ(store.get("language"), Value("es"));
    EXPECT_EQ(store.get("invoice_terms"), Value("Garantía 30 días"));
}

TEST_F(PagePreferenceStoreTest, TakeOverSurvivesAFileThatCannotBeWritten)
{
    // The directory is there before the store is built, so the settings can be neither read nor
    // saved. The constructor must not throw, and the older value has to survive in memory and in
    // its mirror.
    fs::create_directories(settings_path());
    m_storage.values = { { "cfg_language", Value("en") } };
    PagePreferenceStore store(m_storage);
    EXPECT_EQ(store.get("language"), Value("en"));
    EXPECT_EQ(m_storage.values.at("cfg_language"), Value("en"));
}

// ---------------------------------------------------------------------------------------------------
// The file-backed client storage.

TEST(JsonFileClientStorage, KeepsTypedValuesAcrossInstances)
{
    // Points the data folder at a temporary one, so that storages built without a path keep their
    // file there.
    testing::TempDataDir data;
    {
        JsonFileClientStorage storage;
        EXPECT_EQ(storage.get("velto_reduce_motion"), std::nullopt);
        storage.set("velto_reduce_motion", Value(true));
        storage.set("cfg_font_body", Value(12));
        storage.set("cfg_terms", Value("Sin garantía"));
        storage.set("label", Value(2.5));
        storage.set("gone", Value("x"));
        storage.remove("gone");
        // Removing a key that was never stored must not be an error.
        storage.remove("never there");
    }
    EXPECT_TRUE(fs::exists(data.path() / "client_storage.json"));
    // The first instance is gone by now, so what this one returns was read from the file.
    JsonFileClientStorage storage;
    EXPECT_EQ(storage.get("velto_reduce_motion"), Value(true));
    // The types are checked one by one because a reader could turn true into 1, or 12 into 12.0,
    // and the mirrors are compared by type.
    EXPECT_TRUE(storage.get("velto_reduce_motion")->is_bool());
    EXPECT_TRUE(storage.get("cfg_font_body")->is_int());
    EXPECT_EQ(storage.get("cfg_terms"), Value("Sin garantía"));
    EXPECT_TRUE(storage.get("label")->is_float());
    EXPECT_EQ(storage.get("gone"), std::nullopt);
}

TEST(JsonFileClientStorage, WhatIsReadCanAlwaysBeWrittenAgain)
{
    testing::TempDir dir;
    const auto file = dir.path() / "storage.json";
    atomic_write(file,
        R"({"cfg_font_body": NaN, "label": -Infinity, "cfg_terms": "a\ud800b", "list": [1, Infinity, {"x": NaN}],
            "cfg_language": "en"})");
    JsonFileClientStorage storage(file);
    // At the top level such a number counts as an absent key, while inside the list below it
    // becomes null.
    EXPECT_EQ(storage.get("cfg_font_body"), std::nullopt);
    EXPECT_EQ(storage.get("label"), std::nullopt);
    // The lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD. The literal is
    // split because the b that follows is a hex digit and would be read as part of the escape.
    EXPECT_EQ(storage.get("cfg_terms"),
        Value("a\xEF\xBF\xBD"
              "b"));
    EXPECT_EQ(storage.get("list"), json::parse(R"([1, null, {"x": null}])"));

    // Saving one key writes the other values as well, so a leftover that cannot be written would
    // make this call fail.
    storage.set("cfg_font_body", Value(12));
    JsonFileClientStorage reread(file);
    EXPECT_EQ(reread.get("cfg_font_body"), Value(12));
    EXPECT_EQ(reread.get("cfg_language"), Value("en"));

    // A batch is one write of all its values, or none of them.
    reread.set_many({ { "cfg_language", Value("fr") }, { "velto_reduce_motion", Value(true) } });
    // Read through a new instance, so the value must have reached the file.
    EXPECT_EQ(JsonFileClientStorage(file).get("velto_reduce_motion"), Value(true));
    fs::remove(file);
    // The directory blocks the save, and the checks below show that neither value of the batch is
    // left in memory.
    fs::create_directory(file);
    EXPECT_THROW(reread.set_many({ { "cfg_language", Value("pt") }, { "cfg_terms", Value("") } }), OSError);
    EXPECT_EQ(reread.get("cfg_language"), Value("fr"));
    EXPECT_EQ(reread.get("cfg_terms"),
        Value("a\xEF\xBF\xBD"
              "b"));
}

TEST(JsonFileClientStorage, MalformedFileStartsEmptyAndFailedWriteKeepsOldValue)
{
    testing::TempDir dir;
    const auto file = dir.path() / "storage.json";
    atomic_write(file, "[1, 2");
    JsonFileClientStorage storage(file);
    EXPECT_EQ(storage.get("cfg_language"), std::nullopt);
    storage.set("cfg_language", Value("en"));

    fs::remove(file);
    fs::create_directory(file);
    // Here the old value comes back after a failed write, unlike the preference store, which keeps
    // the new one. What get returns therefore stays in step with the last successful write.
    EXPECT_THROW(storage.set("cfg_language", Value("fr")), OSError);
    EXPECT_EQ(storage.get("cfg_language"), Value("en"));
}

TEST(JsonFileClientStorage, UnreadableFileIsKeptBeforeTheFirstWriteReplacesIt)
{
    // Four ways to be unreadable: cut short, the wrong top-level type, the byte E9 that is not
    // valid UTF-8 in that place, and a size just beyond the limit. The last one is well-formed
    // JSON of 4194304 letters plus 9 characters around them, so size alone rules it out.
    const std::vector<std::pair<const char*, std::string>> files {
        { "Truncated", R"({"printer_name": "Termica 80)" },
        { "NotAnObject", R"(["printer_name", "Termica 80"])" },
        { "Latin1Byte", "{\"printer_name\": \"T\xE9rmica\"}" },
        { "OverTheSizeLimit", "{\"x\": \"" + std::string(4 * 1024 * 1024, 'x') + "\"}" },
    };
    // A fixed time makes the name of the set-aside copy predictable: 9:30:15 on 17 December 2026
    // gives 20261217T093015Z.
    const ManualClock clock(make_datetime(2026, 12, 17, 9, 30, 15));
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        // A new folder for each row, so that the entry count at the end starts from nothing.
        testing::TempDir dir;
        const auto file = dir.path() / "client_storage.json";
        atomic_write(file, text);
        JsonFileClientStorage storage(file, clock);
        EXPECT_EQ(storage.get("printer_name"), std::nullopt);
        EXPECT_EQ(read_file(file), text) << "nothing is touched before a write";

        storage.set("cfg_language", Value("en"));
        // The copy must hold the original bytes exactly, so that the content can still be
        // recovered by hand.
        EXPECT_EQ(read_file(file.string() + ".bad-20261217T093015Z"), text);
        EXPECT_EQ(JsonFileClientStorage(file).get("cfg_language"), Value("en"));
        // Only the first write sets the file aside; a readable file is never set aside.
        storage.set("cfg_language", Value("fr"));
        JsonFileClientStorage(file, clock).set("cfg_language", Value("pt"));
        // The two entries are the storage file and the single copy; a leftover temporary file from
        // writing would be counted as well.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
}

} // namespace
} // namespace qor::preferences
