// Writes PNG screenshots of the home page and of every screen (intake, workshop, stock, point of sale,
// settings, status board, warranties, customers, documents, finance, resellers, cash summaries, inspection
// viewer, linked phones, the assistant panel) and of their dialogs (intake result, customer form and
// ledger, reseller form and payment, new product, workshop edit), dark and light, for review:
//     ui_screenshots <output folder>
// The data directory is a temporary folder, so nothing is written beside the sources.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/assistant/types.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "ui/activation/activation_view.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/assistant/assistant_action_cards.hpp"
#include "ui/views/assistant/assistant_chat.hpp"
#include "ui/views/pos/pos_catalog.hpp"

namespace {

// Supplies fixed figures to the home page, so its chart and counters hold the same values in each
// shot and do not depend on the rows in the sample database. Only the day labels come from a call.
// The main loop hands one instance to each dashboard through DashboardOptions.
class SampleFigures final : public qor::ui::DashboardFigureSource
{
public:
    qor::ui::DashboardFigures load() override
    {
        qor::ui::DashboardFigures figures;
        // Seven values, one for each label below. The last one, 14320, is today's and is repeated
        // in sales_today, so change the two together.
        figures.sales_by_day = { 8200, 12650.5, 9800, 15420, 11030, 17890.75, 14320 };
        figures.day_labels = qor::ui::last_seven_day_labels();
        figures.sales_today = 14320;
        figures.repairs_in_progress = 12;
        figures.repairs_ready = 5;
        figures.low_stock_products = 3;
        return figures;
    }
};

/// A shop with two months of sales and repairs up to today, for the finance and cash summary screens.
std::shared_ptr<qor::persistence::Database> sample_shop(const std::filesystem::path& folder)
{
    // The database is a file inside the given folder, so the folder must exist first and outlive
    // the returned pointer. Callers share ownership, which lets each page hold the same shop.
    auto database = std::make_shared<qor::persistence::Database>((folder / "shop.db").string());
    // Takes whatever init_db reports and is dropped on return, which keeps the program's own
    // output to one line per picture.
    std::ostringstream log;
    database->init_db(log);
    auto session = database->SessionLocal();
    // Dates below count back from midnight of the current local day, so the sales and repairs stay
    // recent whenever the program runs.
    const qor::DateTime today = qor::midnight(qor::local_now());
    const char* names[] = { "Ana Pérez", "Luis Gómez", "María Rodríguez", "Carlos Díaz", "Sofía Núñez" };
    const char* brands[] = { "Samsung", "Apple", "Xiaomi", "Motorola" };
    const char* models[] = { "Galaxy A54", "iPhone 13", "Redmi Note 12", "Moto G84" };
    unsigned seed = 7;
    // A small linear congruential generator with a fixed seed, so each run builds the same
    // amounts. Unsigned overflow wraps by definition, and the shift drops the low bits, which
    // repeat quickly in such a generator. The result lies in 0 to range - 1, and range must not be
    // zero. With 32-bit unsigned, seed 7 becomes 3429651764, shifted 13397077, and modulo 5 gives
    // 2. Each call advances the shared seed, so an added or moved call changes the values drawn
    // after it.
    const auto next = [&seed](unsigned range) {
        seed = seed * 1103515245U + 12345U;
        return (seed >> 8) % range;
    };
    // Matched to the names by index. The formats differ on purpose of display, and the third
    // customer has no phone, so screens must cope with an empty one.
    const char* phones[] = { "809-555-0101", "829-555-0199", "", "849 555 0123", "+1 809 555 0144" };
    const char* addresses[] = { "Calle El Conde 12, Santo Domingo", "", "Av. 27 de Febrero 301", "", "Santiago" };
    for (int i = 0; i < 5; ++i) {
        qor::persistence::ClienteDB cliente;
        cliente.id = "client-" + std::to_string(i);
        cliente.set_nombre(std::string(names[i]));
        cliente.set_telefono(std::string(phones[i]));
        cliente.direccion = addresses[i];
        // The first customer is 30 days old and the fifth 26, so their creation dates differ.
        cliente.createdAt = today - std::chrono::days(30 - i);
        session.add(cliente);
    }
    // Day 0 is today and day 59 the oldest, which covers the current month and earlier ones for
    // the reports.
    for (int day = 0; day < 60; ++day) {
        // Gives 1 to 5 sales, so no day is empty. The first draw is 2, so today gets 3.
        const int sales = 1 + static_cast<int>(next(5));
        for (int i = 0; i < sales; ++i) {
            qor::persistence::VentaDB venta;
            venta.id = "sale-" + std::to_string(day) + "-" + std::to_string(i);
            // 540 minutes is 09:00 and the draw adds 0 to 599, so sales fall between 09:00 and
            // 18:59. Today's may therefore lie later than the present moment.
            venta.fecha = today - std::chrono::days(day) + std::chrono::minutes(540 + next(600));
            venta.totalVenta = 800.0 + next(9000);
            // The cost is 45% to 74% of the total, so each sale shows a profit: a sale of 2000
            // costs between 900 and 1480. The total is dereferenced here, so it has to be set
            // before this line.
            venta.totalCosto = *venta.totalVenta * (0.45 + next(30) / 100.0);
            venta.nombreCliente = names[next(5)];
            session.add(venta);
        }
        // Every second day has one repair, 30 in all, and the day number alone is enough to keep
        // their ids distinct.
        if (day % 2 == 0) {
            qor::persistence::EquipoDB equipo;
            equipo.id = "repair-" + std::to_string(day);
            // One draw serves both the name and the id, so the repair points at the customer it
            // names. Two draws could pair one customer's name with another's id.
            const unsigned client = next(5);
            equipo.nombreCliente = names[client];
            equipo.clientId = "client-" + std::to_string(client);
            equipo.serial = "SN" + std::to_string(100200 + day);
            // The same index picks brand and model, which keeps real pairs together.
            const unsigned model = next(4);
            equipo.marca = brands[model];
            equipo.modelo = models[model];
            // The block further down overwrites this for day 0 and from day 6 on. What remains is
            // one repair in review (day 2) and one just received (day 4); the others end as
            // delivered.
            equipo.estado = day == 2 ? "En Revisión" : day == 4 ? "Recibido" : day < 6 ? "Reparado" : "Entregado";
            // Day 36 divides by 3 and gets 30 days, while day 58 gets 60, so the warranties differ
            // in length as well as in start.
            equipo.diasGarantia = day % 3 == 0 ? 30 : 60;
            equipo.precio = 1500.0 + next(6000);
            // A deposit of 40%, so a price of 5000 has 2000 paid. It reads the price, which must
            // be set first.
            equipo.abono = *equipo.precio * 0.4;
            equipo.recibimiento = today - std::chrono::days(day) + std::chrono::hours(10);
            // Delivered repairs get their delivery date here, at 17:00 on the day they came in at
            // 10:00, so delivery never precedes reception. The two open repairs keep no delivery
            // date.
            if (day >= 6 || day == 0) {
                equipo.estado = "Entregado";
                equipo.fechaEntrega = today - std::chrono::days(day) + std::chrono::hours(17);
            }
            session.add(equipo);
        }
    }
    // Rows cover the cases the stock screen has to show: a product without a barcode, one below
    // its minimum (3 of 5), one sold out (0 of 4) and one with a minimum of 0.
    const struct
    {
        const char* nombre;
        const char* codigo;
        const char* categoria;
        double costo;
        double venta;
        std::int64_t cantidad;
        std::int64_t minimo;
    } products[] = {
        { "Cargador USB-C 25W", "750100200301", "Cargadores", 350, 750, 24, 5 },
        { "Funda silicona iPhone 13", "750100200302", "Fundas", 120, 400, 3, 5 },
        { "Protector de pantalla 9H", "", "Protectores", 40, 250, 60, 10 },
        { "Audífonos Bluetooth", "750100200304", "Audio", 900, 1800, 7, 0 },
        { "Cable Lightning 1 m", "750100200305", "Cables", 90, 300, 0, 4 },
    };
    for (const auto& p : products) {
        qor::persistence::ProductoDB producto;
        producto.id = std::string("product-") + p.nombre;
        producto.nombre = p.nombre;
        // An empty code leaves the field at its default instead of storing an empty string as a
        // barcode.
        if (*p.codigo != '\0') {
            producto.codigoBarras = p.codigo;
        }
        producto.category = p.categoria;
        producto.precioCompra = p.costo;
        producto.precioVenta = p.venta;
        // Stored as 85% of the selling price, which gives 637.50 for the charger at 750. In each
        // row this stays above the purchase cost.
        producto.descuento = p.venta * 0.85;
        producto.cantidad = p.cantidad;
        producto.min_stock = p.minimo;
        session.add(producto);
    }
    // The bound of 4 is the length of brands and models, which are indexed directly; raise it only
    // together with those arrays.
    for (int i = 0; i < 4; ++i) {
        qor::persistence::TelefonoDB telefono;
        telefono.id = "phone-" + std::to_string(i);
        telefono.marca = brands[i];
        telefono.modelo = models[i];
        // "35" and a 13-digit number make the 15 digits of an IMEI. The step keeps them distinct:
        // for i = 3 the result is 351000000023757. The LL suffix makes the product a 64-bit one.
        telefono.imei1 = "35" + std::to_string(1000000000000 + 7919LL * i);
        telefono.condicion = i % 2 == 0 ? "Grado A" : "Nuevo";
        telefono.precioCompra = 9000.0 + 2500 * i;
        // The selling price rises faster than the cost, so the margin grows from 3500 for the
        // first phone to 5000 for the fourth.
        telefono.precioVenta = 12500.0 + 3000 * i;
        telefono.cantidad = 1 + i;
        session.add(telefono);
    }
    // Balances include a large debt, a zero and a negative one, and one reseller has no phone, so
    // the list and its totals meet each of these cases.
    const struct
    {
        const char* name;
        const char* phone;
        double balance;
        int cutoff;
        bool vip;
    } resellers[] = {
        { "Distribuidora Mariana", "+1 809-555-0101", 18450.5, 15, true },
        { "Accesorios José", "809-555-0177", 3200.0, 28, false },
        { "Cellmania del Este", "", 0.0, 10, false },
        { "TecnoPlaza", "829 555 0199", -450.0, 5, true },
        { "Luis Gómez", "849-555-0123", 7600.0, 1, false },
    };
    for (const auto& r : resellers) {
        qor::persistence::RevendedorDB reseller;
        reseller.id = std::string("reseller-") + r.name;
        reseller.nombre = r.name;
        reseller.telefono = r.phone;
        reseller.saldo_actual = r.balance;
        reseller.dia_corte = r.cutoff;
        reseller.es_vip = r.vip;
        // The same limit for each reseller, which puts two balances, 18450.50 and 7600, above it
        // and the other three below.
        reseller.limite_credito = 5000.0;
        session.add(reseller);
    }
    // One commit stores the whole shop, so nothing is kept if an earlier step throws.
    session.commit();
    return database;
}

// Waits while the event loop keeps running. A plain sleep would block the timers, repaints and
// queued calls that the screens need before a picture is taken. Each pass handles events for up to
// 20 ms and returns early when none are pending, so the wait lasts at least the given time and can
// run slightly over. Events may change or delete widgets, so pointers held across a call rely on
// the screen staying in place.
void settle(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

/// A few sales and repair orders for the documents centre.
void add_sample_documents(qor::persistence::Database& database)
{
    (void)database.get_or_create_local_user();
    auto session = database.SessionLocal();
    const char* customers[] = { "María Fernanda Núñez", "", "Luis Gómez", "Carmen Rosario", "Pedro Almonte" };
    for (int i = 0; i < 5; ++i) {
        qor::persistence::VentaDB venta;
        // Shaped like a UUID: the four letters and digits plus a four-digit number fill the first
        // group of eight, as in 5A1E1000. Sales and repairs start differently, so their ids cannot
        // clash.
        venta.id = "5A1E" + std::to_string(1000 + i) + "-7c1e-4f2a-9b3d-0c1d2e3f4a5b";
        // Fixed dates, unlike those of sample_shop, which follow the clock. Sales run back from 17
        // December at 10:15 to 13 December at 14:15.
        venta.fecha = qor::make_datetime(2026, 12, 17 - i, 10 + i, 15);
        venta.nombreCliente = customers[i];
        venta.totalVenta = 1250.5 * (i + 1);
        session.add(venta);
        qor::persistence::EquipoDB equipo;
        equipo.id = "7E9A" + std::to_string(2000 + i) + "-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        // A fixed id that stands for the local user, which is why the user is created at the top
        // of the function, before the repairs refer to it.
        equipo.user_id = 1;
        equipo.recibimiento = qor::make_datetime(2026, 12, 16 - i, 9, 30);
        // Shifted by two, so a sale and a repair of the same index name different customers. The
        // blank name falls on sale 1 and repair 4, giving both kinds of document one without a
        // customer.
        equipo.nombreCliente = customers[(i + 2) % 5];
        equipo.marca = i % 2 == 0 ? "Samsung" : "Apple";
        equipo.modelo = i % 2 == 0 ? "Galaxy A52" : "iPhone 13";
        equipo.estado = i % 2 == 0 ? "En Revisión" : "Reparado";
        equipo.condicion = "Bueno";
        equipo.falla = "Pantalla";
        equipo.precio = 3500;
        session.add(equipo);
    }
    session.commit();
}

// Renders the widget with its children into a pixmap, which works without a visible display, and
// writes it as the file type named by the extension. The widget must not be null. A failed write
// is printed and returned, not thrown, so one bad file does not stop the remaining pictures.
bool save(QWidget* window, const QString& path)
{
    const bool saved = window->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.toUtf8().constData());
    return saved;
}

} // namespace

namespace {

/// A link with two phones, one syncing and one revoked, for the linked-phones screen.
class SampleLink final : public qor::ui::LocalLinkControllerApi
{
public:
    bool has_unrevoked_device() override
    {
        return true;
    }
    void ensure_started() override
    {
    }
    std::optional<std::string> linked_device_name() override
    {
        return std::string("Pixel 8");
    }
    Unsubscribe subscribe_status(StatusListener) override
    {
        // The listener is dropped, so no status change ever arrives. The empty function gives the
        // caller something valid to call when it unsubscribes.
        return [] {};
    }
    Unsubscribe subscribe_data_changes(DataChangeListener) override
    {
        return [] {};
    }
    std::string link_status() const override
    {
        return "running";
    }
    std::optional<std::string> link_error() const override
    {
        return std::nullopt;
    }
    std::vector<qor::local_link::LinkedDeviceSummary> list_devices() override
    {
        qor::local_link::LinkedDeviceSummary pixel;
        pixel.mobile_device_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        pixel.device_name = "Pixel 8";
        pixel.platform = "android";
        // Only last_seen_at is set here and only revoked_at on the other phone; that difference is
        // what sets the two rows apart.
        pixel.last_seen_at = qor::utc_now();
        qor::local_link::LinkedDeviceSummary iphone;
        iphone.mobile_device_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
        iphone.device_name = "iPhone de Ana";
        iphone.platform = "ios";
        iphone.revoked_at = qor::utc_now();
        return { pixel, iphone };
    }
    std::optional<qor::json::Value> sync_status(const std::string&) override
    {
        // The device id is ignored, so both phones would get this answer: no pending conflicts and
        // three states, each an empty object.
        qor::json::Object status;
        status["pendingConflicts"] = qor::json::Value(0);
        status["states"] = qor::json::Value(qor::json::Array(3, qor::json::Value(qor::json::Object {})));
        return qor::json::Value(std::move(status));
    }
    void revoke(const std::string&) override
    {
    }
    bool session_unlocked() const override
    {
        return true;
    }
    void lock_session() override
    {
    }
    void create_pairing_offer(const std::string&, qor::ui::OfferCallback done) override
    {
        // Answers inside the call instead of later, so the offer is there as soon as the button's
        // click returns. It expires 180 seconds from now, well beyond the short waits before the
        // picture. The null second argument goes with a successful offer.
        done(qor::local_link::AccessOffer { "QOR-LINK:1:eyJzYW1wbGUiOiJwYWlyaW5nIn0",
                 qor::unix_seconds(qor::utc_now()) + 180 },
            nullptr);
    }
    void create_unlock_offer(const std::string&, qor::ui::OfferCallback) override
    {
    }
    void set_pairing_handler(qor::ui::PairingHandler handler) override
    {
        // Kept so that main can later act as the phone that asks to be paired.
        pairing_handler = std::move(handler);
    }
    void set_mobile_settings_handler(qor::ui::MobileSettingsHandler) override
    {
    }
    // Empty until a screen registers through set_pairing_handler. It is public because main calls
    // it directly, and that call needs the linked-phones screen to have been opened first.
    qor::ui::PairingHandler pairing_handler;
};

} // namespace

// Prepares the environment, builds one sample shop, then runs three loops: assistant cards, the
// access screen, and the whole dashboard. Each round creates its own page. Returns 0 when every
// picture was written, 1 when at least one failed and 2 when the output folder is missing from the
// command line.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_screenshots <output folder>\n");
        return 2;
    }
    // Lets the program run without a display, while a platform chosen by the caller is respected.
    // It must happen before QApplication is constructed, since that is when Qt loads its platform
    // plugin.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Removes the folder and its contents when destroyed. Being declared before the application,
    // the shop and the pages, it is destroyed after them, so their files stay available until they
    // are gone.
    QTemporaryDir data;
    // The last argument replaces a value already set, so a data folder configured in the caller's
    // environment is not used. It comes before the code that opens pages and databases.
    setenv("QOR_RARORIVE_DATA_DIR", data.path().toUtf8().constData(), 1);
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent folders too and accepts one that already exists. If it cannot create
    // the folder, the saves below report it by failing.
    QDir().mkpath(out);

    // One shop for every screen, with invoices for the documents centre; two pictures to attach on the
    // intake form.
    const auto shop = sample_shop(std::filesystem::path(data.path().toStdString()));
    const auto& database = shop;
    add_sample_documents(*database);
    QStringList pictures;
    // Plain blue for the front and orange for the back, so the two can be told apart in the
    // pictures. The order matters: later code takes front() and back() of the list.
    for (const auto& [name, colour] :
        { std::pair { "front.png", QColor(0x28, 0x63, 0xB8) }, std::pair { "back.png", QColor(0xE0, 0x8A, 0x1E) } }) {
        QImage picture(320, 240, QImage::Format_RGB32);
        // A new QImage holds uninitialised pixels, so it is filled before being saved.
        picture.fill(colour);
        pictures << data.path() + QStringLiteral("/") + QString::fromLatin1(name);
        picture.save(pictures.back());
    }

    // Repairs for the workshop board: every status, a photo and an inspection in progress.
    {
        auto session = shop->SessionLocal();
        // Inspections go in after the repairs they belong to.
        std::vector<qor::persistence::VisualInspectionDB> later_inspections;
        // Captures and markers wait too, because they carry the id of an inspection that is stored
        // later than the repairs. The three lists are written in that order after the loop.
        std::vector<qor::persistence::VisualCaptureDB> later_captures;
        std::vector<qor::persistence::VisualDamageMarkerDB> later_markers;
        // These arrays are read by the same index, so a new repair needs an entry in each and a
        // higher loop bound. The last row has neither name nor phone.
        const char* statuses[] = { "Recibido", "En Revisión", "Reparado", "Sin Reparación", "Entregado", "Reparado" };
        const char* names[] = { "Ana Martínez", "Luis Gómez", "Carmen Rosario", "Pedro Almonte", "Julia Castillo", "" };
        const char* devices[][2] = { { "Samsung", "Galaxy A54" },
            { "Apple", "iPhone 12" },
            { "Xiaomi", "Redmi Note 11" },
            { "Motorola", "Moto G32" },
            { "Huawei", "P30 Lite" },
            { "Apple", "iPad Air" } };
        for (int i = 0; i < 6; ++i) {
            qor::persistence::EquipoDB repair;
            // Random, so ids differ between runs. Code that looks for one of these repairs has to
            // go by its visible text, as the inspection viewer's part does.
            repair.id = qor::uuid::uuid4();
            repair.nombreCliente = names[i];
            repair.telefonoCliente = i == 5 ? "" : "809-555-01" + std::to_string(10 + i);
            repair.marca = devices[i][0];
            repair.modelo = devices[i][1];
            // Odd rows have no serial number; row 2 gets SN4521872.
            repair.serial = i % 2 ? "" : "SN" + std::to_string(4521870 + i);
            repair.falla = i == 1 ? "No carga, el puerto está flojo y se calienta" : "Pantalla rota";
            repair.estado = statuses[i];
            repair.precio = 1850.0 + 1250.5 * i;
            // Counts back from 10 March, so the last of the six came in on 5 March.
            repair.recibimiento = qor::make_datetime(2026, 3, 10 - i, 9, 30, 0);
            if (i == 0) {
                // Only this repair has a photo of its own, which gives the board a row with a
                // picture among rows without.
                repair.localImagePath = pictures.front().toStdString();
                // Entry and delivery inspections with photos and damage marks for the inspection viewer.
                for (const auto& [phase, score, day] :
                    { std::tuple { "ENTRY", 92, 10 }, std::tuple { "DELIVERY", 84, 12 } }) {
                    qor::persistence::VisualInspectionDB inspection;
                    inspection.id = qor::uuid::uuid4();
                    inspection.equipmentId = repair.id;
                    // The two phases differ in score, 92 against 84, and in date, 10 against 12
                    // March, so the comparison has something to show.
                    inspection.type = phase;
                    inspection.status = "COMPLETE";
                    inspection.score = score;
                    inspection.createdAt = qor::make_datetime(2026, 3, day, 9, 30, 0);
                    inspection.updatedAt = inspection.createdAt;
                    const char* angles[] = { "FRONT", "BACK", "LEFT", "CAMERAS" };
                    for (int a = 0; a < 4; ++a) {
                        qor::persistence::VisualCaptureDB capture;
                        capture.id = qor::uuid::uuid4();
                        capture.inspectionId = inspection.id;
                        capture.angle = angles[a];
                        // Alternates the two files: the blue one for FRONT and LEFT, the orange
                        // one for BACK and CAMERAS.
                        capture.localPath = pictures[a % 2].toStdString();
                        // Must match the size of the pictures drawn above, since nothing here
                        // reads it from the file.
                        capture.width = 320;
                        capture.height = 240;
                        capture.capturedAt = inspection.createdAt;
                        // Rises with the angle through 0.62, 0.71, 0.80 and 0.89, so no two
                        // captures of an inspection share a score.
                        capture.qualityScore = 0.62 + 0.09 * a;
                        later_captures.push_back(std::move(capture));
                    }
                    // Positions lie between 0 and 1. The scratch is open at entry and resolved at
                    // delivery, while the crack and the impact stay open in both. The phase is
                    // wrapped in std::string so that the text is compared and not the pointers.
                    const std::tuple<const char*, const char*, const char*, double, double, bool> marks[] = {
                        { "FRONT", "CRACK", "HIGH", 0.3, 0.4, false },
                        { "FRONT", "SCRATCH", "LOW", 0.7, 0.8, std::string(phase) == "DELIVERY" },
                        { "BACK", "IMPACT", "MEDIUM", 0.5, 0.2, false },
                    };
                    for (const auto& [angle, type, severity, x, y, resolved] : marks) {
                        qor::persistence::VisualDamageMarkerDB marker;
                        marker.id = qor::uuid::uuid4();
                        marker.inspectionId = inspection.id;
                        marker.angle = angle;
                        marker.type = type;
                        marker.severity = severity;
                        marker.x = x;
                        marker.y = y;
                        marker.note = std::string(type) == "CRACK" ? "Esquina superior izquierda" : "";
                        marker.resolved = resolved;
                        later_markers.push_back(std::move(marker));
                    }
                    // Moved only now, because the captures and markers above copy its id and its
                    // date; after the move those fields can no longer be relied on.
                    later_inspections.push_back(std::move(inspection));
                }
            }
            // A draft inspection with a single capture, for the state of an inspection in
            // progress. Here all three rows go straight into the session, the repair first, then
            // the inspection that names it, then the capture.
            if (i == 2) {
                qor::persistence::VisualInspectionDB inspection;
                inspection.id = qor::uuid::uuid4();
                inspection.equipmentId = repair.id;
                inspection.type = "CHECK_IN";
                inspection.status = "DRAFT";
                qor::persistence::VisualCaptureDB capture;
                capture.id = qor::uuid::uuid4();
                capture.inspectionId = inspection.id;
                capture.angle = "FRONT";
                capture.localPath = pictures.back().toStdString();
                session.add(std::move(repair));
                session.add(std::move(inspection));
                session.add(std::move(capture));
                // The repair has already been moved into the session, so the common add below must
                // be skipped or it would store a moved-from row.
                continue;
            }
            session.add(std::move(repair));
        }
        // Writes the repairs before the inspections that point at them are added.
        session.commit();
        for (auto& inspection : later_inspections) {
            session.add(std::move(inspection));
        }
        // Writes the inspections before their captures and markers are added.
        session.commit();
        for (auto& capture : later_captures) {
            session.add(std::move(capture));
        }
        for (auto& marker : later_markers) {
            session.add(std::move(marker));
        }
        session.commit();
    }

    // Turns false at the first failed picture and stays so, and it decides the exit code.
    bool ok = true;
    // Theme and language are required in practice; the size falls back to 1280 by 860. The card
    // shots pass a height of 0, since theirs is worked out from the width.
    struct Shot
    {
        const char* theme;
        const char* language;
        int width = 1280;
        int height = 860;
    };
    // The assistant's draft and report cards as the panel shows them, at a roomy width and at the panel's narrowest.
    for (const Shot shot :
        { Shot { "dark", "es", 420, 0 }, Shot { "light", "en", 420, 0 }, Shot { "dark", "fr", 360, 0 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        // Set before the localization is installed and the palette read, so that both follow this
        // shot's theme and language.
        preferences.update({ { "theme_mode", shot.theme }, { "language", shot.language } });
        qor::ui::install_localization(page);
        // Holds plain pointers to the page and its preferences, so both must outlive it.
        // Declaration order ensures this: the frame with the cards is destroyed first, then the
        // chat, then the page.
        qor::ui::AssistantChat chat;
        chat.page = &page;
        chat.palette = page.palette();
        chat.prefs = &preferences;
        chat.bot_text = [](const QString&, const QString&, const QString&) -> QWidget* { return nullptr; };
        chat.notify = [](const QString&, const QString&) {};
        qor::assistant::AssistantResponse draft;
        draft.kind = "whatsapp_draft";
        draft.title = "Recordatorio para María Pérez";
        draft.message = "Revisa el borrador: se abrirá WhatsApp y tú decides si enviarlo.";
        // Filled by position, so the order of the values has to follow the order of the fields in
        // WhatsAppDraft.
        draft.draft = qor::assistant::WhatsAppDraft { "d1",
            "c1",
            "María Pérez",
            "809-555-0101",
            "Hola María Pérez, te escribimos de Rarorive Tech Center. Tienes un saldo pendiente de RD$2,450.00. "
            "¿Podrías pasar esta semana?\nGracias.",
            qor::local_now(),
            true };
        qor::assistant::AssistantResponse report;
        report.kind = "report";
        report.title = "Cuadre de este mes";
        report.message = "Exporta el reporte como CSV para hojas de cálculo o como HTML para imprimir.";
        report.report_kind = "financial";
        report.context_query = "reporte de este mes";
        QFrame frame;
        // The style sheet below selects by this name, which keeps the canvas colour on the frame
        // itself and off the frames inside the cards.
        frame.setObjectName(QStringLiteral("cards_frame"));
        frame.setStyleSheet(qor::ui::velto::screen_style_sheet(chat.palette)
            + QStringLiteral("QFrame#cards_frame { background: %1; }")
                  .arg(qor::ui::velto::to_qcolor(chat.palette.canvas).name()));
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        // Adding a card to the layout makes it a child of the frame, which then deletes it.
        column->addWidget(qor::ui::whatsapp_card(draft, chat));
        column->addWidget(qor::ui::report_card(report, chat));
        frame.setFixedWidth(shot.width);
        // A window takes no height from its width by itself; the panel's scrolling list does.
        frame.show();
        // Gives styles and layout time to apply; the height asked for next depends on how the text
        // wraps at its final fonts.
        settle(200);
        // Goes through the layout, which adds up the wrapped cards. QWidget returns -1 here if
        // nothing in the layout depends on width, so the cards need their wrapping text.
        frame.setFixedHeight(frame.heightForWidth(shot.width));
        settle(200);
        // The save stands to the left of && ok, here and below, because && stops at the first
        // false value: written the other way round, one failure would skip the remaining pictures.
        ok = save(&frame,
                 out
                     + QStringLiteral("/assistant_cards_%1_%2_%3.png")
                           .arg(QString::fromLatin1(shot.theme), QString::fromLatin1(shot.language))
                           .arg(shot.width))
            && ok;
    }

    // The access screen, as start-up shows it while the link service is not part of the program.
    for (const Shot shot : { Shot { "light", "es", 1920, 1080 }, Shot { "light", "fr", 800, 600 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        // Only the language is set here; the other preferences are left as the page finds them in
        // its storage file.
        preferences.update({ { "language", shot.language } });
        qor::ui::install_localization(page);
        page.set_window_size(shot.width, shot.height, 800, 600);
        // Has to be in place before the view is built, as the view receives the page and may read
        // it from there.
        page.qor_local_link_controller = std::make_shared<qor::ui::UnavailableLinkController>();
        qor::ui::AccessScreenContext context;
        context.preferences = page._qor_preference_store;
        // An empty registry and a callback that does nothing: the screen starts without linked
        // devices, and finishing it would lead nowhere.
        page.add(qor::ui::ActivationView(
            page, std::make_shared<qor::local_link::EmptyDeviceRegistry>(), [] {}, context));
        page.window()->show();
        settle(700);
        ok = save(page.window(),
                 out + QStringLiteral("/access_%1_%2.png").arg(QString::fromLatin1(shot.language)).arg(shot.width))
            && ok;
        // Hidden before the page goes out of scope, so the next window is not shown beside it.
        page.window()->hide();
    }

    for (const Shot shot : { Shot { "dark", "es" },
             Shot { "light", "es" },
             Shot { "dark", "en" },
             Shot { "light", "fr", 800, 600 },
             Shot { "dark", "pt-BR", 800, 600 },
             Shot { "dark", "pt-BR", 1920, 1080 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        // At 800 wide a very long store name is used, to show how the header copes with the least
        // room. The wide shots use a short one.
        preferences.update({ { "theme_mode", shot.theme },
            { "language", shot.language },
            { "store_name",
                shot.width == 800 ? "Servicio Técnico Integral de Reparaciones y Accesorios Móviles Hermanos Rodríguez"
                                  : "Rarorive Tech Center" },
            { "currency_symbol", "RD$" },
            // The panel's answers are shot, not read aloud.
            { "assistant_voice_enabled", false } });
        qor::ui::install_localization(page);
        // Set before the dashboard is built, so its screens find their data. The six shots share
        // this shop, so a row saved during one of them is still there in the next.
        page.qor_database = shop;
        page.set_window_size(shot.width, shot.height, 800, 600);
        qor::ui::DashboardOptions options;
        options.figures = std::make_shared<SampleFigures>();
        auto* dashboard = qor::ui::DashboardView(page, qor::ui::UserData {}, options);
        page.add(dashboard);
        page.window()->show();
        settle(700);
        // The width is part of the name because dark Brazilian Portuguese is shot at two sizes:
        // dark_pt-BR_800 and dark_pt-BR_1920 would otherwise overwrite each other.
        const QString suffix = QStringLiteral("%1_%2_%3")
                                   .arg(QString::fromLatin1(shot.theme), QString::fromLatin1(shot.language))
                                   .arg(shot.width);
        ok = save(page.window(), out + QStringLiteral("/home_%1.png").arg(suffix)) && ok;
        // The assistant panel over the home page, with a few answers.
        if (auto* assistant = dashboard->findChild<QToolButton*>(QStringLiteral("assistant_button"));
            assistant != nullptr && !page.qor_assistant_view.isNull()) {
            assistant->click();
            auto* question = page.qor_assistant_view->findChild<QLineEdit*>(QStringLiteral("assistant_input"));
            for (const char* asked : { "hola", "ventas de este mes", "quién debe" }) {
                question->setText(QString::fromUtf8(asked));
                // Emits the signal directly instead of sending a key press, so the answer does not
                // depend on the field having keyboard focus.
                Q_EMIT question->returnPressed();
                settle(400);
                // Compares the text, not the pointers. The greeting gets no picture of its own;
                // the third question's is taken after the loop.
                if (std::string_view(asked) == "ventas de este mes") {
                    ok = save(page.window(), out + QStringLiteral("/assistant_%1.png").arg(suffix)) && ok;
                }
            }
            ok = save(page.window(), out + QStringLiteral("/assistant_debtors_%1.png").arg(suffix)) && ok;
            // Names a customer that sample_shop created, so the assistant can find someone to
            // write to.
            question->setText(QStringLiteral("mensaje a Ana Pérez"));
            Q_EMIT question->returnPressed();
            settle(400);
            ok = save(page.window(), out + QStringLiteral("/assistant_draft_%1.png").arg(suffix)) && ok;
            // The same button closes the panel again, so it does not cover the screens that
            // follow.
            assistant->click();
            settle(50);
        }
        // A button that is not found only skips its picture and leaves ok unchanged. A renamed
        // object therefore shows as a missing file and not in the exit code; the same holds for
        // the other lookups of this kind below.
        if (auto* picker = dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))) {
            picker->click();
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/modules_%1.png").arg(suffix)) && ok;
            // Dialogs lie over the page and would stay there when the view changes, so each one is
            // cleared before moving on.
            page.clear_overlay();
            settle(50);
        }
        // Views are chosen by number. Judged by the pictures taken: 0 home, 1 intake, 2 workshop,
        // 3 stock, 4 point of sale, 5 settings, 6 status board, 7 warranties, 8 customers, 9
        // documents, 10 finance, 11 resellers, 12 cash summaries, 13 inspections, 14 phones. A
        // renumbering in the dashboard has to be carried over here.
        dashboard->change_view(1);
        settle(300);
        ok = save(page.window(), out + QStringLiteral("/intake_%1.png").arg(suffix)) && ok;
        // Only this first field is checked. The others are used without a check, so the form must
        // contain each of them under these names.
        if (auto* name = dashboard->findChild<QLineEdit*>(QStringLiteral("txt_cliente"))) {
            name->setText(QStringLiteral("María Pérez"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_telefono"))->setText(QStringLiteral("809-555-0101"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_marca"))->setText(QStringLiteral("Samsung"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_modelo"))->setText(QStringLiteral("Galaxy A10"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_precio"))->setText(QStringLiteral("2500"));
            dashboard->findChild<QPlainTextEdit*>(QStringLiteral("txt_falla"))
                ->setPlainText(QStringLiteral("Pantalla rota, no enciende."));
            // The clicks run in this order because an unlock pattern is a sequence, not just a set
            // of points.
            for (const char* point : { "pattern_point_1", "pattern_point_5", "pattern_point_9", "pattern_point_6" }) {
                dashboard->findChild<QPushButton*>(QString::fromLatin1(point))->click();
            }
            // Queues the answer for the next file request, so it must come before the click; the
            // button then receives both pictures without a dialog that waits for a person.
            page.set_next_file_answer(pictures);
            dashboard->findChild<QToolButton*>(QStringLiteral("gallery_add"))->click();
            settle(500);
            ok = save(page.window(), out + QStringLiteral("/intake_filled_%1.png").arg(suffix)) && ok;
            // The result dialog ("Equipo recibido") with its security line.
            if (auto* keep = dashboard->findChild<QPushButton*>(QStringLiteral("btn_save"))) {
                keep->click();
                // A longer wait than elsewhere, as the order is being saved with its two pictures
                // before the result appears.
                settle(1500);
                // Closes the passing message so that it does not cover the dialog in the picture.
                page.close_snack();
                ok = save(page.window(), out + QStringLiteral("/intake_result_%1.png").arg(suffix)) && ok;
                page.clear_overlay();
                settle(50);
            }
        }
        dashboard->change_view(3);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/stock_%1.png").arg(suffix)) && ok;
        if (auto* add = dashboard->findChild<QPushButton*>(QStringLiteral("btn_add"))) {
            add->click();
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/stock_new_product_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        dashboard->change_view(2);
        settle(600);
        ok = save(page.window(), out + QStringLiteral("/workshop_%1.png").arg(suffix)) && ok;
        if (auto* table = dashboard->findChild<QTableView*>(QStringLiteral("record_table"))) {
            // Emits what a click on a row's button would: row 0, column 5 and the number of the
            // action. This avoids working out where the button is painted.
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 5, 3); // the edit dialog
            settle(400);
            ok = save(page.window(), out + QStringLiteral("/workshop_edit_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
            // Actions 0 and 2 of the same row, each cleared before the next so that the dialogs do
            // not pile up.
            for (const auto& [action, name] : { std::pair { 0, "gallery" }, std::pair { 2, "qr" } }) {
                Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 5, action);
                settle(500);
                ok = save(page.window(),
                         out + QStringLiteral("/workshop_%1_%2.png").arg(QString::fromLatin1(name), suffix))
                    && ok;
                page.clear_overlay();
                settle(50);
            }
        }
        dashboard->change_view(4);
        settle(500);
        ok = save(page.window(), out + QStringLiteral("/pos_%1.png").arg(suffix)) && ok;
        {
            if (auto* grid = dashboard->findChild<qor::ui::ProductGrid*>(QStringLiteral("products_grid"))) {
                const int cards = grid->model()->rowCount();
                // Stops at three products, or earlier when the catalogue is shorter, so no row is
                // requested that does not exist.
                for (int row = 0; row < cards && row < 3; ++row) {
                    Q_EMIT grid->product_chosen(row);
                }
                if (cards > 0) {
                    // The first product is chosen a second time, so the cart also receives a
                    // repeated item.
                    Q_EMIT grid->product_chosen(0);
                }
            }
            if (auto* paid = dashboard->findChild<QLineEdit*>(QStringLiteral("txt_amount_paid"))) {
                paid->setText(QStringLiteral("5000"));
            }
            // Closes messages left by the choices above before the checkout is opened.
            page.close_snack();
            if (auto* pay = dashboard->findChild<QPushButton*>(QStringLiteral("btn_pay"))) {
                pay->click();
            }
            // Outside the checks above, so this picture is taken even when one of the controls was
            // not found.
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/pos_checkout_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        dashboard->change_view(5);
        settle(400);
        ok = save(page.window(), out + QStringLiteral("/settings_%1.png").arg(suffix)) && ok;
        dashboard->change_view(13);
        settle(900);
        ok = save(page.window(), out + QStringLiteral("/vistrel_%1.png").arg(suffix)) && ok;
        if (auto* repairs = dashboard->findChild<QComboBox*>(QStringLiteral("equipment"))) {
            // The repair with entry and delivery inspections, scrolled to its photos and comparison.
            repairs->setCurrentIndex(repairs->findText(QStringLiteral("Ana"), Qt::MatchStartsWith));
            settle(900);
            // The wait before this matters: the panel's position is only right once the chosen
            // repair has been laid out.
            if (auto* panel = dashboard->findChild<QWidget*>(QStringLiteral("detail_panel"))) {
                if (auto* scroll =
                        dashboard->findChild<QWidget*>(QStringLiteral("vistrel_view"))->findChild<QScrollArea*>()) {
                    // y() is measured from the panel's parent, so this brings its top edge to the
                    // top when that parent is the scrolled content. The scroll bar limits larger
                    // values to its own maximum.
                    scroll->verticalScrollBar()->setValue(panel->y());
                }
            }
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/vistrel_detail_%1.png").arg(suffix)) && ok;
            if (auto* scroll =
                    dashboard->findChild<QWidget*>(QStringLiteral("vistrel_view"))->findChild<QScrollArea*>()) {
                // Goes to the very end of the page, where the comparison of the two inspections is
                // expected.
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            }
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/vistrel_comparison_%1.png").arg(suffix)) && ok;
        }
        dashboard->change_view(9);
        settle(600);
        ok = save(page.window(), out + QStringLiteral("/documents_%1.png").arg(suffix)) && ok;
        if (auto* config = dashboard->findChild<QToolButton*>(QStringLiteral("btn_config"))) {
            config->click();
            settle(400);
            ok = save(page.window(), out + QStringLiteral("/documents_settings_%1.png").arg(suffix)) && ok;
            // Searched from the window and not from the dashboard, so that the dialog is reached
            // although it lies in the overlay.
            if (auto* tabs = page.window()->findChild<QTabWidget*>(QStringLiteral("config_tabs"))) {
                // Starts at 1 because the picture above already shows the dialog as it opens.
                for (const auto& [index, name] :
                    { std::pair { 1, "design" }, std::pair { 2, "labels" }, std::pair { 3, "hardware" } }) {
                    tabs->setCurrentIndex(index);
                    settle(200);
                    ok = save(page.window(),
                             out + QStringLiteral("/documents_%1_%2.png").arg(QString::fromLatin1(name), suffix))
                        && ok;
                }
            }
            page.clear_overlay();
            settle(50);
        }
        auto link = std::make_shared<SampleLink>();
        // Assigned before the phones screen is opened, so that the screen talks to the sample. The
        // local pointer keeps the concrete type, which is needed to reach pairing_handler
        // afterwards.
        page.qor_local_link_controller = link;
        dashboard->change_view(14);
        settle(300);
        if (auto* offer = dashboard->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))) {
            offer->click();
            settle(300);
        }
        ok = save(page.window(), out + QStringLiteral("/phones_%1.png").arg(suffix)) && ok;
        // Plays the part of a phone asking to be linked, which brings up the code to confirm. It
        // works only because the screen opened above has registered its handler by now.
        link->pairing_handler(std::make_shared<qor::local_link::PairingConfirmation>("042917", "Pixel 8", "android"));
        settle(300);
        ok = save(page.window(), out + QStringLiteral("/phones_code_%1.png").arg(suffix)) && ok;
        page.clear_overlay();
        dashboard->change_view(10);
        settle(900);
        ok = save(page.window(), out + QStringLiteral("/finance_%1.png").arg(suffix)) && ok;
        dashboard->change_view(12);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/cuadres_%1.png").arg(suffix)) && ok;
        dashboard->change_view(11);
        settle(500);
        ok = save(page.window(), out + QStringLiteral("/resellers_%1.png").arg(suffix)) && ok;
        // The reseller's payment and the new reseller dialogs.
        if (auto* table =
                dashboard->findChild<QWidget*>(QStringLiteral("revendedores_view"))->findChild<QTableView*>()) {
            // Same kind of signal as in the workshop; in this table action 1 opens the payment
            // dialog.
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 5, 1);
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/resellers_payment_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        // Searched inside the resellers view, because the stock and customers screens have a
        // button of the same name and a search from the dashboard could return one of those. The
        // view itself must exist.
        if (auto* add = dashboard->findChild<QWidget*>(QStringLiteral("revendedores_view"))
                            ->findChild<QPushButton*>(QStringLiteral("btn_add"))) {
            add->click();
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/resellers_new_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        dashboard->change_view(6);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/estados_%1.png").arg(suffix)) && ok;
        dashboard->change_view(7);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/garantias_%1.png").arg(suffix)) && ok;
        dashboard->change_view(8);
        settle(900);
        ok = save(page.window(), out + QStringLiteral("/clientes_%1.png").arg(suffix)) && ok;
        if (auto* add = dashboard->findChild<QWidget*>(QStringLiteral("clientes_view"))
                            ->findChild<QPushButton*>(QStringLiteral("btn_add"))) {
            add->click();
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/clientes_new_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        // Again limited to its own view, since several screens contain a table.
        if (auto* table = dashboard->findChild<QWidget*>(QStringLiteral("clientes_view"))->findChild<QTableView*>()) {
            // The column is 4 here and 5 in the workshop and resellers tables, so a change to this
            // table's columns must be followed here.
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 4, 0);
            settle(500);
            ok = save(page.window(), out + QStringLiteral("/clientes_ledger_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
        }
        // Returns to the home page and lets it settle before the window is hidden and the page
        // destroyed at the end of the round.
        dashboard->change_view(0);
        settle(100);
        page.window()->hide();
    }
    return ok ? 0 : 1;
}
