/*
 * Runs the PC's half of a pairing: `create` builds and validates an offer around a fresh X25519
 * key, and `accept_hello` turns one phone's hello into an encrypted channel. The private key stays
 * in the session between the two calls, because the key agreement needs it along with both nonces
 * and both device ids. The confirmation code and the pairing secret are read from the key material
 * stored at acceptance, so asking for either earlier throws.
 */
#include "core/local_link/pairing.hpp"

#include <algorithm>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/random.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

constexpr std::int64_t MIN_LIFETIME_SECONDS = 30;
constexpr std::int64_t MAX_LIFETIME_SECONDS = 900;

} // namespace

PairingSession::PairingSession(PairingOffer offer, X25519PrivateKey private_key)
    : m_offer(std::move(offer))
    , m_private_key(std::move(private_key))
{
}

PairingSession PairingSession::create(std::string_view windows_device_id,
    std::string device_name,
    std::string host,
    std::int64_t port,
    std::int64_t schema_version,
    std::int64_t lifetime_seconds,
    ReferenceTime now)
{
    // Both bounds are accepted: 30 and 900 pass, 29 and 901 throw, before a key or nonce is
    // generated.
    if (lifetime_seconds < MIN_LIFETIME_SECONDS || lifetime_seconds > MAX_LIFETIME_SECONDS) {
        throw ValueError("La vigencia del QR debe estar entre 30 y 900 segundos");
    }
    // Read once, so that expiry and validation share one instant: created at 1000 with a lifetime
    // of 180, the offer expires at 1180 and is validated as of 1000.
    const std::int64_t created_at = now.seconds();
    X25519PrivateKey private_key = generate_x25519_private_key();

    PairingOffer offer;
    offer.protocol_version = PROTOCOL_VERSION;
    offer.session_id = uuid::uuid4();
    offer.windows_device_id = canonical_uuid(windows_device_id);
    offer.device_name = std::move(device_name);
    offer.host = std::move(host);
    offer.port = port;
    offer.public_key = raw_public_key(private_key);
    offer.nonce = random_bytes(16);
    offer.expires_at = created_at + lifetime_seconds;
    offer.schema_version = schema_version;
    offer.capabilities.assign(DEFAULT_CAPABILITIES.begin(), DEFAULT_CAPABILITIES.end());
    std::sort(offer.capabilities.begin(), offer.capabilities.end());
    offer.validate(created_at);
    return PairingSession(std::move(offer), std::move(private_key));
}

SecureJsonChannel PairingSession::accept_hello(const LinkHello& hello, ReferenceTime now)
{
    // The offer was valid when created but may have expired since, so it is checked again at the
    // time of the hello.
    m_offer.validate(now.seconds());
    hello.validate();
    if (hello.session_id != m_offer.session_id) {
        throw ValueError("El saludo pertenece a otra sesión");
    }
    if (m_accepted_mobile_device_id) {
        throw ValueError("La sesión de vinculación ya fue utilizada");
    }
    LinkKeyMaterial material = derive_link_key_material(m_private_key,
        hello.public_key,
        m_offer.session_id,
        m_offer.nonce,
        hello.nonce,
        m_offer.windows_device_id,
        hello.mobile_device_id);
    // The channel has to be built before `material` is moved into the session below.
    SecureJsonChannel channel = SecureJsonChannel::for_windows_server(
        material.client_to_server_key, material.server_to_client_key, m_offer.session_id);
    // Both marks are set together, only once the channel exists, so a failure leaves the session offered.
    m_accepted_mobile_device_id = hello.mobile_device_id;
    m_key_material = std::move(material);
    return channel;
}

const LinkKeyMaterial& PairingSession::accepted_material() const
{
    if (!m_key_material) {
        throw RuntimeError("Todavía no se recibió el dispositivo móvil");
    }
    return *m_key_material;
}

std::string PairingSession::confirmation_code() const
{
    return accepted_material().confirmation_code();
}

SecretBytes PairingSession::export_pairing_secret() const
{
    return accepted_material().pairing_secret;
}

} // namespace qor::local_link
