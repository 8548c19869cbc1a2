#pragma once

#include <array>
#include <string_view>

/// The inspection vocabulary that the desktop shares with the phone's device-condition inspections.
namespace qor::business {

/// The angles an inspection photographs, in the order every list of angles is shown.
inline constexpr std::array<std::string_view, 8> CAPTURE_ANGLES {
    "FRONT",
    "BACK",
    "LEFT",
    "RIGHT",
    "TOP",
    "BOTTOM",
    "CAMERAS",
    "CHARGING_PORT",
};

/// Inspection statuses: being captured, and finished on the phone.
inline constexpr std::string_view INSPECTION_DRAFT = "DRAFT";
inline constexpr std::string_view INSPECTION_COMPLETE = "COMPLETE";

} // namespace qor::business
