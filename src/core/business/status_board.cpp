#include "core/business/status_board.hpp"

#include <cmath>

#include "core/business/cuadres.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

constexpr const char* BOARD_SQL = "SELECT id, estado, marca, modelo, nombreCliente, falla, precio, recibimiento "
                                  "FROM equipos WHERE is_deleted IS 0 ORDER BY updated_at DESC";

std::string text_of(const persistence::Statement& stmt, int index)
{
    return stmt.column_is_null(index) ? std::string() : std::string(stmt.column_view(index));
}

std::string first_code_points(std::string_view text, std::size_t count)
{
    const std::u32string wide = text::to_utf32(text);
    return text::to_utf8(std::u32string_view(wide).substr(0, count));
}

} // namespace

Lane status_bucket(std::string_view estado)
{
    std::string folded;
    for (const std::string& piece : text::split_whitespace(text::lower(estado))) {
        if (!folded.empty()) {
            folded += ' ';
        }
        folded += piece;
    }
    if (folded == "listo" || folded == "listo para entregar" || folded == "reparado") {
        return Lane::Ready;
    }
    if (folded.find("sin reparaci") != std::string::npos || folded == "cancelado" || folded == "no reparado") {
        return Lane::Unrepaired;
    }
    if (folded == "entregado") {
        return Lane::Delivered;
    }
    return Lane::Active;
}

double safe_money(const persistence::Value& value)
{
    double amount = 0.0;
    if (const auto* real = std::get_if<double>(&value)) {
        amount = *real;
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        amount = static_cast<double>(*integer);
    } else if (const auto* stored = std::get_if<std::string>(&value)) {
        amount = text::parse_double(*stored).value_or(0.0);
    }
    // A price that is no finite number has no meaning on a card; it shows as 0 like an unreadable one.
    return std::isfinite(amount) ? amount : 0.0;
}

std::string board_equipment_text(const BoardJob& job)
{
    const std::string equipment = text::strip(job.marca + " " + job.modelo);
    return equipment.empty() ? "Equipo sin identificar" : equipment;
}

std::string board_client_text(const BoardJob& job)
{
    return job.nombreCliente.empty() ? "Sin cliente" : job.nombreCliente;
}

std::string board_price_text(const BoardJob& job, std::string_view symbol)
{
    return money_text(job.precio, symbol, 0);
}

std::string board_status_text(const BoardJob& job)
{
    return text::upper(job.estado.empty() ? "En proceso" : job.estado);
}

std::string board_received_text(const BoardJob& job)
{
    return job.recibimiento ? format_time(*job.recibimiento, "%d/%m/%Y") : "Sin fecha";
}

std::string board_failure_text(const BoardJob& job)
{
    return job.falla.empty() ? "Sin falla registrada" : job.falla;
}

std::string board_order_label(const BoardJob& job)
{
    return "ORDEN " + (job.id.empty() ? std::string("—") : text::upper(first_code_points(job.id, 8)));
}

BoardLanes load_board(persistence::Session& session)
{
    BoardLanes board;
    persistence::Statement stmt(session.connection().handle(), BOARD_SQL);
    while (stmt.step()) {
        BoardJob job;
        job.id = text_of(stmt, 0);
        job.estado = text_of(stmt, 1);
        job.marca = text_of(stmt, 2);
        job.modelo = text_of(stmt, 3);
        job.nombreCliente = text_of(stmt, 4);
        job.falla = text_of(stmt, 5);
        job.precio = safe_money(stmt.column(6));
        if (!stmt.column_is_null(7)) {
            job.recibimiento = parse_stored(stmt.column_view(7));
        }
        board.lanes[static_cast<std::size_t>(status_bucket(job.estado))].push_back(std::move(job));
    }
    return board;
}

BoardLanes load_board(persistence::SessionFactory& sessions)
{
    persistence::Session session = sessions();
    return load_board(session);
}

} // namespace qor::business
