#pragma once
// Start-up: the main window, the top bar, the first lookup for Konin, the offline screen.

#include <QString>

#include <exception>
#include <string>

namespace pogoda {

// share/pogoda beside the bin/ folder that holds the program, where an install puts its files.
QString installed_folder();
// The folder the program's files are read from: the working directory ("") when it holds
// every picture and icon.ico, otherwise `installed` when that holds them all, otherwise the
// working directory after all.
QString find_data_folder(const QString& installed = installed_folder());
// Loads the bundled fonts from the data folder's fonts/, where present.
void load_fonts();
// Chooses the data folder, then makes the fixed 800x400 window "Pogoda" with its icon; throws
// when icon.ico cannot be loaded.
void create_window();
// Top bar, search box, date text and the first lookup. Returns false, after one line on
// stderr saying why, when any of it failed.
bool guarded_startup();
// The white sheet with the offline picture over everything; throws when the picture is missing.
void show_offline();
// A failure's message fit for the terminal line: without the access key or control
// characters, which may come from the service's answer.
std::string failure_text(const std::exception& e);
// The whole start-up and the event loop; the program's exit status.
int run();

} // namespace pogoda
