#pragma once

#include <string>
#include <string_view>

#include "core/support/json.hpp"

/// How the printing code reads the loose values of settings and records: truth, text and numbers, with
/// the refusals that keep a bad setting from reaching the printer.
namespace qor::hardware {

/// The value read as a number (numbers as they are, booleans as 1/0, decimal text parsed). Throws
/// ValueError "No se pudo convertir a número: <text>" when it does not read as one, and ValueError
/// `refusal` when it is not finite.
[[nodiscard]] double to_number(const json::Value& value, std::string_view refusal);

/// `to_number` that also refuses (with `refusal`) a magnitude above `limit`.
[[nodiscard]] double to_bounded_number(const json::Value& value, double limit, std::string_view refusal);

/// The largest paper or label side in millimetres that is taken as meant.
inline constexpr double MAX_MEDIA_MM = 1000.0;
/// The largest amount printed: beyond it a double no longer holds every cent.
inline constexpr double MAX_AMOUNT = 1e15;

inline constexpr std::string_view MSG_BAD_PAPER_WIDTH = "El ancho del papel no es válido";
inline constexpr std::string_view MSG_BAD_GAP = "El avance de papel no es válido";
inline constexpr std::string_view MSG_BAD_AMOUNT = "El importe no es válido";
inline constexpr std::string_view MSG_BAD_LOGO_WIDTH = "El ancho del logo no es válido";
inline constexpr std::string_view MSG_BAD_LABEL_SIZE = "El tamaño de la etiqueta no es válido";

} // namespace qor::hardware
