#include "shop_words.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qor::big_shop::detail {

namespace {

using Words = std::string_view;

constexpr std::array<Words, 40> FIRST_NAMES = { "José",
    "María",
    "Andrés",
    "Sofía",
    "Ángel",
    "Jesús",
    "Inés",
    "Raúl",
    "Lucía",
    "Begoña",
    "Nicolás",
    "Martín",
    "Óscar",
    "Valentina",
    "Camila",
    "Sebastián",
    "Matías",
    "Zoé",
    "Joaquín",
    "Iván",
    "Mónica",
    "Verónica",
    "Héctor",
    "Rubén",
    "Ramón",
    "Noelia",
    "Elena",
    "Carlos",
    "Luis",
    "Ana",
    "Juan",
    "Pedro",
    "Gabriela",
    "Daniela",
    "Tomás",
    "Simón",
    "Adrián",
    "Araceli",
    "Dulce María",
    "Juan Pablo" };

constexpr std::array<Words, 40> SURNAMES = { "Pérez",
    "González",
    "Rodríguez",
    "Fernández",
    "López",
    "Martínez",
    "Sánchez",
    "Gómez",
    "Díaz",
    "Hernández",
    "Muñoz",
    "Álvarez",
    "Jiménez",
    "Ramírez",
    "Núñez",
    "Castaño",
    "Peña",
    "Ibáñez",
    "Ortiz",
    "Vásquez",
    "Rojas",
    "Medina",
    "Suárez",
    "Acuña",
    "Báez",
    "Quiñones",
    "Chávez",
    "Gutiérrez",
    "Márquez",
    "Cortés",
    "De la Cruz",
    "Del Río",
    "Guzmán",
    "Mejía",
    "Ríos",
    "Salazar",
    "Toro",
    "Urbina",
    "Zúñiga",
    "Ávila" };

constexpr std::array<Words, 12> AREA_CODES = {
    "412", "414", "416", "424", "426", "212", "241", "261", "281", "809", "829", "849"
};

constexpr std::array<Words, 16> STREETS = { "Av. Bolívar",
    "Calle Miranda",
    "Av. Las Acacias",
    "Calle Sucre",
    "Urb. El Paraíso",
    "Av. Andrés Bello",
    "Calle Los Mangos",
    "Sector La Peña",
    "Av. Libertador",
    "Calle Real de Sabana Grande",
    "Res. Los Próceres",
    "Barrio San José",
    "Av. Duarte",
    "Calle El Conde",
    "Ensanche Naco",
    "Los Jardines del Ávila" };

constexpr std::array<Words, 12> TRADE_WORDS = { "Celulares",
    "Tecno",
    "Cell Shop",
    "Distribuidora",
    "Accesorios",
    "Comunicaciones",
    "Movil Plus",
    "Digital",
    "Inversiones",
    "Multiservicios",
    "Repuestos",
    "Smart" };

struct Model
{
    Words marca;
    Words modelo;
    int list_price;
};

constexpr std::array<Model, 32> MODELS = { {
    { "Samsung", "Galaxy A14", 180 },
    { "Samsung", "Galaxy A24", 230 },
    { "Samsung", "Galaxy A34 5G", 320 },
    { "Samsung", "Galaxy A54 5G", 420 },
    { "Samsung", "Galaxy S21 FE", 520 },
    { "Samsung", "Galaxy S23", 850 },
    { "Samsung", "Galaxy Note 10+", 400 },
    { "Apple", "iPhone 11", 450 },
    { "Apple", "iPhone 12", 550 },
    { "Apple", "iPhone 13", 650 },
    { "Apple", "iPhone 13 Pro Max", 900 },
    { "Apple", "iPhone 14", 780 },
    { "Apple", "iPhone 15 Pro", 1100 },
    { "Apple", "iPhone XR", 300 },
    { "Xiaomi", "Redmi Note 12", 200 },
    { "Xiaomi", "Redmi Note 13 Pro", 320 },
    { "Xiaomi", "Redmi 12C", 130 },
    { "Xiaomi", "Poco X5 Pro", 300 },
    { "Xiaomi", "Mi 11 Lite", 280 },
    { "Motorola", "Moto G54", 200 },
    { "Motorola", "Moto E13", 110 },
    { "Motorola", "Moto G84", 260 },
    { "Motorola", "Edge 40", 450 },
    { "Huawei", "P30 Lite", 220 },
    { "Huawei", "Y9 Prime", 180 },
    { "Honor", "X8a", 210 },
    { "Tecno", "Spark 10 Pro", 160 },
    { "Tecno", "Camon 20", 230 },
    { "Infinix", "Hot 30", 150 },
    { "ZTE", "Blade A73", 120 },
    { "Oppo", "A78", 240 },
    { "Realme", "C55", 190 },
} };

constexpr std::array<Words, 8> COLOURS = { "Negro", "Blanco", "Azul", "Verde", "Morado", "Dorado", "Gris", "Rojo" };
constexpr std::array<Words, 5> CAPACITIES = { "64GB", "128GB", "256GB", "512GB", "1TB" };
constexpr std::array<Words, 4> PHONE_CONDITIONS = { "Nuevo", "Grado A", "Grado B", "Refurbished" };
constexpr std::array<Words, 5> INTAKE_CONDITIONS = { "Excelente", "Bueno", "Rayado", "Pantalla Rota", "Mojado" };

struct FaultWords
{
    Words text;
    int price;
};

constexpr std::array<FaultWords, 16> FAULTS = { {
    { "Pantalla rota, no da imagen", 90 },
    { "Pantalla rota, el táctil funciona", 75 },
    { "No carga", 25 },
    { "Batería se descarga rápido", 40 },
    { "Puerto de carga dañado", 30 },
    { "Se mojó y no enciende", 60 },
    { "Cámara trasera no enfoca", 45 },
    { "Altavoz no suena en llamadas", 25 },
    { "Botón de encendido no funciona", 20 },
    { "Micrófono: no lo escuchan", 25 },
    { "Se reinicia solo", 30 },
    { "Olvidó la contraseña, quiere formateo", 15 },
    { "Tapa trasera rota", 35 },
    { "No lee la SIM", 30 },
    { "Wi-Fi se desconecta", 35 },
    { "Cambio de glass (vidrio frontal)", 55 },
} };

constexpr std::array<Words, 10> NOTES = { "Se cambió el módulo completo.",
    "Cliente trae cargador.",
    "Equipo con golpe en la esquina superior.",
    "Se recomienda cambiar la batería.",
    "Se limpió la placa con alcohol isopropílico.",
    "Repuesto pedido al proveedor.",
    "Probar 24 h antes de entregar.",
    "Sin SIM ni memoria.",
    "Garantía de la pantalla: 30 días.",
    "Se respaldaron fotos antes de formatear." };

struct ArticleKind
{
    Words category;
    Words pattern; // '@' is replaced by a model, '#' by a brand, '%' by a size
    double low_cost;
    double high_cost;
};

constexpr std::array<ArticleKind, 14> ARTICLES = { {
    { "Cargadores", "Cargador # % USB-C", 3.0, 18.0 },
    { "Cargadores", "Cargador de carro # %", 2.5, 9.0 },
    { "Cables", "Cable USB-C a USB-C # %", 1.0, 6.0 },
    { "Cables", "Cable Lightning # %", 1.5, 8.0 },
    { "Protectores", "Vidrio templado @", 0.5, 3.0 },
    { "Protectores", "Protector de cámara @", 0.5, 2.5 },
    { "Fundas", "Funda silicona @", 1.0, 5.0 },
    { "Fundas", "Funda antigolpe @", 2.0, 8.0 },
    { "Audio", "Audífonos inalámbricos # %", 6.0, 40.0 },
    { "Audio", "Corneta Bluetooth # %", 8.0, 45.0 },
    { "Repuestos", "Pantalla @ (OLED)", 18.0, 120.0 },
    { "Repuestos", "Batería @", 6.0, 25.0 },
    { "Repuestos", "Pin de carga @", 1.5, 6.0 },
    { "Accesorios", "Memoria microSD # %", 3.0, 20.0 },
} };

constexpr std::array<Words, 10> BRANDS = {
    "Samsung", "Xiaomi", "Anker", "Baseus", "JBL", "Sony", "Ugreen", "Kingston", "SanDisk", "Genérico"
};
constexpr std::array<Words, 10> SIZES = { "20W", "25W", "33W", "65W", "1 m", "2 m", "32GB", "64GB", "128GB", "Pro" };

std::string replace_all(std::string text, char mark, std::string_view with)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
        text.replace(at, 1, with);
    }
    return text;
}

/// An amount rounded down to a multiple of `step` (a power-of-two fraction, so sums of them stay exact).
double in_steps(double amount, double step)
{
    return static_cast<double>(static_cast<std::int64_t>(amount / step)) * step;
}

/// Capitals of the ASCII letters and of the Latin-1 lower-case letters, as caps lock types them.
std::string caps(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            out += text[i];
            out += static_cast<char>(next >= 0xA0 && next <= 0xBE && next != 0xB7 ? next - 0x20 : next);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string person_name(Random& random)
{
    std::string name(random.pick(FIRST_NAMES));
    name += ' ';
    name += random.pick(SURNAMES);
    if (random.chance(0.7)) {
        name += ' ';
        name += random.pick(SURNAMES);
    }
    const double style = random.unit();
    if (style < 0.06) {
        return caps(name);
    }
    if (style < 0.12) {
        return "  " + name + " ";
    }
    if (style < 0.18) {
        const auto blank = name.find(' ');
        return name.substr(0, blank) + "   " + name.substr(blank + 1);
    }
    return name;
}

std::string phone_text(std::int64_t index, Random& random)
{
    // A bijection of 0..9,999,999 (3^14 is prime to 10): unique digits that do not read as a count.
    const std::int64_t number = (index % 10'000'000 * 4'782'969 + 1'234'567) % 10'000'000;
    std::string digits = std::to_string(number);
    digits.insert(0, 7 - digits.size(), '0');
    const std::string area(random.pick(AREA_CODES));
    const std::string head = digits.substr(0, 3);
    const std::string tail = digits.substr(3);
    switch (random.between(0, 5)) {
    case 0:
        return "+58 (" + area + ") " + head + "-" + tail;
    case 1:
        return "0" + area + "-" + head + "." + tail;
    case 2:
        return "+1 (" + area + ") " + head + "-" + tail;
    case 3:
        return "(0" + area + ") " + head + " " + tail;
    case 4:
        return "+58" + area + digits;
    default:
        return "0" + area + " " + head + " " + tail.substr(0, 2) + " " + tail.substr(2);
    }
}

std::string address(Random& random)
{
    std::string text(random.pick(STREETS));
    text += random.chance(0.5) ? ", casa " : ", edif. ";
    text += std::to_string(random.between(1, 250));
    return text;
}

std::string reseller_name(Random& random)
{
    std::string name(random.pick(TRADE_WORDS));
    name += ' ';
    name += random.chance(0.5) ? random.pick(FIRST_NAMES) : random.pick(SURNAMES);
    return name;
}

Article article(Random& random)
{
    const ArticleKind& kind = random.pick(ARTICLES);
    const Model& model = random.pick(MODELS);
    std::string name(kind.pattern);
    name = replace_all(name, '@', std::string(model.marca) + " " + std::string(model.modelo));
    name = replace_all(name, '#', random.pick(BRANDS));
    name = replace_all(name, '%', random.pick(SIZES));
    const double cost = kind.low_cost + (kind.high_cost - kind.low_cost) * random.unit() * random.unit();
    return { std::move(name), std::string(kind.category), std::max(0.25, in_steps(cost, 0.25)) };
}

std::string barcode(std::int64_t index)
{
    // "779", nine digits from a bijection of the index (3^18 is prime to 10), then the EAN check digit.
    const std::int64_t body = (index % 1'000'000'000 * 387'420'489 + 104'729) % 1'000'000'000;
    std::string digits = std::to_string(body);
    digits.insert(0, 9 - digits.size(), '0');
    digits = "779" + digits;
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
    }
    digits += static_cast<char>('0' + (10 - sum % 10) % 10);
    return digits;
}

Device device(Random& random)
{
    const Model& model = random.pick(MODELS);
    return { std::string(model.marca), std::string(model.modelo), model.list_price };
}

std::string imei(Random& random)
{
    std::string digits = "35";
    for (int i = 0; i < 12; ++i) {
        digits += static_cast<char>('0' + random.between(0, 9));
    }
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        int d = digits[i] - '0';
        if (i % 2 == 1) {
            d *= 2;
            d = d > 9 ? d - 9 : d;
        }
        sum += d;
    }
    digits += static_cast<char>('0' + (10 - sum % 10) % 10);
    return digits;
}

std::string phone_colour(Random& random)
{
    return std::string(random.pick(COLOURS));
}

std::string phone_capacity(Random& random)
{
    // The smaller sizes are the common ones.
    const auto at = static_cast<std::size_t>(random.unit() * random.unit() * CAPACITIES.size());
    return std::string(CAPACITIES[at]);
}

std::string phone_condition(Random& random)
{
    return std::string(random.pick(PHONE_CONDITIONS));
}

std::string intake_condition(Random& random)
{
    return std::string(random.pick(INTAKE_CONDITIONS));
}

Fault fault(Random& random)
{
    const FaultWords& words = random.pick(FAULTS);
    return { std::string(words.text), words.price };
}

std::string device_lock(Random& random)
{
    const double kind = random.unit();
    if (kind < 0.30) {
        return "Sin Bloqueo";
    }
    if (kind < 0.65) {
        return "PIN: " + std::to_string(random.between(1000, 9999));
    }
    if (kind < 0.75) {
        return "Pass: " + std::string(random.pick(SURNAMES)) + std::to_string(random.between(10, 99));
    }
    if (kind < 0.80) {
        return "Sin Patrón";
    }
    std::string pattern = "Patrón: ";
    const auto length = random.between(4, 7);
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i < length; ++i) {
        std::int64_t dot = random.between(1, 9);
        if (dot == previous) {
            dot = dot % 9 + 1;
        }
        pattern += (i == 0 ? "" : "-") + std::to_string(dot);
        previous = dot;
    }
    return pattern;
}

std::string technician_note(Random& random)
{
    return random.chance(0.6) ? std::string() : std::string(random.pick(NOTES));
}

} // namespace qor::big_shop::detail
