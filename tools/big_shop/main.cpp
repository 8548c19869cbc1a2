// qor-big-shop: writes the generated shop into a data folder the program opens with QOR_RARORIVE_DATA_DIR.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "big_shop.hpp"
#include "core/support/text.hpp"

namespace {

constexpr std::string_view USAGE =
    "uso: qor-big-shop --out CARPETA [--scale F] [--older] [--last-day AAAA-MM-DD] [--seed N]\n";

struct Arguments
{
    std::filesystem::path out;
    double scale = 1.0;
    qor::big_shop::ShopOptions options;
};

/// The arguments, or nullopt (after saying why) when they cannot be read.
std::optional<Arguments> read_arguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--older") {
            arguments.options.format = qor::big_shop::FileFormat::Older;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "falta el valor de " << name << "\n";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--out") {
            arguments.out = value;
        } else if (name == "--scale") {
            const auto scale = qor::text::parse_double(value);
            if (!scale) {
                std::cerr << "escala no válida: " << value << "\n";
                return std::nullopt;
            }
            arguments.scale = *scale;
        } else if (name == "--last-day") {
            arguments.options.last_day = value;
        } else if (name == "--seed") {
            const auto seed = qor::text::parse_int(value);
            if (!seed || *seed < 0) {
                std::cerr << "semilla no válida: " << value << "\n";
                return std::nullopt;
            }
            arguments.options.seed = static_cast<std::uint64_t>(*seed);
        } else {
            std::cerr << "opción desconocida: " << name << "\n";
            return std::nullopt;
        }
    }
    if (arguments.out.empty()) {
        std::cerr << "falta --out\n";
        return std::nullopt;
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    auto arguments = read_arguments(argc, argv);
    if (!arguments) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        arguments->options.size = qor::big_shop::ShopSize {}.scaled(arguments->scale);
        const auto started = std::chrono::steady_clock::now();
        const auto facts = qor::big_shop::generate_shop(arguments->out, arguments->options);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::cout << "Tienda escrita en " << facts.database.string() << " ("
                  << std::filesystem::file_size(facts.database) / (1024 * 1024) << " MB, " << took.count()
                  << " s), del " << facts.first_day << " al " << facts.last_day << ":\n"
                  << "  " << facts.customers << " clientes, " << facts.products << " productos, " << facts.phones
                  << " teléfonos (" << facts.phone_photos << " con foto), " << facts.repairs << " reparaciones\n"
                  << "  " << facts.sales << " ventas con " << facts.sale_lines << " líneas, " << facts.ledger_movements
                  << " movimientos de cuenta, " << facts.resellers << " revendedores\n"
                  << "  " << facts.inspections << " inspecciones (" << facts.inspection_captures << " fotos, "
                  << facts.damage_markers << " daños), " << facts.invoices << " facturas, " << facts.cash_summaries
                  << " cuadres\n"
                  << "Ábrala con QOR_RARORIVE_DATA_DIR=" << facts.database.parent_path().string() << "\n";
    } catch (const std::exception& failure) {
        std::cerr << "qor-big-shop: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
