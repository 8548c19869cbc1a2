#pragma once

class QLayout;

/// Helpers for the layouts a screen refills. UI thread.
namespace qor::ui::velto {

/// Takes every item out of `layout`; its controls are hidden, leave their parent at once (a search for a
/// control no longer finds them) and are deleted once control returns to the event loop.
void clear_layout(QLayout* layout);

} // namespace qor::ui::velto
