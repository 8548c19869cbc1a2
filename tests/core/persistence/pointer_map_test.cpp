#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/persistence/pointer_map.hpp"

namespace qor::persistence::testing {
namespace {

TEST(PointerMapTest, HoldsWhatAReferenceMapHoldsThroughInsertsErasesAndSweeps)
{
    // Growth, erase markers piling up until a sweep, and re-inserting erased keys: after each step every
    // key is found exactly when the reference holds it, and iteration visits each held entry once.
    constexpr std::size_t KEYS = 20000;
    std::vector<std::unique_ptr<int>> objects;
    for (std::size_t i = 0; i < KEYS; ++i) {
        objects.push_back(std::make_unique<int>(static_cast<int>(i)));
    }
    std::mt19937 random(46);
    PointerMap<std::shared_ptr<int>> map;
    std::map<const void*, int> model;
    for (int round = 0; round < 6; ++round) {
        for (std::size_t n = 0; n < KEYS; ++n) {
            const auto& object = objects[random() % KEYS];
            if (random() % 3 == 0) {
                EXPECT_EQ(map.erase(object.get()), model.erase(object.get()));
            } else {
                map[object.get()] = std::make_shared<int>(*object);
                model[object.get()] = *object;
            }
        }
        ASSERT_EQ(map.size(), model.size());
        for (const auto& object : objects) {
            auto found = map.find(object.get());
            ASSERT_EQ(found != map.end(), model.count(object.get()) == 1);
            if (found != map.end()) {
                EXPECT_EQ(*found->second, *object);
            }
        }
        std::map<const void*, int> visited;
        for (const auto& [key, value] : map) {
            EXPECT_TRUE(visited.emplace(key, *value).second);
        }
        EXPECT_EQ(visited, model);
    }
}

TEST(PointerMapTest, ErasingWhileIteratingVisitsEveryOtherEntryOnce)
{
    // Letting go of every second record during one pass, as a session does with the clean ones.
    std::vector<std::unique_ptr<int>> objects;
    PointerMap<std::shared_ptr<int>> map;
    for (int i = 0; i < 1000; ++i) {
        objects.push_back(std::make_unique<int>(i));
        map[objects.back().get()] = std::make_shared<int>(i);
    }
    std::size_t visits = 0;
    for (auto it = map.begin(); it != map.end();) {
        ++visits;
        if (*it->second % 2 == 0) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(visits, 1000U);
    EXPECT_EQ(map.size(), 500U);
    for (const auto& object : objects) {
        EXPECT_EQ(map.count(object.get()), *object % 2 == 0 ? 0U : 1U);
    }
}

TEST(PointerMapTest, AnErasedValueIsReleasedAtOnce)
{
    // The session's entries own their records: erasing one must free it, not keep it in a marker.
    int object = 0;
    auto value = std::make_shared<int>(7);
    PointerMap<std::shared_ptr<int>> map;
    map[&object] = value;
    EXPECT_EQ(value.use_count(), 2);
    map.erase(&object);
    EXPECT_EQ(value.use_count(), 1);
    map[&object] = value;
    map.clear();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_EQ(map.find(&object), map.end());
}

} // namespace
} // namespace qor::persistence::testing
