#pragma once

/// Lets the end-to-end tests watch and answer the running program from outside. Compiled in only by
/// development builds (QOR_TEST_HOOKS), and active only when QOR_RARORIVE_TEST_HOOK_DIR names a folder:
/// a normal run never has it.
namespace qor::ui {

/// Starts the hook when it is compiled in and asked for (UI thread, after the application exists).
/// Every 100 ms it writes into the folder "screen.txt" ("access" or "dashboard"), "qr.txt" (the QR text
/// on screen) and "pairing_code.txt" (the code of an open pairing dialog); a file "answer" holding
/// "accept" or "cancel" presses that dialog's button and is removed.
void install_test_hooks();

} // namespace qor::ui
