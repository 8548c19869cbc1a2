#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/persistence/identity_index.hpp"

namespace qor::persistence::testing {
namespace {

// Every key the index holds views text owned here, as a session's records own theirs.
struct Holder
{
    std::string identity;
};

void expect_same(
    const IdentityIndex& index, const std::map<std::string, Holder*>& model, const std::vector<Holder>& all)
{
    ASSERT_EQ(index.size(), model.size());
    for (const auto& h : all) {
        auto it = model.find(h.identity);
        EXPECT_EQ(index.find(h.identity), it == model.end() ? nullptr : it->second) << h.identity;
    }
}

TEST(IdentityIndexTest, FindsEveryHeldKeyAfterAnyMixOfAssignsAndErases)
{
    // Sizes around the growth points and well past them; erasing in random order moves entries back
    // across the end of the table, where a wrong shift loses an entry or keeps a removed one.
    struct Case
    {
        const char* name;
        std::size_t keys;
        std::size_t rounds;
    };
    const std::vector<Case> cases = {
        { "one", 1, 4 },
        { "just under the first growth", 56, 6 },
        { "just over the first growth", 57, 6 },
        { "a shop's customers", 20000, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Holder> all(c.keys);
        for (std::size_t i = 0; i < c.keys; ++i) {
            all[i].identity = "clientes\x1f" + std::to_string(i * 7919) + "-0000-4000-8000";
        }
        std::mt19937 random(static_cast<unsigned>(c.keys));
        IdentityIndex index;
        std::map<std::string, Holder*> model;
        for (std::size_t round = 0; round < c.rounds; ++round) {
            std::vector<std::size_t> order(c.keys);
            for (std::size_t i = 0; i < c.keys; ++i) {
                order[i] = i;
            }
            std::shuffle(order.begin(), order.end(), random);
            for (std::size_t i : order) {
                if (random() % 3 != 0) {
                    index.assign(all[i].identity, &all[i]);
                    model[all[i].identity] = &all[i];
                }
            }
            expect_same(index, model, all);
            std::shuffle(order.begin(), order.end(), random);
            for (std::size_t i : order) {
                if (random() % 2 == 0) {
                    EXPECT_EQ(index.erase(all[i].identity, &all[i]), model.erase(all[i].identity) == 1);
                }
            }
            expect_same(index, model, all);
        }
    }
}

TEST(IdentityIndexTest, AnEntryGoesOnlyForTheRecordItMapsTo)
{
    // Two records with one identity (a row read again after the first copy was let go of): the newer
    // one takes the entry, and letting go of the older one later must not drop it.
    Holder older { "clientes\x1f"
                   "c1" };
    Holder newer { "clientes\x1f"
                   "c1" };
    IdentityIndex index;
    index.assign(older.identity, &older);
    index.assign(newer.identity, &newer);
    EXPECT_EQ(index.size(), 1U);
    EXPECT_FALSE(index.erase(older.identity, &older));
    EXPECT_EQ(index.find(newer.identity), &newer);
    // The entry views the newer record's text: the older one's may now change.
    older.identity.clear();
    EXPECT_EQ(index.find("clientes\x1f"
                         "c1"),
        &newer);
    EXPECT_TRUE(index.erase(newer.identity, &newer));
    EXPECT_EQ(index.find(newer.identity), nullptr);
}

TEST(IdentityIndexTest, ReservedRoomKeepsEntriesAndClearEmptiesIt)
{
    std::vector<Holder> all(100);
    IdentityIndex index;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].identity = "productos\x1f" + std::to_string(i);
        index.assign(all[i].identity, &all[i]);
    }
    index.reserve(100000);
    for (auto& h : all) {
        EXPECT_EQ(index.find(h.identity), &h);
    }
    index.clear();
    EXPECT_EQ(index.size(), 0U);
    EXPECT_EQ(index.find(all.front().identity), nullptr);
    index.assign(all.front().identity, &all.front());
    EXPECT_EQ(index.find(all.front().identity), &all.front());
}

} // namespace
} // namespace qor::persistence::testing
