#include "core/platform/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <optional>

namespace qor::platform {

namespace {

std::string avahi_message(int error)
{
    const char* text = avahi_strerror(error);
    return text != nullptr ? text : "error desconocido";
}

/// The Avahi client on a threaded poll of its own. Every use of the client from outside the poll
/// thread holds the poll's lock.
class AvahiResponder final : public MdnsResponder
{
public:
    AvahiResponder()
    {
        m_poll = avahi_threaded_poll_new();
        if (m_poll == nullptr) {
            throw MdnsUnavailableError("No se pudo preparar el cliente mDNS");
        }
        int error = 0;
        m_client =
            avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &client_changed, this, &error);
        if (m_client == nullptr) {
            avahi_threaded_poll_free(m_poll);
            m_poll = nullptr;
            throw MdnsUnavailableError("El servicio mDNS (Avahi) no está disponible: " + avahi_message(error));
        }
        if (avahi_threaded_poll_start(m_poll) < 0) {
            avahi_client_free(m_client);
            avahi_threaded_poll_free(m_poll);
            m_client = nullptr;
            m_poll = nullptr;
            throw MdnsUnavailableError("No se pudo iniciar el cliente mDNS");
        }
    }

    ~AvahiResponder() override
    {
        close();
    }

    void register_service(const MdnsService& service) override
    {
        if (m_poll == nullptr) {
            throw RuntimeError("El cliente mDNS está cerrado");
        }
        avahi_threaded_poll_lock(m_poll);
        m_service = service;
        m_name = service.instance_name;
        const int result = publish_locked();
        avahi_threaded_poll_unlock(m_poll);
        if (result < 0) {
            throw RuntimeError("No se pudo anunciar el servicio mDNS: " + avahi_message(result));
        }
    }

    void unregister_service() override
    {
        if (m_poll == nullptr) {
            return;
        }
        avahi_threaded_poll_lock(m_poll);
        m_service.reset();
        int result = 0;
        if (m_group != nullptr) {
            result = avahi_entry_group_reset(m_group);
        }
        avahi_threaded_poll_unlock(m_poll);
        if (result < 0) {
            throw RuntimeError("No se pudo retirar el servicio mDNS: " + avahi_message(result));
        }
    }

    void close() override
    {
        if (m_poll == nullptr) {
            return;
        }
        avahi_threaded_poll_stop(m_poll);
        if (m_group != nullptr) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
        avahi_client_free(m_client);
        avahi_threaded_poll_free(m_poll);
        m_client = nullptr;
        m_poll = nullptr;
    }

    [[nodiscard]] std::string instance_name() const override
    {
        if (m_poll == nullptr) {
            return m_name;
        }
        avahi_threaded_poll_lock(m_poll);
        std::string name = m_name;
        avahi_threaded_poll_unlock(m_poll);
        return name;
    }

private:
    /// Adds the service and its host's addresses to the entry group and commits it. Poll lock held
    /// (or called from the poll thread).
    int publish_locked()
    {
        if (!m_service) {
            return 0;
        }
        if (m_group == nullptr) {
            m_group = avahi_entry_group_new(m_client, &group_changed, this);
            if (m_group == nullptr) {
                return avahi_client_errno(m_client);
            }
        } else {
            avahi_entry_group_reset(m_group);
        }
        // Avahi's list holds its strings newest first and announces them in the order they were added.
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : m_service->txt) {
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        }
        int result = AVAHI_ERR_COLLISION;
        // A name another service on this computer already uses is refused at once: take the next one.
        for (int attempt = 0; attempt < 32 && result == AVAHI_ERR_COLLISION; ++attempt) {
            result = avahi_entry_group_add_service_strlst(m_group,
                AVAHI_IF_UNSPEC,
                AVAHI_PROTO_INET,
                AvahiPublishFlags(0),
                m_name.c_str(),
                m_service->service_type.c_str(),
                nullptr,
                m_service->host_name.c_str(),
                m_service->port,
                txt);
            if (result == AVAHI_ERR_COLLISION) {
                rename();
            }
        }
        avahi_string_list_free(txt);
        for (const auto& octets : m_service->addresses) {
            if (result < 0) {
                break;
            }
            AvahiAddress address {};
            address.proto = AVAHI_PROTO_INET;
            std::uint32_t value = 0;
            static_assert(sizeof(value) == 4);
            std::memcpy(&value, octets.data(), 4);
            address.data.ipv4.address = value;
            // The computer's own name already answers the reverse look-up of its addresses.
            result = avahi_entry_group_add_address(m_group,
                AVAHI_IF_UNSPEC,
                AVAHI_PROTO_INET,
                AVAHI_PUBLISH_NO_REVERSE,
                m_service->host_name.c_str(),
                &address);
        }
        if (result >= 0) {
            result = avahi_entry_group_commit(m_group);
        }
        return result;
    }

    void rename()
    {
        char* alternative = avahi_alternative_service_name(m_name.c_str());
        if (alternative != nullptr) {
            m_name = alternative;
            avahi_free(alternative);
        }
    }

    static void client_changed(AvahiClient* client, AvahiClientState state, void* data)
    {
        auto* self = static_cast<AvahiResponder*>(data);
        if (self->m_client == nullptr) {
            self->m_client = client; // called from inside avahi_client_new
        }
        if (state == AVAHI_CLIENT_S_RUNNING && self->m_service && self->m_group != nullptr
            && avahi_entry_group_is_empty(self->m_group)) {
            self->publish_locked();
        }
    }

    static void group_changed(AvahiEntryGroup*, AvahiEntryGroupState state, void* data)
    {
        auto* self = static_cast<AvahiResponder*>(data);
        if (state == AVAHI_ENTRY_GROUP_COLLISION && self->m_service) {
            // Another host announces this name: move to the next one.
            self->rename();
            self->publish_locked();
        }
    }

    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    std::optional<MdnsService> m_service;
    std::string m_name;
};

} // namespace

std::unique_ptr<MdnsResponder> open_avahi_responder()
{
    return std::make_unique<AvahiResponder>();
}

} // namespace qor::platform
