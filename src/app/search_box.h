#pragma once
// The city search box at the right of the top bar: the entry e1 and the picture button.

namespace pogoda {

// Loads search.png into img1, then creates, binds, fills and places e1.
void search_box_entry();
// Creates the search button; only after the first lookup has succeeded.
void search_box_button();

void on_enter();
void on_leave();
// The button's action: looks up the entry's text as it stands.
void cmd1();

} // namespace pogoda
