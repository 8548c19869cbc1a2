#pragma once

/// Lets the end-to-end tests watch and answer the running program from outside. Compiled in only by
/// development builds (QOR_TEST_HOOKS), and active only when QOR_RARORIVE_TEST_HOOK_DIR names a folder:
/// a normal run never has it.
namespace qor::ui {

/// Starts the hook when it is compiled in and asked for (UI thread, after the application exists).
/// Every 100 ms it writes into the folder "screen.txt" ("access" or "dashboard"), "qr.txt" (the QR text
/// on screen) and "pairing_code.txt" (the code of an open pairing dialog); a file "answer" holding
/// "accept" or "cancel" presses that dialog's button and is removed. A file "route" holding a route number
/// opens it on the shown dashboard and is removed. A file "press" holding a button's object name clicks that
/// visible, enabled button; a file "choose" holding "name=value" picks the item of data "value" in that
/// visible drop-down; each waits until its control shows, and is then removed. While the inspection viewer
/// shows, "viewer.txt" holds lines "repairs=" (listed repair ids, comma-separated), "figures=" (its figures,
/// space-separated), "photos=", "markers=" and "dots=" (the shown inspection's photos, damage cards and
/// damage dots on photos). While a dashboard shows, "dashboard.txt" holds "builds=" (how many dashboard
/// roots have shown so far: each rebuild is one more) and "store=" (the store name on its home page).
/// A file "ask" holding a question opens the assistant from the dashboard, sends the question and is
/// removed; while the assistant shows, "assistant.txt" holds "status=" and one line per text of its
/// conversation ("card_title=", "metric_label=", "metric_value=", ...) in the order shown.
void install_test_hooks();

} // namespace qor::ui
