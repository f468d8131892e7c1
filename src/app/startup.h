#pragma once
// Start-up: the main window, the top bar, the first lookup for Konin, the offline screen.

#include <QString>

#include <exception>
#include <functional>
#include <string>

namespace pogoda {

// share/pogoda beside the bin/ folder that holds the program, where an install puts its files.
QString installed_folder();
// Whether `folder` ("" the working directory) holds every picture and icon.ico.
bool holds_every_file(const QString& folder);
// Whether each of those files in `folder` can be read and looks whole, as far as its header and
// its chunks' lengths tell without decoding it: a spoiled one is as good as missing.
bool every_file_readable(const QString& folder);
// The folder the program's files are read from: the working directory ("") when it holds
// every picture and icon.ico, otherwise `installed` when that holds them all, otherwise the
// working directory after all.
QString find_data_folder(const QString& installed = installed_folder());
// Starts the first lookup's first request, before the toolkit and the window are made, so that
// its name, connection and answer come while they are built; nothing when a file is missing
// (start-up goes offline) or the settings cannot be read (the lookup says why, in its turn).
void start_first_lookup(const QString& installed = installed_folder());
// Loads the bundled fonts from the data folder's fonts/, where present; each file once.
void load_fonts();
// Chooses the data folder, then makes the fixed 800x400 window "Pogoda" with its icon; throws
// when icon.ico cannot be loaded.
void create_window();
// Top bar, search box, date text and the first lookup. Returns false, after one line on
// stderr saying why, when any of it failed.
bool guarded_startup();
// The white sheet with the offline picture over everything; throws when the picture is missing.
void show_offline();
// The whole start-up, in the program's order: the window, the fonts, the guarded block, the
// offline screen where that failed, the first-paint report and the window shown. Returns false
// when it went offline; throws when the window or the offline screen cannot be made.
// `before_guarded` (tests) runs once the window is made and the data folder chosen.
bool start_up(const std::function<void()>& before_guarded = {});
// The whole start-up and the event loop; the program's exit status.
int run();
// For tests: deletes the window with every widget on it and clears the window's state, so that
// the next start_up begins afresh. The program never needs it.
void take_down_window();

} // namespace pogoda
