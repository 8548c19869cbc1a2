#pragma once

#include <QString>

#include <functional>

/// The one seam through which the kit's controls translate their Spanish texts: the application hands it
/// its translator at start-up, so that velto needs nothing outside itself. Any thread.
namespace qor::ui::velto {

/// A Spanish interface text in the language the translator answers now; unchanged while none is set.
[[nodiscard]] QString translate(const QString& spanish);

/// Sets the translator the controls use from now on; empty: texts stay Spanish.
void set_translator(std::function<QString(const QString& spanish)> translator);

} // namespace qor::ui::velto
