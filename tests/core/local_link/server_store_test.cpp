/*
 * Runs the link server on a real device registry and plays the phone's side against it, from
 * pairing to revocation. The fixture builds the registry over a temporary database and leaves a
 * bare pointer to it in the base fixture, so the registry has to outlive the server. The test
 * keeps one phone state throughout, and each step needs what the earlier ones stored in it and in
 * the registry.
 */
#include "core/local_link/device_store.hpp"
#include "server_fixture.hpp"
#include "store_fixture.hpp"

namespace qor::local_link::testing {
namespace {

/// The server over the real registry: a database and protected secret files in a temporary data folder.
class ServerWithStore : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_store = std::make_unique<LinkedDeviceStore>(m_dir.database->SessionLocal, m_dir.protector);
        store = m_store.get();
    }
    void TearDown() override
    {
        // The base goes down first because it still holds the bare pointer; resetting m_store
        // before it would leave that pointer dangling.
        ServerFixture::TearDown();
        m_store.reset();
    }

    // Declared before m_store, so it is destroyed after the registry that is built on its
    // database.
    LinkDataDir m_dir;
    std::unique_ptr<LinkedDeviceStore> m_store;
};

TEST_F(ServerWithStore, APairedPhoneComesBackUnlocksAndIsCutOffWhenRevoked)
{
    options.timeouts.idle = 30s;
    start_server();
    EXPECT_EQ(server->windows_device_id(), m_store->get_or_create_windows_device_id());
    phone::PhoneState phone_state = phone::new_phone_state("Galaxy");
    const PairingOffer offer = pairing_offer();
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::pair(stream, stream, offer, phone_state, pair_options(), phone_now());
                  }()),
        "");
    const StoredLink stored = m_store->get_active_link(phone_state.mobile_device_id);
    EXPECT_EQ(stored.pairing_secret, phone_state.pairing_secret);
    EXPECT_EQ(stored.device_name, "Galaxy");

    const UnlockOffer code = unlock_offer();
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::unlock(
                          stream, stream, code, phone_state, phone::UnlockOptions(), phone_now());
                  }()),
        "");

    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("ping")), "{\"type\":\"pong\"}");
        // The join blocks this coroutine, so revoke() must return without waiting for it. The read
        // that follows then expects the connection to close with no further bytes.
        std::thread screen([&] { m_store->revoke(phone_state.mobile_device_id); });
        screen.join();
        EXPECT_TRUE((co_await read_until_closed(stream)).empty());
    }());
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::reconnect(stream, stream, phone_state, phone_now());
                  }()),
        "error:LINK_REJECTED");
}

} // namespace
} // namespace qor::local_link::testing
