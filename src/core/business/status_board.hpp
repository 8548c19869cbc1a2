#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/time.hpp"

/// The workshop status board's rules apart from its screen: the lane of a status text, the texts of a
/// job card and the load of every live repair sorted into the four lanes.
namespace qor::business {

/// The board's lanes, always handled in this order.
enum class Lane
{
    Active,
    Ready,
    Unrepaired,
    Delivered,
};
inline constexpr std::array<Lane, 4> LANES { Lane::Active, Lane::Ready, Lane::Unrepaired, Lane::Delivered };

/// The lane of a status: lower-cased, blanks collapsed; "listo", "listo para entregar" and "reparado" are
/// ready; anything holding "sin reparaci", and "cancelado" and "no reparado", are unrepaired; "entregado"
/// is delivered; everything else, the empty status included, is still in the workshop.
[[nodiscard]] Lane status_bucket(std::string_view estado);

/// A stored amount as a number: null, zero, unreadable text and anything else that is not a number give
/// 0; a text is read as a decimal number with blanks around it.
[[nodiscard]] double safe_money(const persistence::Value& value);

/// A live repair as its card shows it; missing texts are empty.
struct BoardJob
{
    std::string id;
    std::string estado;
    std::string marca;
    std::string modelo;
    std::string nombreCliente;
    std::string falla;
    double precio = 0.0;
    std::optional<DateTime> recibimiento;
};

/// Card texts. Spanish fallbacks are source texts the screen translates.
[[nodiscard]] std::string board_equipment_text(const BoardJob& job); // "Equipo sin identificar"
[[nodiscard]] std::string board_client_text(const BoardJob& job); // "Sin cliente"
/// The symbol and the whole amount with "," groups, ties to even, the minus after the symbol.
[[nodiscard]] std::string board_price_text(const BoardJob& job, std::string_view symbol);
[[nodiscard]] std::string board_status_text(const BoardJob& job); // upper-cased; "EN PROCESO" when empty
[[nodiscard]] std::string board_received_text(const BoardJob& job); // "%d/%m/%Y" or "Sin fecha"
[[nodiscard]] std::string board_failure_text(const BoardJob& job); // "Sin falla registrada"
/// "ORDEN " and the first 8 characters of the id upper-cased ("—" for an empty id).
[[nodiscard]] std::string board_order_label(const BoardJob& job);

/// One load: the jobs of each lane (indexed like LANES), most recently changed first.
struct BoardLanes
{
    std::array<std::vector<BoardJob>, 4> lanes;
};

/// Reads every repair whose deleted flag is false (a null flag is not false), newest `updatedAt` first,
/// in one query, and sorts them into lanes. Throws DatabaseError. Any thread, own session.
[[nodiscard]] BoardLanes load_board(persistence::Session& session);
/// The same in a session of its own from `sessions`.
[[nodiscard]] BoardLanes load_board(persistence::SessionFactory& sessions);

} // namespace qor::business
