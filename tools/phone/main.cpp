// qor-phone: plays a linked phone against a running QOR Rarorive.
//
//   qor-phone --state FILE init [--name NAME] [--platform android|ios]
//   qor-phone --state FILE pair "QOR-LINK:1:..." [--host HOST] [--reject] [--settings FILE.json]
//   qor-phone --state FILE reconnect [--host HOST] [--port PORT]
//   qor-phone --state FILE unlock "QOR-UNLOCK:1:..." [--host HOST]
//   qor-phone --state FILE revoke [--host HOST] [--port PORT]
//   qor-phone --state FILE show
//   qor-phone --state FILE push OPERATIONS.json        (a list of wire operations)
//   qor-phone --state FILE settings SETTINGS.json      (one store-settings push)
//   qor-phone --state FILE pull [--cursor C] [--limit N]
//   qor-phone --state FILE ack ID... [--cursor C]
//   qor-phone --state FILE status
//   qor-phone --state FILE bootstrap --out ARCHIVE.zip
//   qor-phone --state FILE upload FILE
//   qor-phone --state FILE download SHA256 --out FILE
//
// The sync commands reconnect first ([--host HOST] [--port PORT]) and print the PC's replies as JSON.
//
// Every command that talks to the PC also takes [--timeout SECONDS] (each answer, 30 by default) and
// pair takes [--confirm-timeout SECONDS] (the answer to the confirmation, 200 by default: the PC may wait
// for its user first).
//
// The state file keeps the phone's device id, signing key and, after pairing, the PC's id and the pairing
// secret; it is written atomically with mode 0600. Nothing is saved when the PC refuses.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/local_link/framing.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "phone.hpp"
#include "sync.hpp"

namespace {

using namespace qor;
using namespace qor::local_link;

constexpr int EXIT_USAGE = 2;

struct Arguments
{
    std::filesystem::path state_path;
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool reject = false;
};

void print_usage()
{
    std::cerr << "uso: qor-phone --state ARCHIVO init [--name NOMBRE] [--platform android|ios]\n"
                 "     qor-phone --state ARCHIVO pair QR [--host HOST] [--reject] [--settings AJUSTES.json]\n"
                 "     qor-phone --state ARCHIVO reconnect [--host HOST] [--port PUERTO]\n"
                 "     qor-phone --state ARCHIVO unlock QR [--host HOST]\n"
                 "     qor-phone --state ARCHIVO revoke [--host HOST] [--port PUERTO]\n"
                 "     qor-phone --state ARCHIVO show\n"
                 "     qor-phone --state ARCHIVO push OPERACIONES.json\n"
                 "     qor-phone --state ARCHIVO settings AJUSTES.json\n"
                 "     qor-phone --state ARCHIVO pull [--cursor C] [--limit N]\n"
                 "     qor-phone --state ARCHIVO ack ID... [--cursor C]\n"
                 "     qor-phone --state ARCHIVO status\n"
                 "     qor-phone --state ARCHIVO bootstrap --out ARCHIVO.zip\n"
                 "     qor-phone --state ARCHIVO upload ARCHIVO\n"
                 "     qor-phone --state ARCHIVO download SHA256 --out ARCHIVO\n"
                 "     (pair, reconnect, unlock: [--timeout SEGUNDOS] [--confirm-timeout SEGUNDOS])\n";
}

std::optional<Arguments> parse_arguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--reject") {
            arguments.reject = true;
        } else if (word.starts_with("--")) {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            arguments.options[word.substr(2)] = argv[++i];
        } else if (arguments.command.empty()) {
            arguments.command = word;
        } else {
            arguments.positional.push_back(word);
        }
    }
    const auto state = arguments.options.find("state");
    if (state == arguments.options.end() || arguments.command.empty()) {
        return std::nullopt;
    }
    arguments.state_path = state->second;
    return arguments;
}

std::string option(const Arguments& arguments, const std::string& name, const std::string& fallback)
{
    const auto found = arguments.options.find(name);
    return found == arguments.options.end() ? fallback : found->second;
}

std::uint16_t port_number(std::int64_t port)
{
    if (port < 1 || port > 65535) {
        throw ValueError("Puerto Local Link inválido");
    }
    return static_cast<std::uint16_t>(port);
}

std::uint16_t parse_port(const std::string& text)
{
    const std::optional<std::int64_t> port = text::parse_int(text);
    return port_number(port.value_or(0));
}

std::chrono::milliseconds seconds_option(
    const Arguments& arguments, const std::string& name, std::chrono::milliseconds fallback)
{
    const auto found = arguments.options.find(name);
    if (found == arguments.options.end()) {
        return fallback;
    }
    const std::optional<double> seconds = text::parse_double(found->second);
    if (!seconds || *seconds <= 0 || *seconds > 86400) {
        throw ValueError("--" + name + " espera un número de segundos entre 0 y 86400");
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000));
}

phone::ReadDeadlines deadlines(const Arguments& arguments)
{
    phone::ReadDeadlines result;
    result.answer = seconds_option(arguments, "timeout", result.answer);
    result.after_confirmation = seconds_option(arguments, "confirm-timeout", result.after_confirmation);
    return result;
}

/// Runs one coroutine to completion on a fresh event loop.
template <typename T> T run(asio::awaitable<T> task)
{
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

phone::PhoneState load_or_create(const Arguments& arguments)
{
    if (std::filesystem::exists(arguments.state_path)) {
        return phone::load_phone_state(arguments.state_path);
    }
    phone::PhoneState state =
        phone::new_phone_state(option(arguments, "name", "QOR Phone"), option(arguments, "platform", "android"));
    phone::save_phone_state(arguments.state_path, state);
    return state;
}

int command_init(const Arguments& arguments)
{
    const phone::PhoneState state = load_or_create(arguments);
    std::cout << "mobileDeviceId: " << state.mobile_device_id << "\n";
    return 0;
}

int command_show(const Arguments& arguments)
{
    const phone::PhoneState state = phone::load_phone_state(arguments.state_path);
    std::cout << "mobileDeviceId: " << state.mobile_device_id << "\n"
              << "deviceName: " << state.device_name << "\n"
              << "platform: " << state.platform << "\n"
              << "paired: " << (state.paired() ? "yes" : "no") << "\n";
    if (state.paired()) {
        std::cout << "windowsDeviceId: " << state.windows_device_id << "\n"
                  << "host: " << state.host << ":" << state.port << "\n";
    }
    return 0;
}

int command_pair(const Arguments& arguments)
{
    if (arguments.positional.size() != 1) {
        print_usage();
        return EXIT_USAGE;
    }
    phone::PairOptions options;
    options.deadlines = deadlines(arguments);
    phone::PhoneState state = load_or_create(arguments);
    const PairingOffer offer = PairingOffer::from_qr_payload(arguments.positional[0]);
    options.confirm = !arguments.reject;
    options.show_code = [](const std::string& code) { std::cout << "Código de confirmación: " << code << std::endl; };
    if (const std::string settings = option(arguments, "settings", ""); !settings.empty()) {
        options.settings_push = json::parse(read_file(settings, MAX_HANDSHAKE_BYTES));
    }
    const std::string host = option(arguments, "host", offer.host);
    const std::uint16_t port = port_number(offer.port);
    run([&]() -> asio::awaitable<int> {
        TcpStream stream = co_await phone::connect_tcp(host, port);
        phone::PairResult paired = co_await phone::pair(stream, stream, offer, state, options);
        stream.close();
        co_return 0;
    }());
    phone::save_phone_state(arguments.state_path, state);
    std::cout << "Vinculado con " << state.windows_device_id << "\n";
    return 0;
}

int command_reconnect(const Arguments& arguments)
{
    const phone::ReadDeadlines limits = deadlines(arguments);
    const phone::PhoneState state = phone::load_phone_state(arguments.state_path);
    if (!state.paired()) {
        throw ValueError("El teléfono no está vinculado");
    }
    const std::string host = option(arguments, "host", state.host);
    const std::uint16_t port =
        arguments.options.contains("port") ? parse_port(arguments.options.at("port")) : port_number(state.port);
    run([&]() -> asio::awaitable<int> {
        TcpStream stream = co_await phone::connect_tcp(host, port);
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state, {}, limits);
        stream.close();
        co_return 0;
    }());
    std::cout << "Reconectado\n";
    return 0;
}

/// Reconnects and asks the PC to forget this phone, as the phone's "unlink" does.
int command_revoke(const Arguments& arguments)
{
    const phone::PhoneState state = phone::load_phone_state(arguments.state_path);
    if (!state.paired()) {
        throw ValueError("El teléfono no está vinculado");
    }
    const std::string host = option(arguments, "host", state.host);
    const std::uint16_t port =
        arguments.options.contains("port") ? parse_port(arguments.options.at("port")) : port_number(state.port);
    json::Object fields;
    fields["type"] = json::Value(std::string("revokeLink"));
    fields["windowsDeviceId"] = json::Value(state.windows_device_id);
    const json::Value request(std::move(fields));
    const json::Value answer = run([&]() -> asio::awaitable<json::Value> {
        TcpStream stream = co_await phone::connect_tcp(host, port);
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state);
        co_await write_encrypted_json(stream, channel, request);
        json::Value reply = co_await read_encrypted_json(stream, channel);
        stream.close();
        co_return reply;
    }());
    if (json::get_string(answer, "type") != "revoked") {
        throw ValueError("La PC no confirmó la revocación");
    }
    std::cout << "Vínculo revocado\n";
    return 0;
}

int command_unlock(const Arguments& arguments)
{
    if (arguments.positional.size() != 1) {
        print_usage();
        return EXIT_USAGE;
    }
    phone::UnlockOptions options;
    options.deadlines = deadlines(arguments);
    const phone::PhoneState state = phone::load_phone_state(arguments.state_path);
    const UnlockOffer offer = UnlockOffer::from_qr_payload(arguments.positional[0]);
    const std::string host = option(arguments, "host", offer.host);
    const std::uint16_t port = port_number(offer.port);
    run([&]() -> asio::awaitable<int> {
        TcpStream stream = co_await phone::connect_tcp(host, port);
        phone::UnlockResult result = co_await phone::unlock(stream, stream, offer, state, options);
        stream.close();
        co_return 0;
    }());
    std::cout << "Sesión desbloqueada\n";
    return 0;
}

/// Reconnects the paired phone and runs one sync exchange on the open session.
template <typename Body> json::Value in_session(const Arguments& arguments, Body body)
{
    const phone::PhoneState state = phone::load_phone_state(arguments.state_path);
    if (!state.paired()) {
        throw ValueError("El teléfono no está vinculado");
    }
    const std::string host = option(arguments, "host", state.host);
    const std::uint16_t port =
        arguments.options.contains("port") ? parse_port(arguments.options.at("port")) : port_number(state.port);
    return run([&]() -> asio::awaitable<json::Value> {
        TcpStream stream = co_await phone::connect_tcp(host, port);
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state);
        json::Value result = co_await body(phone::SyncSession { stream, stream, channel });
        stream.close();
        co_return result;
    }());
}

json::Value cursor_option(const Arguments& arguments)
{
    const std::string cursor = option(arguments, "cursor", "");
    return cursor.empty() ? json::Value() : json::Value(cursor);
}

Bytes read_bytes(const std::filesystem::path& path)
{
    const std::string content = read_file(path, 524288000);
    return Bytes(content.begin(), content.end());
}

void write_bytes(const std::filesystem::path& path, const Bytes& content)
{
    atomic_write(path, std::string(content.begin(), content.end()));
}

int command_sync(const Arguments& arguments)
{
    const std::string& command = arguments.command;
    json::Value result;
    if (command == "push" && arguments.positional.size() == 1) {
        json::Value operations = json::parse(read_file(arguments.positional[0], 64 * 1024 * 1024));
        if (operations.is_object()) {
            operations = operations.at("operations");
        }
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            co_return co_await phone::push(session, operations.as_array());
        });
    } else if (command == "settings" && arguments.positional.size() == 1) {
        const json::Value push = json::parse(read_file(arguments.positional[0], MAX_HANDSHAKE_BYTES));
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            co_return co_await phone::request(session, push);
        });
    } else if (command == "pull") {
        const std::int64_t limit = text::parse_int(option(arguments, "limit", "100")).value_or(100);
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            phone::PullResult pulled = co_await phone::pull_all(session, cursor_option(arguments), limit);
            json::Object out;
            out["operations"] = std::move(pulled.operations);
            out["cursor"] = pulled.cursor;
            out["pages"] = pulled.pages;
            co_return json::Value(std::move(out));
        });
    } else if (command == "ack" && !arguments.positional.empty()) {
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            co_return co_await phone::acknowledge(session, arguments.positional, cursor_option(arguments));
        });
    } else if (command == "status") {
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            co_return co_await phone::status(session);
        });
    } else if (command == "bootstrap" && arguments.options.contains("out")) {
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            phone::BootstrapResult bootstrap = co_await phone::bootstrap(session);
            write_bytes(arguments.options.at("out"), bootstrap.archive);
            json::Object out;
            out["ready"] = bootstrap.ready;
            out["accepted"] = bootstrap.accepted;
            co_return json::Value(std::move(out));
        });
    } else if (command == "upload" && arguments.positional.size() == 1) {
        const Bytes content = read_bytes(arguments.positional[0]);
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            co_return json::Value(co_await phone::upload(session, content));
        });
    } else if (command == "download" && arguments.positional.size() == 1 && arguments.options.contains("out")) {
        result = in_session(arguments, [&](phone::SyncSession session) -> asio::awaitable<json::Value> {
            const Bytes content = co_await phone::download(session, arguments.positional[0]);
            write_bytes(arguments.options.at("out"), content);
            co_return json::Value(static_cast<std::int64_t>(content.size()));
        });
    } else {
        print_usage();
        return EXIT_USAGE;
    }
    std::cout << json::pretty(result) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> arguments = parse_arguments(argc, argv);
    if (!arguments) {
        print_usage();
        return EXIT_USAGE;
    }
    try {
        if (arguments->command == "init") {
            return command_init(*arguments);
        }
        if (arguments->command == "show") {
            return command_show(*arguments);
        }
        if (arguments->command == "pair") {
            return command_pair(*arguments);
        }
        if (arguments->command == "reconnect") {
            return command_reconnect(*arguments);
        }
        if (arguments->command == "unlock") {
            return command_unlock(*arguments);
        }
        if (arguments->command == "revoke") {
            return command_revoke(*arguments);
        }
        return command_sync(*arguments);
    } catch (const phone::PeerRejection& rejection) {
        std::cerr << "Rechazado: " << rejection.type() << " " << rejection.code() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n";
        return 1;
    }
}
