#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "ui/dispose.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

/// Notes the thread it is destroyed on.
struct Marker
{
    explicit Marker(std::atomic<QThread*>* where)
        : m_where(where)
    {
    }
    Marker(Marker&& other) noexcept
        : m_where(std::exchange(other.m_where, nullptr))
    {
    }
    Marker& operator=(Marker&&) = delete;
    ~Marker()
    {
        if (m_where != nullptr) {
            m_where->store(QThread::currentThread());
        }
    }

    std::atomic<QThread*>* m_where;
};

TEST(DisposeOnWorker, DestroysWhatItIsHandedOffTheCallingThread)
{
    std::atomic<QThread*> where { nullptr };
    std::vector<Marker> loaded;
    loaded.emplace_back(&where);
    dispose_on_worker(std::move(loaded));
    worker_pool().waitForDone();
    ASSERT_NE(where.load(), nullptr);
    EXPECT_NE(where.load(), QThread::currentThread());
}

} // namespace
} // namespace qor::ui
